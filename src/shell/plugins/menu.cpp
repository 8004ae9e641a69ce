// The menu plug-in: menus, submenus and items built by a page, shown as a
// window's menu bar or popped up; chosen items reach the page as events.
#include <map>

#include "shell/channels.h"
#include "shell/page_menu.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

using Kind = MenuNode::Kind;

// Pairs the role a predefined item gets with the label it shows when the page gives no text; the
// separator's label is empty.
struct Predefined {
    menu::Role role;
    const char* text;
};

// The predefined items with a meaning here. Hide, HideOthers, ShowAll,
// Services and BringAllToFront have none on Linux.
const std::map<std::string, Predefined, std::less<>>& predefined() {
    // A function-local static, so the table is built once on first use and shared by `make` and
    // `create_default`. A name missing from it makes `make` fail, and makes `predefined().at` in
    // `create_default` throw, so every name used there must be a key here.
    static const std::map<std::string, Predefined, std::less<>> items = {
        {"Separator", {menu::Role::separator, ""}},
        {"Undo", {menu::Role::undo, "Undo"}},
        {"Redo", {menu::Role::redo, "Redo"}},
        {"Cut", {menu::Role::cut, "Cut"}},
        {"Copy", {menu::Role::copy, "Copy"}},
        {"Paste", {menu::Role::paste, "Paste"}},
        {"SelectAll", {menu::Role::select_all, "Select All"}},
        {"Minimize", {menu::Role::minimize, "Minimize"}},
        {"Maximize", {menu::Role::maximize, "Maximize"}},
        {"Fullscreen", {menu::Role::fullscreen, "Toggle Full Screen"}},
        {"CloseWindow", {menu::Role::close_window, "Close Window"}},
        {"Quit", {menu::Role::quit, "Quit"}},
        {"About", {menu::Role::about, "About"}},
    };
    return items;
}

// Reads a u32 under `key` (`"rid"` unless another is given) and looks it up in the calling page's
// resource table as a `MenuNode`. An error from either step is passed on unchanged.
Result<std::shared_ptr<MenuNode>> node_arg(PluginCall& c, const char* key = "rid") {
    auto rid = u32_arg(c, key);
    if (!rid) return std::move(rid).take_error();
    return c.page->resources.get<MenuNode>(*rid, "a menu or menu item");
}

// Narrows `node_arg` to nodes whose `is_container()` holds. A failed lookup passes through as it
// is, because the kind check only runs when `node` holds a value.
Result<std::shared_ptr<MenuNode>> container_arg(PluginCall& c) {
    auto node = node_arg(c);
    if (node && !(*node)->is_container()) return fail(fmt::format("resource {} is not a menu or submenu", (*node)->rid()));
    return node;
}

// The node at `rid` if it is one of `kinds`.
Result<std::shared_ptr<MenuNode>> node_of(PluginCall& c, std::initializer_list<Kind> kinds, const char* what) {
    // Accepts the node when its kind equals any listed kind. For example, `set_checked` passes
    // only `{check}`, so a plain item with rid 7 fails with "resource 7 is not a check item".
    auto node = node_arg(c);
    if (!node) return node;
    for (Kind k : kinds)
        if ((*node)->kind == k) return node;
    return fail(fmt::format("resource {} is not {}", (*node)->rid(), what));
}

// Builds the `[rid, id, kind name]` triple that `items`, `get` and `remove_at` hand back for each
// node.
Json descriptor(PluginCall& c, const std::shared_ptr<MenuNode>& node) {
    // Handed back to the page, so it is in its table again if it was closed.
    c.page->resources.add(node);
    return Json::array({node->rid(), node->id, kind_name(node->kind)});
}

// Unlike the `enabled` and `checked` options of `make`, which are skipped when they are not
// booleans, a missing or non-boolean value fails the command here.
Result<bool> bool_arg(PluginCall& c, const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_boolean())
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a boolean", key, c.name));
    return it->get<bool>();
}

// A string, or null or absent for none.
Result<std::string> optional_string(const PluginCall& c, const SortedJson& from, const char* key) {
    auto it = from.find(key);
    if (it == from.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, c.name));
    return it->get<std::string>();
}

