// The desktop layer's part of the setup hook: the application menu, and the
// window-state, start-at-login, opener, process, store and updater
// plug-ins' commands.
#pragma once

#include "app/core.h"
#include "platform/shell/shell.h"

namespace kelto::desktop {

Status install_desktop(shell::Shell& shell, Core& core);

}  // namespace kelto::desktop
