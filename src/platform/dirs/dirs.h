// The user's folders on Linux, and the running program's own path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kelto::dirs {

// HOME when set and not empty, else the home folder of the current user's
// account record; none without either.
std::optional<std::filesystem::path> home_dir();

// XDG base folders; an unset, empty or relative variable means its default
// under the home folder.
std::filesystem::path config_dir();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path data_dir();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path state_dir();   // $XDG_STATE_HOME or ~/.local/state

// The running program's own path, from /proc/self/exe.
Result<std::string> own_executable();

}  // namespace kelto::dirs
