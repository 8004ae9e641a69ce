// An update bundle (a gzip-compressed tar archive holding the program) and
// the replacement of the program's file by the one it holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::updater {

inline constexpr std::size_t kMaxProgramBytes = std::size_t(1) << 30;

// The content of the regular file named `file_name` (its last path
// component) in the bundle.
Result<std::string> program_from_bundle(std::string_view bundle, std::string_view file_name);

// Writes `content` beside `program`, with its mode, syncs it and renames it
// over `program`. Refuses, replacing nothing, when this user may not write
// the program or its folder, as when a package manager installed it.
Status replace_program(const std::filesystem::path& program, std::string_view content);

}  // namespace kelto::updater
