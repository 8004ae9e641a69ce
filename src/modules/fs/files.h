// Single-file changes that other modules may reuse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::fs {

inline constexpr std::uint64_t kReadLimit = 10485760;
inline constexpr std::size_t kBinaryProbe = 8192;

// Replaces `path` with `content` through ".{name}.kelto.tmp" beside it,
// flushed to the device before the rename: readers see the old or the whole
// new content, never part of it. A replaced regular file keeps its
// permission bits; a new file gets 0666 less the creation mask.
Status atomic_write_file(const std::string& path, std::string_view content);

// The steps that act after the commands' existence checks; each gives 0 or
// an error code (kNulInPath, or errno) and never replaces a name that was
// taken after the check: EEXIST then.

// An empty file made exclusively; through a dangling link, the link's target.
int create_empty_file(const std::string& path);

// rename(2) without replacing `to` (RENAME_NOREPLACE).
int rename_no_replace(const std::string& from, const std::string& to);
// The same for file systems without that flag: a hard link claims `to` for
// anything but a folder; a folder falls back to checking, then renaming.
int rename_no_replace_without_flag(const std::string& from, const std::string& to);

}  // namespace kelto::fs