// Null or absent gives an empty pointer, which clears an icon. Otherwise the value must be a
// non-negative integer that fits in 32 bits, so 4294967296 fails, and it must name an image in the
// page's table.
Result<std::shared_ptr<Image>> optional_image(PluginCall& c, const SortedJson& from, const char* key) {
    auto it = from.find(key);
    if (it == from.end() || it->is_null()) return std::shared_ptr<Image>();
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return fail(fmt::format("invalid args `{}` for command `{}`: expected an image resource id", key, c.name));
    return c.page->resources.get<Image>(static_cast<std::uint32_t>(it->get<std::uint64_t>()), "an image");
}

// The items to add: ids of the page's own menu items and submenus, none of
// which may hold the menu they go into.
Result<std::vector<std::shared_ptr<MenuNode>>> items_for(PluginCall& c, const SortedJson& from, const MenuNode& into) {
    // Without an `items` key the list is empty, so an append with no items still succeeds.
    std::vector<std::shared_ptr<MenuNode>> out;
    auto it = from.find("items");
    if (it == from.end()) return out;
    if (!it->is_array()) return fail(fmt::format("invalid args `items` for command `{}`: expected a sequence", c.name));
    for (const auto& v : *it) {
        // Floats, negatives and values above `UINT32_MAX` are all rejected here, before the
        // lookup.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
            return fail(fmt::format("invalid args `items` for command `{}`: expected resource ids", c.name));
        auto node = c.page->resources.get<MenuNode>(static_cast<std::uint32_t>(v.get<std::uint64_t>()), "a menu item");
        if (!node) return std::move(node).take_error();
        // A top-level menu is rejected as an item; only submenus and leaf kinds may nest.
        if ((*node)->kind == Kind::menu)
            return fail(fmt::format("menu {} cannot be an item of another menu; use a submenu", (*node)->rid()));
        // Rejects any item for which `contains` reports the target menu, so a submenu cannot be
        // put inside its own subtree. The same item given twice is not rejected and ends up in the
        // list twice.
        if ((*node)->contains(&into)) return fail(fmt::format("submenu {} cannot hold itself", (*node)->rid()));
        out.push_back(std::move(*node));
    }
    return out;
}

// Checks the kind, builds the node from `options`, registers it in the page's table and answers
// `[rid, id]`. Any failure returns before registration, so a failed call leaves nothing in the
// table.
Result<Json> make(Shell& s, PluginCall& c) {
    static const std::map<std::string, Kind, std::less<>> kinds = {
        {"Menu", Kind::menu},   {"Submenu", Kind::submenu}, {"MenuItem", Kind::item},
        {"Check", Kind::check}, {"Icon", Kind::icon},       {"Predefined", Kind::predefined}};
    auto kind_text = string_arg(c, "kind");
    if (!kind_text) return std::move(kind_text).take_error();
    auto kind = kinds.find(*kind_text);
    if (kind == kinds.end()) return fail(fmt::format("unknown menu item kind `{}`", *kind_text));
    // Missing or non-object `options` are treated as an empty object rather than rejected, so
    // every option then falls back to its default.
    SortedJson options = c.args.contains("options") && c.args["options"].is_object() ? c.args["options"] : SortedJson::object();
    auto node = std::make_shared<MenuNode>(kind->second);
    node->owner = c.page;
    // The id is read now but stored only after registration, because an empty id defaults to the
    // rid.
    auto id = optional_string(c, options, "id");
    if (!id) return std::move(id).take_error();
    auto text = optional_string(c, options, "text");
    if (!text) return std::move(text).take_error();
    node->text = *text;
    // A predefined node needs an `item` name found in the table. An absent name reads as `""`,
    // which is not a key, so that call fails too.
    if (kind->second == Kind::predefined) {
        auto name = optional_string(c, options, "item");
        if (!name) return std::move(name).take_error();
        auto p = predefined().find(*name);
        if (p == predefined().end())
            return fail(fmt::format("the predefined menu item `{}` has no meaning on this platform", *name));
        node->role = p->second.role;
        // Text given by the page wins over the default. An About item without text becomes "About"
        // plus a space plus the product name.
        if (node->text.empty()) {
            node->text = p->second.text;
            if (p->second.role == menu::Role::about) node->text += " " + s.context().product_name;
        }
    }
    // These flags change only for real booleans; any other value leaves the node as `MenuNode`
    // starts it.
    if (auto e = options.find("enabled"); e != options.end() && e->is_boolean()) node->enabled = e->get<bool>();
    if (auto k = options.find("checked"); k != options.end() && k->is_boolean()) node->checked = k->get<bool>();
    auto accel = optional_string(c, options, "accelerator");
    if (!accel) return std::move(accel).take_error();
    // The accelerator is converted to GTK form before either field is set, so a text that does not
    // parse fails the call with the node left untouched. On success both the page's text and the
    // GTK form are kept.
    if (!accel->empty()) {
        auto gtk = gtk_accelerator(*accel);
        if (!gtk) return std::move(gtk).take_error();
        node->accelerator = *accel;
        node->gtk_accelerator = *gtk;
    }
    auto icon = optional_image(c, options, "icon");
    if (!icon) return std::move(icon).take_error();
    node->icon = *icon;
    // Only menus and submenus take items; an `items` option on a leaf node is ignored.
    if (node->is_container()) {
        auto items = items_for(c, options, *node);
        if (!items) return std::move(items).take_error();
        node->items = std::move(*items);
    }
    std::uint32_t rid = c.page->resources.add(node);
    // For example, rid 12 with no id gives the id "12". Ids are not checked for uniqueness, and
    // `get` returns the first child that matches.
    node->id = id->empty() ? std::to_string(rid) : *id;
    return Json::array({rid, node->id});
}

