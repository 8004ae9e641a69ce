// Ignore files in git's syntax: one pattern a line, "#" comments, "!"
// re-includes, a trailing "/" for folders only, an inner "/" anchors the
// pattern to the file's folder, "*" and "?" stop at "/", "**" spans
// folders, bracket classes with ranges, negation and POSIX classes;
// matching is case-sensitive. The last matching line wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelto::glob {

enum class IgnoreMatch { none, ignore, include };

// git's wildmatch with the path flag: `text` is matched whole.
bool wildmatch(std::string_view pattern, std::string_view text);

class IgnoreFile {
public:
    // The lines of one file; a byte-order mark and CR line ends are taken.
    static IgnoreFile parse(std::string_view bytes);

    bool empty() const { return patterns_.empty(); }
    // `path` is relative to the ignore file's folder, "/"-separated.
    IgnoreMatch match(std::string_view path, bool is_dir) const;

private:
    enum class Kind : std::uint8_t { exact, suffix, prefix, wild };
    struct Pattern {
        std::string text;  // without "!", the leading "/" and the trailing "/"
        Kind kind;
        bool negated;
        bool dir_only;
        bool basename;  // no inner "/": matched against the last component
        std::string literal;
    };
    bool matches(const Pattern& p, std::string_view path, std::string_view name, bool is_dir) const;
    void add(std::string_view line);

    std::vector<Pattern> patterns_;
    // Indexes into patterns_, ascending: names, extensions and anchored
    // paths looked up at once; the rest tried from the last line back.
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_name_, by_ext_, by_path_;
    std::vector<std::uint32_t> rest_;
};

}  // namespace kelto::glob
