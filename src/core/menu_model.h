// The application menu as data. A host turns it into native menus and hands
// chosen own items back by id.
#pragma once

#include <string_view>
#include <vector>

namespace kelto::menu {

// Items whose action belongs to the host rather than to the application.
enum class Role {
    own,  // has an id; chosen items go back to the application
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

}  // namespace kelto::menu
