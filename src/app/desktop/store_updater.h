// The shell's store and updater commands for the pages.
#pragma once

#include "platform/shell/shell.h"

namespace kelto::desktop {

// Stores live in the application data folder; unsaved changes are saved at exit.
void install_store(shell::Shell& shell);
// The feed and key come from the configuration, or from the test seams.
void install_updater(shell::Shell& shell);

}  // namespace kelto::desktop
