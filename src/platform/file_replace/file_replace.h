// Replacing a file so that a crash at any moment leaves either the old
// content or the new one: a new file beside it, synced, then renamed over
// it, then the folder synced.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace kelto::file_replace {

// `mode` is given to the new file (0600 when absent). Errors name the path.
Status replace(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode = std::nullopt);

}  // namespace kelto::file_replace
