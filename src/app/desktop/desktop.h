// The application assembled on the window shell.
#pragma once

#include <functional>

#include "core/core.h"
#include "shell/shell.h"

namespace kelto {

// Builds the application on the window shell and runs its event loop; ends
// the process when the loop ends.
[[noreturn]] void run();

}  // namespace kelto

namespace kelto::desktop {

struct Options {
    // The shell's test seams; the program passes none.
    shell::TestHooks* hooks = nullptr;
    // Lets a test program see (and add to) the calls that reach the core.
    std::function<shell::InvokeHandler(shell::InvokeHandler, Core&)> wrap_invoke;
};

// `run` with options: returns when the event loop has ended.
void run(const Options& options);

// The setup hook: runs once on the main thread after the configured windows
// exist. Installs the application menu and the desktop plug-ins.
Status setup(shell::Shell& shell, Core& core);

}  // namespace kelto::desktop
