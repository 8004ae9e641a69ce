/*
 * Keeps one process-wide MenuContext that every later call reads. install_menu fills it once with
 * the shell, the described menu bar, the about metadata, the callback for own items and one shared
 * accelerator group, and it connects each item's parsed key to that group. attach_menu then adds
 * the group to a window once. For the window labelled "main" it also packs a menu bar built from
 * the same items. A chosen item, by click or by key, goes through act: own items reach the
 * callback by id, and other roles go to perform_role in the window that acting_window picks.
 */
#include "shell/menu_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <string>

namespace kelto::shell {
namespace {

// Shared state for every function below. All of it is null or empty until install_menu runs, and a
// non-null accelerators pointer doubles as the installed flag.
struct MenuContext {
    Shell* shell = nullptr;
    // Points at the caller's vector. The items' addresses are handed to signal callbacks as data,
    // so the vector must stay alive and unchanged.
    const std::vector<menu::Submenu>* bar = nullptr;
    menu::AboutMetadata about{};
    std::function<void(std::string_view)> on_item;
    GtkAccelGroup* accelerators = nullptr;
};

// Allocated once and never deleted, so no destructor runs for it at exit.
MenuContext& context() {
    static MenuContext* c = new MenuContext;
    return *c;
}

// The window an action applies to: the one the key was pressed in, else the
// focused one, else main.
Window* acting_window(GObject* source) {
    Shell& shell = *context().shell;
    // source is the GObject an accelerator fired on. Menu-bar clicks pass null and never match
    // here.
    for (Window* w : shell.windows()) {
        if (source && G_OBJECT(w->gtk_window()) == source) return w;
    }
    for (Window* w : shell.windows()) {
        if (w->is_focused()) return w;
    }
    // May be null when no window is labelled main; perform_role copes with a null window.
    return shell.window("main");
}

// Maps the undo, clipboard and select-all roles to WebKit editing commands. Any other role yields
// null, so perform_role falls through to its window switch.
const char* editing_command(menu::Role role) {
    switch (role) {
        case menu::Role::undo: return WEBKIT_EDITING_COMMAND_UNDO;
        case menu::Role::redo: return WEBKIT_EDITING_COMMAND_REDO;
        case menu::Role::cut: return WEBKIT_EDITING_COMMAND_CUT;
        case menu::Role::copy: return WEBKIT_EDITING_COMMAND_COPY;
        case menu::Role::paste: return WEBKIT_EDITING_COMMAND_PASTE;
        case menu::Role::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
        default: return nullptr;
    }
}

void show_about(Window* over) {
    // Built once and only hidden when closed, so a second choice presents the
    // same dialog. Not modal: gtk_show_about_dialog would make it modal for
    // its parent and lock the main window while it is open.
    static GtkWidget* dialog = nullptr;
    if (dialog == nullptr) {
        // The metadata is read on the first show only. Each field is copied to std::string so
        // c_str() gives a zero-terminated pointer.
        const menu::AboutMetadata& about = context().about;
        std::string name(about.name), version(about.version), copyright(about.copyright);
        dialog = gtk_about_dialog_new();
        g_object_set(dialog, "program-name", name.c_str(), "version", version.c_str(), "copyright",
                     copyright.c_str(), "title", fmt::format("About {}", name).c_str(), nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
        // Closing the window hides it instead of destroying it, so the static pointer stays valid.
        g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        // Any response, such as the Close button, hides it too.
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(d)); }), nullptr);
    }
    // Over the window it was chosen in, as its transient; never above other
    // programs' windows.
    gtk_window_set_transient_for(GTK_WINDOW(dialog), over ? over->gtk_window() : nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

// Own items have no built-in action; only their id reaches the application's callback.
void act(const menu::Item& item, GObject* source) {
    MenuContext& c = context();
    if (item.role == menu::Role::own) {
        c.on_item(item.id);
        return;
    }
    // Example: Ctrl+C pressed in the window "settings" passes that GtkWindow as source, so copy
    // runs in the settings web view.
    perform_role(*c.shell, item.role, acting_window(source));
}

// Built on each attach to a main window. Each item's activate handler gets a pointer into the
// context's bar vector as data. No key is registered here.
GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : *context().bar) {
        std::string title(submenu.title);
        GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
        GtkWidget* menu = gtk_menu_new();
        // Lets this menu show and route keys of the shared group.
        gtk_menu_set_accel_group(GTK_MENU(menu), context().accelerators);
        for (const auto& item : submenu.items) {
            if (item.role == menu::Role::separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            std::string label(item.title);
            GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
            if (!item.accelerator.empty()) {
                // The key itself belongs to the shared group; the item only shows it.
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(std::string(item.accelerator).c_str(), &key, &mods);
                // A menu item made with a label has a GtkAccelLabel as its child, which is what
                // makes this cast hold.
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))), key, mods);
            }
            // Clicks have no source object, so act falls back to the focused window, then main.
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                                 act(*static_cast<const menu::Item*>(d), nullptr);
                             }),
                             const_cast<menu::Item*>(&item));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

}  // namespace

