/*
 * Turns MenuNode trees, which pages build as resources, into GTK menus and keeps them in step.
 * fill_menu and item_widget build the widgets recursively. Each item that is not a separator or a
 * submenu carries a heap ItemLink that holds its node weakly and is deleted with its signal, so
 * choosing an item whose node is gone does nothing. Predefined items run perform_role; others send
 * the menu event to the page that owns the node. Every MenuView registers itself in a global set,
 * and menus_changed rebuilds them all once at the next idle.
 */
#include "shell/page_menu.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "common/json.h"
#include "shell/channels.h"
#include "shell/menu_gtk.h"
#include "shell/quirks.h"
#include "shell/shell_private.h"

namespace kelto::shell {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 valid input for tolower.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// The chosen item's link back to its page.
struct ItemLink {
    Shell* shell;
    // Weak, so a widget never keeps a removed node alive.
    std::weak_ptr<MenuNode> node;
    // The window label the menu was built for. Empty means the focused window, then main.
    std::string label;
};

void deliver_choice(Shell& shell, const MenuNode& node) {
    auto page = node.owner.lock();
    // The choice is dropped unless the owning page still exists and is open, has a nonce, and has
    // a window that shows a local page.
    if (!page || !page->open() || !page->window || page->nonce.empty() || !page->window->page_is_local()) return;
    bool listening = std::any_of(page->listeners.begin(), page->listeners.end(),
                                 [](const auto& l) { return l.second == kMenuEvent; });
    // It is also dropped unless some listener on the page waits for the menu event.
    if (!listening) return;
    // Example: node id "save" gives {"event":"kelto:menu","payload":"save"}.
    std::string text = "{\"event\":" + dump_compact(Json(kMenuEvent)) + ",\"payload\":" + dump_compact(Json(node.id)) + "}";
    shell.impl().deliver(*page->window, *page, "e", std::move(text), {});
}

void chosen(GtkMenuItem* item, gpointer data) {
    auto* link = static_cast<ItemLink*>(data);
    auto node = link->node.lock();
    if (!node) return;
    // Reads the new toggle state from the widget, so later rebuilds start from what the user now
    // sees.
    if (node->kind == MenuNode::Kind::check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    if (node->kind == MenuNode::Kind::predefined) {
        // Same order as acting_window in menu_gtk: the view's window, then a focused one, then
        // main.
        Window* w = link->label.empty() ? nullptr : link->shell->window(link->label);
        if (!w) {
            for (Window* each : link->shell->windows())
                if (each->is_focused()) w = each;
        }
        if (!w) w = link->shell->window("main");
        perform_role(*link->shell, node->role, w);
        return;
    }
    deliver_choice(*link->shell, *node);
}

GtkWidget* item_widget(Shell& shell, const std::shared_ptr<MenuNode>& shared, GtkAccelGroup* accelerators,
                       const std::string& label) {
    const MenuNode& node = *shared;
    using Kind = MenuNode::Kind;
    // Separators get no label, no handler and no link.
    if (node.kind == Kind::predefined && node.role == menu::Role::separator) return gtk_separator_menu_item_new();
    GtkWidget* item;
    // An accel label rather than a plain label, so the item can display its key.
    GtkWidget* text = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    if (node.kind == Kind::check) {
        item = gtk_check_menu_item_new();
        // Before the signal is connected: setting it emits "activate".
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
        gtk_container_add(GTK_CONTAINER(item), text);
    } else if (node.kind == Kind::icon && node.icon) {
        item = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // 16-pixel icon. The pixbuf reference is dropped once the image widget holds its own.
        GdkPixbuf* pixbuf = node.icon->pixbuf(16);
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
        g_object_unref(pixbuf);
        gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        item = gtk_menu_item_new();
        gtk_container_add(GTK_CONTAINER(item), text);
    }
    // Ties the label to the item, so it shows accelerators added to the item.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
    gtk_widget_set_sensitive(item, node.enabled);
    // Submenus recurse with the same group and label and get no activate handler of their own.
    if (node.kind == Kind::submenu) {
        GtkWidget* sub = gtk_menu_new();
        if (accelerators) gtk_menu_set_accel_group(GTK_MENU(sub), accelerators);
        fill_menu(shell, GTK_MENU_SHELL(sub), node, accelerators, label);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        return item;
    }
    if (!node.gtk_accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(node.gtk_accelerator.c_str(), &key, &mods);
        // With a group the key both works and shows. Without one, as in pop-ups, it is only
        // displayed.
        if (accelerators) gtk_widget_add_accelerator(item, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
        else gtk_accel_label_set_accel(GTK_ACCEL_LABEL(text), key, mods);
    }
    // Freed by the destroy notify when the handler goes, at the latest when the widget is
    // destroyed.
    auto* link = new ItemLink{&shell, shared, label};
    g_signal_connect_data(item, "activate", G_CALLBACK(chosen), link,
                          +[](gpointer d, GClosure*) { delete static_cast<ItemLink*>(d); }, GConnectFlags{});
    return item;
}

// Every live MenuView. Never deleted, so MenuView destructors that run at exit still find it.
std::set<MenuView*>& views() {
    static auto* v = new std::set<MenuView*>;
    return *v;
}
// Folds any number of menus_changed calls into one idle rebuild.
bool rebuild_pending = false;

}  // namespace

// Depth-first; true for the node itself or for any descendant at any depth.
bool MenuNode::contains(const MenuNode* node) const {
    if (node == this) return true;
    return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i->contains(node); });
}

