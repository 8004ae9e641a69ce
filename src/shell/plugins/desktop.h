// The desktop plug-ins, installed by the desktop layer's setup hook once the
// configured windows exist: window state (every window followed from its
// creation, saved when it closes and at exit), start at login, the opener,
// the process plug-in, the store (saved at exit) and the updater.
#pragma once

#include "shell/shell.h"

namespace kelto::shell::plugins {

void install_desktop_plugins(Shell& shell);

void install_window_state(Shell& shell);
void install_autostart(Shell& shell);
void install_opener(Shell& shell);
void install_process(Shell& shell);
void install_store(Shell& shell);
void install_updater(Shell& shell);

}  // namespace kelto::shell::plugins
