// Start at login through the XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/{name}.desktop".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::autostart {

// The program an entry starts: its name names the entry file and shows in
// the desktop's list, with the comment.
struct Program {
    std::string_view name;
    std::string_view comment;
};

std::filesystem::path entry_path(std::string_view program_name);

// One Exec argument, quoted by the desktop entry rules and escaped for a
// string value. Refuses text that cannot appear in the entry.
Result<std::string> quote_exec_argument(std::string_view argument);

// The whole entry for a program path; no extra arguments.
Result<std::string> desktop_entry(const Program& program, std::string_view executable);

// The three commands, on a given entry file and program path.
Status enable(const std::filesystem::path& entry, const Program& program, std::string_view executable);
Status disable(const std::filesystem::path& entry);
// Enabled when the entry exists and is not hidden or switched off.
Result<bool> is_enabled(const std::filesystem::path& entry);

// The same on the user's own entry and the running program.
Status enable(const Program& program);
Status disable(const Program& program);
Result<bool> is_enabled(const Program& program);

}  // namespace kelto::autostart