// Display names for node kinds. The final return is reached only for a value outside the enum.
const char* kind_name(MenuNode::Kind kind) {
    switch (kind) {
        case MenuNode::Kind::menu: return "Menu";
        case MenuNode::Kind::submenu: return "Submenu";
        case MenuNode::Kind::item: return "MenuItem";
        case MenuNode::Kind::check: return "Check";
        case MenuNode::Kind::icon: return "Icon";
        case MenuNode::Kind::predefined: return "Predefined";
    }
    return "";
}

// Example: "CmdOrCtrl+Shift+K" gives <Control> for "CmdOrCtrl", then <Shift> for "Shift", then the
// key "K" lowercased, so "<Control><Shift>k".
Result<std::string> gtk_accelerator(std::string_view spelling) {
    static const std::map<std::string, std::string> modifiers = {
        {"ctrl", "<Control>"},    {"control", "<Control>"}, {"cmd", "<Control>"},
        {"command", "<Control>"}, {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
        {"shift", "<Shift>"},     {"alt", "<Alt>"},           {"option", "<Alt>"},
        {"super", "<Super>"},     {"meta", "<Super>"}};
    static const std::map<std::string, std::string> keys = {
        {",", "comma"},   {"comma", "comma"},     {".", "period"},      {"period", "period"},
        {"+", "plus"},    {"plus", "plus"},       {"-", "minus"},       {"minus", "minus"},
        {"=", "equal"},   {"equal", "equal"},     {"/", "slash"},       {"slash", "slash"},
        {";", "semicolon"}, {"space", "space"},   {"enter", "Return"},  {"return", "Return"},
        {"tab", "Tab"},   {"esc", "Escape"},      {"escape", "Escape"}, {"backspace", "BackSpace"},
        {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},   {"end", "End"},
        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"},
        {"left", "Left"}, {"right", "Right"}};
    // Every failure returns the same message, naming the page's own spelling.
    auto bad = [&] { return fail(fmt::format("the accelerator `{}` cannot be read", spelling)); };
    std::string out;
    std::string_view rest = spelling;
    for (;;) {
        // The key is what follows the last separating "+" ("Ctrl++" is Ctrl and +).
        auto plus = rest.find('+', 1);
        if (plus == std::string_view::npos) break;
        auto m = modifiers.find(lower(rest.substr(0, plus)));
        // Any word before a "+" that is not a known modifier rejects the whole spelling, for
        // example "Hyper+K".
        if (m == modifiers.end()) return bad();
        out += m->second;
        rest = rest.substr(plus + 1);
    }
    // Empty input and a trailing "+" such as "Ctrl+" both end here with nothing left for the key.
    if (rest.empty()) return bad();
    std::string key = lower(rest);
    if (auto k = keys.find(key); k != keys.end()) key = k->second;
    else if (key.size() > 1 && key[0] == 'f') key[0] = 'F';
    out += key;
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    // GTK reads the result, and keyval 0 means it names no key, so only spellings GTK accepts are
    // returned.
    if (keyval == 0) return bad();
    return out;
}

void fill_menu(Shell& shell, GtkMenuShell* into, const MenuNode& menu, GtkAccelGroup* accelerators,
               const std::string& label) {
    // Appends in node order, building fresh widgets each time, so calling it twice on one shell
    // duplicates the items.
    for (const auto& item : menu.items) gtk_menu_shell_append(into, item_widget(shell, item, accelerators, label));
}

// Registration in the constructor and the destructor keeps the set equal to the live views.
MenuView::MenuView() { views().insert(this); }
MenuView::~MenuView() { views().erase(this); }

void menus_changed() {
    if (rebuild_pending) return;
    rebuild_pending = true;
    // Later: the change may come from within a menu item's own signal.
    g_idle_add(+[](gpointer) -> gboolean {
        rebuild_pending = false;
        // Iterates a copy and checks membership again, so views created or destroyed during a
        // rebuild don't break the loop.
        std::vector<MenuView*> all(views().begin(), views().end());
        for (MenuView* v : all)
            if (views().count(v)) v->rebuild();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

namespace {

// A page's menu in the place of a window's menu bar.
class InstalledBar : public MenuView {
public:
    InstalledBar(Shell& shell, std::string label, std::shared_ptr<MenuNode> menu)
        : shell_(shell), label_(std::move(label)), menu_(std::move(menu)) {}
    // Destruction, as when the owning page's resources release it, brings the built-in bar back.
    ~InstalledBar() override { detach(true); }

    // Each rebuild replaces both the bar and its accelerator group, so the keys of removed items
    // stop working. A vanished window ends the bar for good.
    void rebuild() override {
        if (!active_) return;
        Window* w = shell_.window(label_);
        if (!w) {
            detach(false);
            return;
        }
        remove_bar(w);
        accelerators_ = gtk_accel_group_new();
        gtk_window_add_accel_group(w->gtk_window(), accelerators_);
        bar_ = gtk_menu_bar_new();
        // The weak pointer sets bar_ to null if GTK destroys the widget along with the window, so
        // remove_bar never touches a freed widget.
        g_object_add_weak_pointer(G_OBJECT(bar_), reinterpret_cast<gpointer*>(&bar_));
        fill_menu(shell_, GTK_MENU_SHELL(bar_), *menu_, accelerators_, label_);
        gtk_box_pack_start(w->content_box(), bar_, FALSE, FALSE, 0);
        // Moved to the top of the content box, above the built-in bar that attach_menu packed
        // first.
        gtk_box_reorder_child(w->content_box(), bar_, 0);
        gtk_widget_show_all(bar_);
        // Hidden, not removed, so detach can show it again.
        if (GtkWidget* builtin = builtin_menu_bar(*w)) gtk_widget_hide(builtin);
    }

    // Takes the bar away; with `restore` the built-in one shows again.
    void detach(bool restore) {
        // Runs once. Once active_ is false, later rebuilds do nothing too.
        if (!active_) return;
        active_ = false;
        Window* w = shell_.window(label_);
        remove_bar(w);
        // Releases the menu tree, so this view no longer keeps its nodes alive.
        menu_.reset();
        if (restore && w)
            if (GtkWidget* builtin = builtin_menu_bar(*w)) gtk_widget_show_all(builtin);
    }

private:
    // w is null when the window is gone; the group is then only unreferenced.
    void remove_bar(Window* w) {
        if (bar_) {
            g_object_remove_weak_pointer(G_OBJECT(bar_), reinterpret_cast<gpointer*>(&bar_));
            gtk_widget_destroy(bar_);
            bar_ = nullptr;
        }
        if (accelerators_) {
            if (w) gtk_window_remove_accel_group(w->gtk_window(), accelerators_);
            // Drops the reference from gtk_accel_group_new. The window took its own reference when
            // the group was added.
            g_object_unref(accelerators_);
            accelerators_ = nullptr;
        }
    }

    Shell& shell_;
    std::string label_;
    std::shared_ptr<MenuNode> menu_;
    GtkWidget* bar_ = nullptr;
    GtkAccelGroup* accelerators_ = nullptr;
    bool active_ = true;
};

// The latest bar per window label. Weak, because the owning page's resources hold the strong
// reference.
std::map<std::string, std::weak_ptr<InstalledBar>>& bars() {
    static auto* b = new std::map<std::string, std::weak_ptr<InstalledBar>>;
    return *b;
}

}  // namespace

void install_menu_bar(Shell& shell, Window& window, std::shared_ptr<MenuNode> menu, PageLink& owner) {
    // The previous bar is detached without restoring the built-in one, because the new bar hides
    // it again right away.
    if (auto old = bars()[window.label()].lock()) old->detach(false);
    auto bar = std::make_shared<InstalledBar>(shell, window.label(), std::move(menu));
    bar->rebuild();
    bars()[window.label()] = bar;
    // The page's resources now own the bar; when they release it, its destructor restores the
    // built-in bar.
    owner.resources.hold("menu bar of " + window.label(), std::move(bar));
}

void popup_menu(Shell& shell, Window& window, const MenuNode& menu, const int* x, const int* y) {
    GtkWidget* popup = gtk_menu_new();
    // Takes the floating reference, so the menu lives until the idle callback below unrefs it.
    g_object_ref_sink(popup);
    // No accelerator group: keys show only in labels, and roles act in this window.
    fill_menu(shell, GTK_MENU_SHELL(popup), menu, nullptr, window.label());
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window.web_view()), nullptr);
    // The chosen item is activated after the menu goes: free it later.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                         g_idle_add(+[](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             g_object_unref(m);
                             return G_SOURCE_REMOVE;
                         }, m);
                     }),
                     nullptr);
    gtk_widget_show_all(popup);
    if (x && y) {
        // A point of the page, in the window's own coordinates (below a menu bar).
        int wx = *x, wy = *y;
        // Example: page point (10, 20) in a web view 30 pixels below the window's top becomes (10,
        // 50).
        gtk_widget_translate_coordinates(GTK_WIDGET(window.web_view()), GTK_WIDGET(window.gtk_window()), *x, *y, &wx, &wy);
        quirks::popup_menu(GTK_MENU(popup), window.gtk_window(), &wx, &wy);
    } else {
        // Without a point, both coordinates go as null, which means the menu opens at the pointer.
        quirks::popup_menu(GTK_MENU(popup), window.gtk_window(), nullptr, nullptr);
    }
}

}  // namespace kelto::shell