// Quit and about work without a window, and about uses main when none is given. Every other role
// needs w and does nothing when it is null.
void perform_role(Shell& shell, menu::Role role, Window* w) {
    if (role == menu::Role::quit) {
        shell.quit();
        return;
    }
    if (role == menu::Role::about) {
        show_about(w ? w : shell.window("main"));
        return;
    }
    if (!w) return;
    if (const char* command = editing_command(role)) {
        webkit_web_view_execute_editing_command(w->web_view(), command);
        return;
    }
    switch (role) {
        // Toggles: a fullscreen window leaves fullscreen, and any other window enters it.
        case menu::Role::fullscreen: w->set_fullscreen(!w->is_fullscreen()); break;
        case menu::Role::minimize: w->minimize(); break;
        case menu::Role::maximize: w->toggle_maximize(); break;
        case menu::Role::close_window: w->close(); break;
        default: break;
    }
}

// Null when attach_menu built no bar for this window, as for any window not labelled main.
GtkWidget* builtin_menu_bar(Window& window) {
    return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window.gtk_window()), "kelto-menu-bar"));
}

Status install_menu(Shell& shell, const std::vector<menu::Submenu>& bar, menu::AboutMetadata about,
                    std::function<void(std::string_view id)> on_item) {
    MenuContext& c = context();
    // A second call fails and leaves the first menu in place.
    if (c.accelerators) return fail("the application menu is already installed");
    c.shell = &shell;
    c.bar = &bar;
    c.about = about;
    c.on_item = std::move(on_item);
    c.accelerators = gtk_accel_group_new();
    // F10 would open the menu bar; terminal programs use it.
    g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", "", nullptr);
    for (const auto& submenu : bar) {
        for (const auto& item : submenu.items) {
            if (item.accelerator.empty()) continue;
            guint key = 0;
            GdkModifierType mods{};
            std::string accel(item.accelerator);
            gtk_accelerator_parse(accel.c_str(), &key, &mods);
            // The first unreadable accelerator ends the loop with an error. Items connected before
            // it stay in the group.
            if (key == 0) return fail(fmt::format("the accelerator {} of {} cannot be read", accel, item.title));
            // GTK passes the window the key was pressed in as acceleratable, so the role acts
            // there. Returning TRUE marks the key as handled.
            GClosure* closure = g_cclosure_new(
                G_CALLBACK(+[](GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer d) -> gboolean {
                    act(*static_cast<const menu::Item*>(d), acceleratable);
                    return TRUE;
                }),
                const_cast<menu::Item*>(&item), nullptr);
            gtk_accel_group_connect(c.accelerators, key, mods, GTK_ACCEL_VISIBLE, closure);
        }
    }
    return {};
}

void attach_menu(Shell&, Window& window) {
    MenuContext& c = context();
    // The "kelto-menu" mark limits each window to one addition of the group. Nothing happens
    // before install_menu.
    if (!c.accelerators || g_object_get_data(G_OBJECT(window.gtk_window()), "kelto-menu")) return;
    g_object_set_data(G_OBJECT(window.gtk_window()), "kelto-menu", GINT_TO_POINTER(1));
    gtk_window_add_accel_group(window.gtk_window(), c.accelerators);
    if (window.label() == "main") {
        GtkWidget* bar = build_menu_bar();
        // Packed first in the content box. InstalledBar in page_menu hides it and shows it again
        // through builtin_menu_bar.
        gtk_box_pack_start(window.content_box(), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
        g_object_set_data(G_OBJECT(window.gtk_window()), "kelto-menu-bar", bar);
    }
}

}  // namespace kelto::shell
