// A line-oriented file searcher: reports each matching line once with its
// number, reads through a buffer (never a memory map) that grows for long
// lines, stops a file at its first NUL byte (what comes before it is still
// searched), decodes files that begin with a UTF-16 byte-order mark and
// drops a UTF-8 one. Matching runs over the whole buffer, not line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::search {

class Matcher {
public:
    virtual ~Matcher() = default;
    // An offset inside the first line at or after `from` (a line start)
    // that matches, or npos. Matches never span a line feed.
    virtual std::size_t find(std::string_view text, std::size_t from) = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    // One matching line, without its line feed. False stops the file.
    virtual bool line(std::uint64_t number, std::string_view text) = 0;
};

enum class Outcome { done, stopped, failed };

class Searcher {
public:
    // Searches the open file `fd`; `size_hint` (its size, 0 if unknown)
    // lets a small file be read in one call.
    Outcome search_fd(int fd, std::uint64_t size_hint, Matcher& matcher, Sink& sink);
    // The same over bytes in memory.
    Outcome search_bytes(std::string_view bytes, Matcher& matcher, Sink& sink);

private:
    std::string buf_;  // kept from file to file
    std::string decoded_;
};

// UTF-16 (little- or big-endian, after its byte-order mark) as UTF-8;
// unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

}  // namespace kelto::search
