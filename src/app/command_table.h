// The table of the application's sixty-three commands.
#pragma once

#include <span>
#include <string_view>

#include "core/command.h"

namespace kelto {

std::span<const CommandSpec> command_table();

// The spec of a command, matched byte for byte; null when there is none.
const CommandSpec* find_command(std::string_view name);

}  // namespace kelto
