// The application menu on GTK: a menu bar in the main window and one
// accelerator group that every window shares.
#pragma once

#include "app/command.h"
#include "platform/shell/shell.h"

namespace kelto::shell {

// Builds the accelerator group once; windows get it from `attach_menu`.
Status install_menu(Shell& shell, App& app);
// Gives a window the shared accelerators, and the menu bar when it is "main".
void attach_menu(Shell& shell, Window& window);

}  // namespace kelto::shell
