// Ending and restarting the application on a page's request, with the exit
// hooks (window state among them) run first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace kelto::process_control {

// Hooks run in the order added before the process ends by any road: Quit,
// the last window closing, exit or restart. They must bear running twice (a
// restart that fails leaves the process running).
void add_exit_hook(std::function<void()> hook);
// Runs every hook, from any thread; a second caller waits for a run in
// progress. A hook must not add hooks.
void run_exit_hooks();

// The arguments the program was started with, its own name first, as the
// kernel keeps them in /proc/self/cmdline.
Result<std::vector<std::string>> launch_arguments();
// Splits a NUL-separated argument block.
std::vector<std::string> split_arguments(std::string_view block);

// Starts `executable` with `argv` in a session of its own, with no
// descriptor but the standard three inherited, SIGPIPE at its default and no
// blocked signals. Does not wait for it.
Status respawn(const std::string& executable, const std::vector<std::string>& argv);

// The exit code a page asked for: an absent or null `code` is 0; otherwise
// an integer that fits 32 bits.
Result<int> exit_code_argument(const SortedJson& args);

// Runs the exit hooks, flushes the logs and ends the process with `code`.
[[noreturn]] void exit_process(int code);

// Runs the exit hooks, starts the program again with its original
// arguments and ends this process. Returns only when the new one cannot be
// started.
Status restart();

}  // namespace kelto::process_control
