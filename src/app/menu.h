// The application menu as data, and what its own items do. The shell turns
// the model into native menus; the core decides what a chosen item means.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/command.h"

namespace kelto::menu {

// Items whose action belongs to the shell rather than to `handle_menu_event`.
enum class Role {
    own,  // has an id; chosen items go to `handle_menu_event`
    separator,
    about,
    quit,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    fullscreen,
    minimize,
    maximize,
    close_window,
};

struct Item {
    Role role;
    std::string_view id;     // own items only
    std::string_view title;  // empty for separators
    // A GTK accelerator ("<Primary>comma"); empty for none. <Primary> is Ctrl.
    std::string_view accelerator;
};

struct Submenu {
    std::string_view title;
    std::vector<Item> items;
};

struct AboutMetadata {
    std::string_view name;
    std::string_view version;
    std::string_view copyright;
};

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
