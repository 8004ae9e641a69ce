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

}  // namespace kelto::fs
