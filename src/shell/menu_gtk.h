// The application menu on GTK: a menu bar in the main window and one
// accelerator group that every window shares.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/menu_model.h"
#include "shell/shell.h"

namespace kelto::shell {

// Builds the accelerator group once from the menu bar, which must outlive
// the shell; chosen own items go to `on_item` by id. Windows get the group
// from `attach_menu`.
Status install_menu(Shell& shell, const std::vector<menu::Submenu>& bar, menu::AboutMetadata about,
                    std::function<void(std::string_view id)> on_item);
// Gives a window the shared accelerators, and the menu bar when it is "main".
void attach_menu(Shell& shell, Window& window);

}  // namespace kelto::shell
