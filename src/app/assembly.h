// `run`: assembles the application and hands the main thread to the event
// loop for the rest of the process's life.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/config.h"
#include "core/core.h"

namespace kelto {

// Process entry steps before `run`: closed standard descriptors reopened on
// /dev/null, SIGPIPE ignored, the main thread named. Aborts or ends the
// process on failure.
void prepare_process();

// Creates PtyState, ShellState and SecretsState in that order and registers
// each once by type.
void register_managed_states(StateRegistry& states);

// The core over the application's command table, its states registered.
std::unique_ptr<Core> make_core(EventSink& events, MainThread& main_thread, std::size_t workers = 0);

// The window-free steps of `run`, shared with the shell's assembly.
namespace startup {
[[noreturn]] void fatal(const std::string& message);
// The same message, then an ordinary exit: for failures of the user's
// setting (no display) that merit no core dump.
[[noreturn]] void fatal_exit(const std::string& message, int status);
// The bridge key of this launch; start-up stops when there is no entropy.
std::string bridge_key();
// The configuration, built on a thread with an 8 MiB stack.
AppContext build_context();
}  // namespace startup

}  // namespace kelto
