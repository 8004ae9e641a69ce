#include "app/desktop/desktop.h"
#include "app/desktop/desktop_plugins.h"

namespace kelto::desktop {

Status setup(shell::Shell& shell, Core& core) { return install_desktop(shell, core); }

}  // namespace kelto::desktop
