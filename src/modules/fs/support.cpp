/*
 * Helpers the file commands share: converting stat modes and times into answer values, turning
 * error codes into text, and lexical path handling. entry_end strips trailing separators and "/."
 * components, and entry_path and split_path are both built on it without touching the file system.
 * stat_path is the one helper here that calls the system, and fs_op_error logs a failure before
 * handing back its text.
 */
#include "modules/fs/support.h"

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "platform/log/log.h"

namespace kelto::fs {

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "dir";
    if (S_ISLNK(mode)) return "symlink";
    return "file";
}

std::uint64_t mtime_ms(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    // A negative nanosecond part within one second borrows a second: (5, -300000000) becomes (4,
    // 700000000).
    if (nanoseconds < 0 && nanoseconds > -kBillion) {
        nanoseconds += kBillion;
        seconds -= 1;
    }
    if (seconds < 0 || nanoseconds < 0 || nanoseconds >= kBillion) return 0;
    // Done in 128 bits so a huge seconds value cannot overflow: (1, 500000000) gives 1500 ms, and
    // anything past UINT64_MAX is clamped to it.
    const auto ms = static_cast<unsigned __int128>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
    return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

std::string error_text(int code) {
    if (code == kNulInPath) return "file name contained an unexpected NUL byte";
    return os_error(code);
}

Error fs_op_error(std::string_view label, std::string_view path, int code) {
    std::string text = error_text(code);
    // The log line carries label and path; the returned error carries the text only.
    log::debug(kLogTarget, "{}({}) failed: {}", label, display_path(path), text);
    return fail(std::move(text));
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int stat_path(const std::string& path, bool follow, struct stat& st) {
    // Checked first because c_str() would end the path at the NUL and stat a different name.
    if (has_nul(path)) return kNulInPath;
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? 0 : errno;
}

namespace {

// The length of `path` without trailing separators and "/." components (a
// leading "." of a relative path stays: it is a component of its own).
std::size_t entry_end(std::string_view path) {
    std::size_t end = path.size();
    for (;;) {
        while (end > 0 && path[end - 1] == '/') --end;
        // Each trailing "/." is cut back to its '/', which the next pass strips: "a/b/." becomes
        // "a/b/", then "a/b". A lone leading "." has no '/' before it and stays.
        if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
            end -= 1;
            continue;
        }
        break;
    }
    return end;
}

}  // namespace

std::string_view entry_path(std::string_view path) {
    const std::size_t end = entry_end(path);
    // A path of only separators strips to length 0 and is answered as "/".
    if (end == 0 && !path.empty() && path[0] == '/') return path.substr(0, 1);
    return path.substr(0, end);
}

PathSplit split_path(std::string_view path) {
    PathSplit out;
    const std::size_t end = entry_end(path);
    if (end == 0) return out;  // "" or only separators: no parent
    // Searching back from end - 1 finds the separator before the last component; none means it
    // starts at 0.
    std::size_t start = path.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view last = path.substr(start, end - start);
    // "." and ".." name no file, so file_name stays empty while parent is still set.
    if (last != "." && last != "..") out.file_name = last;
    // The parent ends after the component before `last`, with the root kept.
    std::size_t parent_end = start;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    for (;;) {
        // Trailing "/." parts of the parent go too, never past index 1: "a/./b" gives parent "a",
        // "/a" gives "/".
        if (parent_end >= 2 && path[parent_end - 1] == '.' && path[parent_end - 2] == '/') {
            parent_end -= 1;
            while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
            continue;
        }
        break;
    }
    if (parent_end == 1 && path[0] == '/') {
        out.parent = path.substr(0, 1);
    } else {
        // A single component such as "b" leaves parent_end at 0, the empty parent.
        out.parent = path.substr(0, parent_end);
    }
    return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // A separator goes only between a non-empty dir and the name: "" and "x" give "x", "a/" and
    // "x" give "a/x".
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

}  // namespace kelto::fs
