// Ignore files in git's syntax: one pattern a line, "#" comments, "!"
// re-includes, a trailing "/" for folders only, an inner "/" anchors the
// pattern to the file's folder, "*" and "?" stop at "/", "**" spans
// folders, bracket classes with ranges, negation and POSIX classes;
// matching is case-sensitive. The last matching line wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
        // A wild pattern's literal ends: a subject that lacks them cannot match.
        std::string head, tail;
        std::string inner;  // a run of plain characters it must contain
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Index = std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>>;
    bool matches(const Pattern& p, std::string_view path, std::string_view name, bool is_dir) const;
    void add(std::string_view line);

    std::vector<Pattern> patterns_;
    // Indexes into patterns_, ascending: names, extensions and anchored
    // paths looked up at once; the rest tried from the last line back.
    Index by_name_, by_ext_, by_path_;
    // Which key lengths the name and path indexes hold (bit 63: 63 or
    // more), so most subjects are never hashed.
    std::uint64_t name_sizes_ = 0, path_sizes_ = 0;
    std::vector<std::uint32_t> rest_;
};

}  // namespace kelto::glob
