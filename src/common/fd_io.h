// Reading and writing a descriptor to the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

// Returned by write_all when the descriptor took no bytes at all.
inline constexpr int kWroteNothing = -1;

// Writes all of `data`, retrying after signals. 0 when done, the errno of a
// failed write, or kWroteNothing.
int write_all(int fd, std::string_view data);

// Appends what remains to be read to `out`, retrying after signals. 0 at
// the end, or the errno of a failed read (what was read stays in `out`).
int read_all(int fd, std::string& out);

// The same, stopping once `out` has grown by `cap` bytes: a caller that
// asks for one byte more than it accepts learns that there was more.
int read_at_most(int fd, std::size_t cap, std::string& out);

// A file the program reads but does not own (an ignore file of a cloned
// repository, a state file another program may have replaced).
struct FileRead {
    enum class Outcome { read, os_error, not_regular, too_large };
    Outcome outcome = Outcome::read;
    int error = 0;     // the errno, for os_error
    std::string text;  // the whole file, for read
};

// Reads `path` (relative to `dir_fd` unless absolute; AT_FDCWD for none)
// only when it is a regular file of at most `limit` bytes. It is opened
// without blocking, so a FIFO cannot hold the caller, and never read past
// `limit` + 1 bytes, so a device or a file that grows cannot swell it. With
// `follow_links` false a link at the last component is not_regular.
FileRead read_regular_file(int dir_fd, const char* path, std::size_t limit, bool follow_links = true);

// "not a regular file", "the file is larger than {limit} bytes" or the
// system's text.
std::string read_refusal_text(const FileRead& read, std::size_t limit);

}  // namespace kelto
