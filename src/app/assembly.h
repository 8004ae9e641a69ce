// `run`: assembles the application and hands the main thread to the event
// loop for the rest of the process's life.
#pragma once

#include <string>

#include "app/config.h"

namespace kelto {

// Process entry steps before `run`: closed standard descriptors reopened on
// /dev/null, SIGPIPE ignored, the main thread named. Aborts or ends the
// process on failure.
void prepare_process();

// Builds the application on the window shell and runs its event loop;
// returns only when the loop ends.
void run();

// The window-free steps of `run`, shared with the shell's assembly.
namespace startup {
[[noreturn]] void fatal(const std::string& message);
// The same message, then an ordinary exit: for failures of the user's
// setting (no display) that merit no core dump.
[[noreturn]] void fatal_exit(const std::string& message, int status);
// The bridge key of this launch; start-up stops when there is no entropy.
std::string bridge_key();
// The configuration, built on a thread with an 8 MiB stack.
config::AppContext build_context();
}  // namespace startup

}  // namespace kelto