// Adds items at a place of a menu (-1: the end).
Result<Json> add_items(PluginCall& c, std::int64_t at) {
    auto menu = container_arg(c);
    if (!menu) return std::move(menu).take_error();
    auto items = items_for(c, c.args, **menu);
    if (!items) return std::move(items).take_error();
    auto& list = (*menu)->items;
    // Any position beyond the list, or a negative one, is clamped to the end rather than rejected.
    // With 3 items, a position of 10 appends; 0 puts the items first, in their given order.
    if (at < 0 || at > static_cast<std::int64_t>(list.size())) at = static_cast<std::int64_t>(list.size());
    list.insert(list.begin() + at, items->begin(), items->end());
    // Every command here that alters an existing node ends with `menus_changed()`; `make` and
    // `create_default` only build new nodes and do not call it.
    menus_changed();
    return Json(nullptr);
}

}  // namespace

void install_menu(Shell& shell) {
    command(shell, "plugin:menu|new", make);
    // Builds a fresh tree on each call, with one root menu and four submenus of predefined items.
    // Every node is registered in the page's table with its rid as its id, and the root is
    // answered as `[rid, id]`.
    command(shell, "plugin:menu|create_default", [](Shell& s, PluginCall& c) -> Result<Json> {
        // Edit, View and Window of the built-in menu, from predefined items.
        auto entry = [&](Kind kind, std::string text, menu::Role role = menu::Role::own) {
            auto n = std::make_shared<MenuNode>(kind);
            n->owner = c.page;
            n->text = std::move(text);
            n->role = role;
            c.page->resources.add(n);
            n->id = std::to_string(n->rid());
            return n;
        };
        auto root = entry(Kind::menu, "");
        // Each name is looked up with `at`, so it must exist in `predefined()`. An About entry
        // gets the product name appended, as in `make`.
        auto sub = [&](const char* title, std::initializer_list<const char*> names) {
            auto m = entry(Kind::submenu, title);
            for (const char* name : names) {
                const Predefined& p = predefined().at(name);
                std::string text = p.text;
                if (p.role == menu::Role::about) text += " " + s.context().product_name;
                m->items.push_back(entry(Kind::predefined, text, p.role));
            }
            root->items.push_back(m);
        };
        // The first submenu is titled with the product name and holds About, a separator and Quit.
        sub(s.context().product_name.c_str(), {"About", "Separator", "Quit"});
        sub("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"});
        sub("View", {"Fullscreen"});
        sub("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"});
        return Json::array({root->rid(), root->id});
    });
    command(shell, "plugin:menu|append", [](Shell&, PluginCall& c) { return add_items(c, -1); });
    command(shell, "plugin:menu|prepend", [](Shell&, PluginCall& c) { return add_items(c, 0); });
    command(shell, "plugin:menu|insert", [](Shell&, PluginCall& c) -> Result<Json> {
        // `position` must be a u32; a value past the end of the list appends, as in `add_items`.
        auto at = u32_arg(c, "position");
        if (!at) return std::move(at).take_error();
        return add_items(c, *at);
    });
    command(shell, "plugin:menu|remove", [](Shell&, PluginCall& c) -> Result<Json> {
        auto menu = container_arg(c);
        if (!menu) return std::move(menu).take_error();
        auto item = node_arg(c, "item");
        if (!item) return std::move(item).take_error();
        auto& list = (*menu)->items;
        // Items are matched by pointer, not by id. If an item appears twice, only its first
        // occurrence is removed.
        auto it = std::find(list.begin(), list.end(), *item);
        if (it == list.end()) return fail(fmt::format("item {} is not in menu {}", (*item)->rid(), (*menu)->rid()));
        list.erase(it);
        menus_changed();
        return Json(nullptr);
    });
    command(shell, "plugin:menu|remove_at", [](Shell&, PluginCall& c) -> Result<Json> {
        auto menu = container_arg(c);
        if (!menu) return std::move(menu).take_error();
        auto at = u32_arg(c, "position");
        if (!at) return std::move(at).take_error();
        auto& list = (*menu)->items;
        // A position past the end answers null rather than an error, and nothing changes.
        if (*at >= list.size()) return Json(nullptr);
        auto item = list[*at];
        list.erase(list.begin() + *at);
        menus_changed();
        // The removed node is registered again through `descriptor`, so the page can still refer
        // to it by its rid.
        return descriptor(c, item);
    });
    command(shell, "plugin:menu|items", [](Shell&, PluginCall& c) -> Result<Json> {
        auto menu = container_arg(c);
        if (!menu) return std::move(menu).take_error();
        Json out = Json::array();
        for (const auto& item : (*menu)->items) out.push_back(descriptor(c, item));
        return out;
    });
    command(shell, "plugin:menu|get", [](Shell&, PluginCall& c) -> Result<Json> {
        auto menu = container_arg(c);
        if (!menu) return std::move(menu).take_error();
        auto id = string_arg(c, "id");
        if (!id) return std::move(id).take_error();
        // Searches only the menu's direct children, in order, and answers null when no id matches.
        for (const auto& item : (*menu)->items)
            if (item->id == *id) return descriptor(c, item);
        return Json(nullptr);
    });
    command(shell, "plugin:menu|text", [](Shell&, PluginCall& c) -> Result<Json> {
        // Every kind except a top-level menu has text, including predefined items.
        auto node = node_of(c, {Kind::submenu, Kind::item, Kind::check, Kind::icon, Kind::predefined}, "a menu item");
        if (!node) return std::move(node).take_error();
        return Json((*node)->text);
    });
    command(shell, "plugin:menu|set_text", [](Shell&, PluginCall& c) -> Result<Json> {
        auto node = node_of(c, {Kind::submenu, Kind::item, Kind::check, Kind::icon, Kind::predefined}, "a menu item");
        if (!node) return std::move(node).take_error();
        auto text = string_arg(c, "text");
        if (!text) return std::move(text).take_error();
        (*node)->text = *text;
        menus_changed();
        return Json(nullptr);
    });
    command(shell, "plugin:menu|is_enabled", [](Shell&, PluginCall& c) -> Result<Json> {
        // Predefined items and top-level menus have no enabled flag here, so they fail with "is
        // not a menu item".
        auto node = node_of(c, {Kind::submenu, Kind::item, Kind::check, Kind::icon}, "a menu item");
        if (!node) return std::move(node).take_error();
        return Json((*node)->enabled);
    });
    command(shell, "plugin:menu|set_enabled", [](Shell&, PluginCall& c) -> Result<Json> {
        auto node = node_of(c, {Kind::submenu, Kind::item, Kind::check, Kind::icon}, "a menu item");
        if (!node) return std::move(node).take_error();
        auto on = bool_arg(c, "enabled");
        if (!on) return std::move(on).take_error();
        (*node)->enabled = *on;
        menus_changed();
        return Json(nullptr);
    });
    command(shell, "plugin:menu|is_checked", [](Shell&, PluginCall& c) -> Result<Json> {
        auto node = node_of(c, {Kind::check}, "a check item");
        if (!node) return std::move(node).take_error();
        return Json((*node)->checked);
    });
    command(shell, "plugin:menu|set_checked", [](Shell&, PluginCall& c) -> Result<Json> {
        auto node = node_of(c, {Kind::check}, "a check item");
        if (!node) return std::move(node).take_error();
        auto on = bool_arg(c, "checked");
        if (!on) return std::move(on).take_error();
        (*node)->checked = *on;
        menus_changed();
        return Json(nullptr);
    });
    command(shell, "plugin:menu|set_accelerator", [](Shell&, PluginCall& c) -> Result<Json> {
        auto node = node_of(c, {Kind::item, Kind::check, Kind::icon}, "a menu item");
        if (!node) return std::move(node).take_error();
        // A null or absent accelerator clears both the page's form and the GTK form.
        auto accel = optional_string(c, c.args, "accelerator");
        if (!accel) return std::move(accel).take_error();
        std::string gtk;
        if (!accel->empty()) {
            auto parsed = gtk_accelerator(*accel);
            if (!parsed) return std::move(parsed).take_error();
            gtk = *parsed;
        }
        (*node)->accelerator = *accel;
        (*node)->gtk_accelerator = gtk;
        menus_changed();
        return Json(nullptr);
    });
    command(shell, "plugin:menu|set_icon", [](Shell&, PluginCall& c) -> Result<Json> {
        auto node = node_of(c, {Kind::icon}, "an icon item");
        if (!node) return std::move(node).take_error();
        auto icon = optional_image(c, c.args, "icon");
        if (!icon) return std::move(icon).take_error();
        (*node)->icon = *icon;
        menus_changed();
        return Json(nullptr);
    });
    command(shell, "plugin:menu|popup", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto menu = container_arg(c);
        if (!menu) return std::move(menu).take_error();
        auto at = c.args.find("at");
        // Coordinates are optional. When given, both must be numbers and are truncated toward
        // zero, so 10.7 becomes 10. Without them, null pointers are passed and `popup_menu` picks
        // the position.
        if (at != c.args.end() && !at->is_null()) {
            if (!at->is_object() || !at->contains("x") || !at->contains("y") || !(*at)["x"].is_number() ||
                !(*at)["y"].is_number())
                return fail("invalid args `at` for command `plugin:menu|popup`: expected {x, y}");
            int x = static_cast<int>((*at)["x"].get<double>()), y = static_cast<int>((*at)["y"].get<double>());
            popup_menu(s, c.caller, **menu, &x, &y);
        } else {
            popup_menu(s, c.caller, **menu, nullptr, nullptr);
        }
        return Json(nullptr);
    });
    // The app's menu bar is the main window's; a window's is its own.
    command(shell, "plugin:menu|set_as_app_menu", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto menu = node_of(c, {Kind::menu}, "a menu");
        if (!menu) return std::move(menu).take_error();
        // Looks up the window labelled "main" and fails when there is none.
        Window* main = s.window("main");
        if (!main) return fail("the app's menu bar is in the main window, which is closed");
        install_menu_bar(s, *main, *menu, *c.page);
        return Json(nullptr);
    });
    command(shell, "plugin:menu|set_as_window_menu", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto menu = node_of(c, {Kind::menu}, "a menu");
        if (!menu) return std::move(menu).take_error();
        // The menu bar goes to `c.caller`, the window the call came from.
        install_menu_bar(s, c.caller, *menu, *c.page);
        return Json(nullptr);
    });
}

}  // namespace kelto::shell::plugins
