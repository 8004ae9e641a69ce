// What the file commands share: kinds, times, error texts and the few
// path and system-call helpers they are built from.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::fs {

inline constexpr std::string_view kLogTarget = "kelto_lib::modules::fs";

// "dir", "symlink" or "file" from the type bits of a mode.
const char* file_kind(mode_t mode);

// Milliseconds since 1970; 0 before 1970 or for a malformed time.
std::uint64_t mtime_ms(std::int64_t seconds, std::int64_t nanoseconds);
inline std::uint64_t mtime_ms(const struct stat& st) { return mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// A failed system call: an errno value, or kNulInPath for a path that the
// system could not even be given.
inline constexpr int kNulInPath = -1;
std::string error_text(int code);

// Logs the failed operation (debug) and gives the bare error text.
Error fs_op_error(std::string_view label, std::string_view path, int code);

bool has_nul(std::string_view path);

// stat / lstat; 0 or the error code.
int stat_path(const std::string& path, bool follow, struct stat& st);

// The path without its trailing separators and "/." components: the path
// of the entry its last component names ("a/b/." -> "a/b", "/" stays).
std::string_view entry_path(std::string_view path);

// The parent folder and the last component of a path, as Unix path
// components read them: "/" and "" have no parent; a path ending in ".."
// has no file name; "a/b/" and "a/b/." both end in "b"; "b" has the empty
// parent.
struct PathSplit {
    std::optional<std::string_view> parent;
    std::optional<std::string_view> file_name;
};
PathSplit split_path(std::string_view path);

// `dir` joined with `name`; the empty folder adds nothing.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace kelto::fs
