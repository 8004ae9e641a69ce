#include "app/desktop/desktop.h"

namespace kelto::desktop {

Status setup(shell::Shell&, Core&) {
    // The application menu and the desktop plug-ins hook in here.
    return {};
}

}  // namespace kelto::desktop
