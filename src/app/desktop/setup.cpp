/*
 * As the setup hook, installs the menu bar, routing chosen ids to the menu module, and returns its
 * failure at once; otherwise attaches the menu to each later window and adds the desktop plug-ins.
 */
#include "app/desktop/desktop.h"
#include "app/menu.h"
#include "shell/menu_gtk.h"
#include "shell/plugins/desktop.h"

namespace kelto::desktop {

Status setup(shell::Shell& shell, Core& core) {
    App* app = &core.app();
    auto chosen = [app](std::string_view id) { menu::handle_menu_event(*app, id); };
    if (auto s = shell::install_menu(shell, menu::menu_bar(), menu::about_metadata(), chosen); !s) return s;
    shell.on_window_created([&shell](shell::Window& w) { shell::attach_menu(shell, w); });
    shell::plugins::install_desktop_plugins(shell);
    return {};
}

}  // namespace kelto::desktop
