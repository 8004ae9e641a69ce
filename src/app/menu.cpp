/*
 * Holds the menu bar model and what its own items do: menu_bar builds the submenus once, kViews
 * maps each view item id to a page name, and handle_menu_event turns a chosen id into either a
 * kelto:nav event to every page or a spawned task that opens settings.
 */
#include "app/menu.h"

#include "app/config.h"
#include "core/runtime.h"
#include "app/settings_window.h"

namespace kelto::menu {
namespace {

struct View {
    std::string_view id;
    std::string_view name;
};

// Each id must equal a View item id in menu_bar, or view_for never finds it.
constexpr View kViews[] = {
    {"goto-workspace", "workspace"}, {"goto-terminal", "terminal"},       {"goto-providers", "providers"},
    {"goto-capabilities", "capabilities"}, {"goto-about", "about"},
};

Item own(std::string_view id, std::string_view title, std::string_view accelerator) {
    return {Role::own, id, title, accelerator};
}
// Standard items carry no id; the role alone identifies them.
Item standard(Role role, std::string_view title, std::string_view accelerator = {}) {
    return {role, {}, title, accelerator};
}
Item separator() { return {Role::separator, {}, {}, {}}; }

}  // namespace

AboutMetadata about_metadata() {
    return {config::kProductName, config::kVersion, "\u00A9 Kelto"};
}

const std::vector<Submenu>& menu_bar() {
    // A function-local static, built on the first call; later calls return the same vector.
    static const std::vector<Submenu> bar = {
        {config::kProductName,
         {standard(Role::about, "About Kelto Desk"), separator(),
          own("open-settings", "Settings\u2026", "<Primary>comma"), separator(),
          standard(Role::quit, "Quit", "<Primary>q")}},
        {"Edit",
         {standard(Role::undo, "Undo"), standard(Role::redo, "Redo"), separator(), standard(Role::cut, "Cut"),
          standard(Role::copy, "Copy"), standard(Role::paste, "Paste"), standard(Role::select_all, "Select All")}},
        {"View",
         {own("goto-workspace", "Workspace", "<Primary>1"), own("goto-terminal", "Terminal", "<Primary>2"),
          own("goto-providers", "Providers", "<Primary>3"), own("goto-capabilities", "Capabilities", "<Primary>4"),
          own("goto-about", "About Build", "<Primary>5"), separator(),
          standard(Role::fullscreen, "Fullscreen", "F11")}},
        {"Window",
         {standard(Role::minimize, "Minimize"), standard(Role::maximize, "Maximize"), separator(),
          standard(Role::close_window, "Close Window", "<Primary><Shift>w")}},
    };
    return bar;
}

std::optional<std::string_view> view_for(std::string_view id) {
    for (const auto& v : kViews) {
        if (v.id == id) return v.name;
    }
    return std::nullopt;
}

void handle_menu_event(App& app, std::string_view id) {
    if (app.windows == nullptr || !app.windows->has_window("main")) return;
    // For example "goto-terminal" emits kelto:nav with "terminal"; an id that matches neither a
    // view nor open-settings is ignored.
    if (auto view = view_for(id)) {
        app.events.emit_all("kelto:nav", Json(std::string(*view)));
        return;
    }
    if (id == "open-settings") {
        App* a = &app;
        // Opening happens in a spawned task, so this handler returns at once; the App must outlive
        // that task.
        app.runtime.spawn([a] { open_settings_task(*a); });
    }
}

}  // namespace kelto::menu
