// Shell integration: start-up files in ~/.cache/kelto/shell-integration that
// wrap the user's own, so the shell reports its prompts, commands, exit
// statuses and working directory through escape sequences.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/process/process.h"

namespace kelto::pty {

enum class ShellKind { zsh, bash, fish, other };

inline constexpr const char* kDefaultShell = "/bin/zsh";

// By the last component of the shell's path, byte for byte.
ShellKind shell_kind_of(std::string_view shell_path);

// SHELL when it is set and valid text, else the default shell.
std::string choose_shell();

// The integration folder (0700), created when missing.
Result<std::filesystem::path> shell_integration_dir();

// Makes the file at `path` hold exactly `content` (mode 0600), through a
// unique temporary file beside it and a rename; writes nothing when it
// already does.
Status write_if_changed(const std::filesystem::path& path, std::string_view content);

// The fish argument that sources `file`, safely quoted for fish.
std::string fish_source_command(const std::filesystem::path& file);

// Writes the kind's files and adds its launch arguments and environment to
// `command`, or the fallback arguments when that fails. Never fails.
void prepare_shell_integration(ShellKind kind, const std::string& shell_path, process::Command& command);

// The built-in scripts, by file name ("zsh/.zshrc", "bash/bashrc", ...).
std::string_view integration_script(std::string_view name);

}  // namespace kelto::pty
