// The application menu's content, and what its own items do. The shell turns
// the model into native menus; the application decides what a chosen item
// means.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/menu_model.h"

namespace kelto::menu {

AboutMetadata about_metadata();

// The menu bar, in order: "Kelto Desk", "Edit", "View", "Window". Edit items
// carry no accelerator: the focused webview handles its own editing keys,
// and no window-level accelerator takes a key the terminal needs.
const std::vector<Submenu>& menu_bar();

// The view a "goto-…" id switches to; none for any other id.
std::optional<std::string_view> view_for(std::string_view id);

// Acts on a chosen own item. Does nothing at all while there is no window
// labelled "main". Runs on the main thread and never waits.
void handle_menu_event(App& app, std::string_view id);

}  // namespace kelto::menu
