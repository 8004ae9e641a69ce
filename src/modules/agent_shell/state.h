// Working-directory-tracking shell sessions and background processes.
#pragma once

namespace kelto::agent_shell {

class ShellState {
public:
    ShellState() = default;
    ShellState(const ShellState&) = delete;
    ShellState& operator=(const ShellState&) = delete;
};

}  // namespace kelto::agent_shell
