// The tray plug-in: status icons through the StatusNotifierItem interface
// (libayatana-appindicator), with a page's image as the icon and a page's
// menu. Refused where no status-notifier host would show them.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "shell/channels.h"
#include "shell/page_menu.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

// Well-known bus name of the StatusNotifierItem watcher. It is also used as the interface name
// when reading the host property.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Whether a watcher runs on the session bus with a host registered to it.
Status host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // When the session bus cannot be reached, GLib's message is copied into the failure and the
    // GError is freed.
    if (!bus) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format("no tray icon: there is no session bus to reach a status-notifier host ({})", text));
    }
    bool watcher = false, host = false;
    // Asks the bus daemon whether any connection owns the watcher name. A failed call, or one that
    // passes the 2000 ms timeout, leaves watcher false.
    if (GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        watcher = owned;
        g_variant_unref(r);
    }
    if (watcher) {
        // Runs only with a watcher. It reads IsStatusNotifierHostRegistered through the Properties
        // interface. The value arrives wrapped in a variant, and anything other than a true
        // boolean counts as no host.
        if (GVariant* r = g_dbus_connection_call_sync(
                bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)) {
            GVariant* v = nullptr;
            g_variant_get(r, "(v)", &v);
            host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
            g_variant_unref(v);
            g_variant_unref(r);
        }
    }
    // The bus reference from g_bus_get_sync is released before any result is returned.
    g_object_unref(bus);
    // The two refusals are told apart: no watcher at all, or a watcher with no host registered.
    if (!watcher)
        return fail("no tray icon: no status-notifier host runs on this desktop (nothing owns org.kde.StatusNotifierWatcher)");
    if (!host) return fail("no tray icon: the desktop's status-notifier watcher has no host that shows icons");
    return {};
}

// Per-process icon folder under the user runtime dir, e.g. <runtime dir>/kelto-tray-4242 for pid
// 4242.
std::string default_icon_dir() {
    return fmt::format("{}/kelto-tray-{}", g_get_user_runtime_dir(), static_cast<long>(::getpid()));
}

// One status icon held in a page's resources. It refills a GTK menu from its MenuNode on rebuild
// and writes its image to a PNG file that the indicator names.
class Tray : public Resource, public MenuView {
public:
    // The icon folder starts as the per-process default. An empty id means the tray has no id of
    // its own.
    Tray(Shell& shell, std::string id, std::uint32_t serial) : shell_(shell), id_(std::move(id)), dir_(default_icon_dir()) {
        // The item's D-Bus path is made of this name, so it is unique in the process.
        std::string name = fmt::format("kelto_tray_{}_{}", static_cast<long>(::getpid()), serial);
        // Starts with a generic themed icon until set_icon provides an image.
        indicator_ = app_indicator_new(name.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, shell.context().product_name.c_str());
    }
    // The current icon file is deleted before the indicator is released; the folder itself is left
    // in place.
    ~Tray() override {
        remove_icon_file();
        g_object_unref(indicator_);
    }

    const std::string& id() const { return id_; }
    // The menu is kept so that rebuild, called here and by show, can refill it later.
    void set_menu(std::shared_ptr<MenuNode> menu) {
        menu_ = std::move(menu);
        rebuild();
    }
    void set_title(const std::string& title) {
        // An empty title falls back to the product name, as in the constructor.
        app_indicator_set_title(indicator_, title.empty() ? shell_.context().product_name.c_str() : title.c_str());
    }
    // The item has no tooltip of its own here: the text is the icon's
    // description, which hosts show over the icon.
    void set_tooltip(std::string tooltip) {
        tooltip_ = std::move(tooltip);
        // The tooltip is passed along with the icon, so a change re-applies the icon. With an
        // image set, that writes a fresh file.
        apply_icon();
    }
    Status set_icon(std::shared_ptr<Image> icon) {
        icon_ = std::move(icon);
        return apply_icon();
    }
    Status set_dir(std::string dir) {
        // An empty dir selects the per-process default. The icon is written into the new folder at
        // once.
        dir_ = dir.empty() ? default_icon_dir() : std::move(dir);
        return apply_icon();
    }
    void set_visible(bool on) {
        // Passive status asks hosts to hide the item without removing it, so it can be made active
        // again.
        app_indicator_set_status(indicator_, on ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
    // plugin:tray|new calls this once, after all options are applied.
    void show() {
        rebuild();
        set_visible(true);
    }

    void rebuild() override {
        // A fresh GtkMenu on every rebuild. ref_sink takes the floating reference, and that local
        // reference is dropped after app_indicator_set_menu. A tray with no menu gets an empty
        // one.
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        if (menu_) fill_menu(shell_, GTK_MENU_SHELL(menu), *menu_, nullptr, "");
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        g_object_unref(menu);
    }

private:
    // Hosts read the icon as a file by name from a folder of ours; a new
    // name for each change, since hosts keep icons by name.
    Status apply_icon() {
        // Without an image, the old file is removed and the generic themed icon comes back,
        // keeping the tooltip.
        if (!icon_) {
            remove_icon_file();
            app_indicator_set_icon_full(indicator_, "application-x-executable", tooltip_.c_str());
            return {};
        }
        // An already existing folder is accepted. A new folder is made with owner-only
        // permissions.
        if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(fmt::format("cannot make the tray icon folder {}: {}", dir_, g_strerror(errno)));
        // The indicator id plus a per-tray counter, e.g. kelto_tray_4242_1-3 for the third write
        // of tray serial 1 in pid 4242.
        std::string name = fmt::format("{}-{}", app_indicator_get_id(indicator_), ++serial_);
        std::string file = dir_ + "/" + name + ".png";
        // The image is rendered at 256 px and saved as PNG. The pixbuf reference is dropped
        // whether or not the save worked.
        GdkPixbuf* pixbuf = icon_->pixbuf(256);
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string text = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return fail(fmt::format("cannot write the tray icon {}: {}", file, text));
        }
        // The old file is removed only after the new one is written, so a failed write leaves the
        // previous icon showing.
        remove_icon_file();
        icon_file_ = file;
        // The theme path points hosts at this folder, and the icon is then named without its .png
        // suffix.
        app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
        app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_.c_str());
        return {};
    }
    void remove_icon_file() {
        if (!icon_file_.empty()) std::remove(icon_file_.c_str());
        icon_file_.clear();
    }

    Shell& shell_;
    std::string id_;
    AppIndicator* indicator_ = nullptr;
    std::shared_ptr<MenuNode> menu_;
    std::shared_ptr<Image> icon_;
    std::string tooltip_;
    std::string dir_;
    // Path of the file the indicator currently shows; empty when none is shown.
    std::string icon_file_;
    // Counts icon writes for this tray and is used only in file names.
    unsigned serial_ = 0;
};

// Process-wide counter for indicator names, starting at 1. Only plugin:tray|new advances it.
std::uint32_t next_serial = 1;

// Looks up `rid` among the calling page's resources and fails when it is missing or is not a tray.
Result<std::shared_ptr<Tray>> tray_arg(PluginCall& c) {
    auto rid = u32_arg(c, "rid");
    if (!rid) return std::move(rid).take_error();
    return c.page->resources.get<Tray>(*rid, "a tray icon");
}

// A resource id, or null or absent for none.
Result<std::uint32_t> optional_rid(const PluginCall& c, const SortedJson& from, const char* key) {
    auto it = from.find(key);
    // 0 stands for none, because real ids are required to be nonzero below.
    if (it == from.end() || it->is_null()) return 0u;
    // Rejects negatives, fractions, 0 and anything above UINT32_MAX, such as 4294967296.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX || it->get<std::uint64_t>() == 0)
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a resource id", key, c.name));
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

Result<std::string> optional_text(const PluginCall& c, const SortedJson& from, const char* key) {
    auto it = from.find(key);
    // Absent and null both give the empty string, which callers read as unset.
    if (it == from.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, c.name));
    return it->get<std::string>();
}

Status apply_icon(PluginCall& c, Tray& tray, const SortedJson& from, const char* key) {
    auto rid = optional_rid(c, from, key);
    if (!rid) return fail(rid.error());
    // With no icon id, the image is cleared back to the generic icon.
    if (*rid == 0) return tray.set_icon(nullptr);
    auto image = c.page->resources.get<Image>(*rid, "an image");
    if (!image) return fail(image.error());
    return tray.set_icon(*image);
}

Status apply_menu(PluginCall& c, Tray& tray, const SortedJson& from) {
    auto rid = optional_rid(c, from, "menu");
    if (!rid) return fail(rid.error());
    if (*rid == 0) {
        tray.set_menu(nullptr);
        return {};
    }
    auto menu = c.page->resources.get<MenuNode>(*rid, "a menu");
    if (!menu) return fail(menu.error());
    // A plain menu item is refused; only a container can be the tray's menu.
    if (!(*menu)->is_container()) return fail(fmt::format("resource {} is not a menu", *rid));
    tray.set_menu(*menu);
    return {};
}

Status apply_dir(PluginCall& c, Tray& tray, const SortedJson& from, const char* key) {
    auto dir = optional_text(c, from, key);
    if (!dir) return fail(dir.error());
    // An empty string is allowed and selects the default folder.
    if (!dir->empty() && (*dir)[0] != '/') return fail(fmt::format("the tray icon folder must be absolute: {}", *dir));
    return tray.set_dir(*dir);
}

// A tray command on the tray `rid` that answers null.
void tray_command(Shell& shell, const char* name, Status (*body)(PluginCall&, Tray&)) {
    // Each such command resolves the tray first, then turns body's status into a null answer or an
    // error.
    command(shell, std::string("plugin:tray|") + name, [body](Shell&, PluginCall& c) -> Result<Json> {
        auto tray = tray_arg(c);
        if (!tray) return std::move(tray).take_error();
        return done(body(c, **tray));
    });
}

}  // namespace

void install_tray(Shell& shell) {
    command(shell, "plugin:tray|new", [](Shell& s, PluginCall& c) -> Result<Json> {
        // A non-object `options` is treated as empty rather than refused.
        SortedJson options = c.args.contains("options") && c.args["options"].is_object() ? c.args["options"] : SortedJson::object();
        auto id = optional_text(c, options, "id");
        if (!id) return std::move(id).take_error();
        // Ids must be unique among the calling page's trays; an empty id never conflicts.
        for (const auto& t : c.page->resources.all<Tray>())
            if (!id->empty() && t->id() == *id) return fail(fmt::format("a tray icon with the id `{}` already exists", *id));
        // Checked before the Tray is made, so no indicator is created where no host would show it.
        if (auto present = host_present(); !present) return fail(present.error());
        auto tray = std::make_shared<Tray>(s, *id, next_serial++);
        auto title = optional_text(c, options, "title");
        if (!title) return std::move(title).take_error();
        auto tooltip = optional_text(c, options, "tooltip");
        if (!tooltip) return std::move(tooltip).take_error();
        // The title and tooltip are set first. At this point set_tooltip writes no file, since no
        // image is set yet.
        tray->set_title(*title);
        tray->set_tooltip(*tooltip);
        // The folder is applied before the icon so the icon file lands in the chosen folder. Any
        // failure returns before the tray is added to resources, and the tray is then dropped
        // together with its indicator.
        if (auto s1 = apply_dir(c, *tray, options, "tempDirPath"); !s1) return fail(s1.error());
        if (auto s2 = apply_icon(c, *tray, options, "icon"); !s2) return fail(s2.error());
        if (auto s3 = apply_menu(c, *tray, options); !s3) return fail(s3.error());
        // Shown before it joins the page's resources.
        tray->show();
        std::uint32_t rid = c.page->resources.add(tray);
        // Answers [rid, id], with the rid as text when no id was given, e.g. [7, "7"].
        return Json::array({rid, tray->id().empty() ? std::to_string(rid) : tray->id()});
    });
    command(shell, "plugin:tray|get_by_id", [](Shell&, PluginCall& c) -> Result<Json> {
        auto id = string_arg(c, "id");
        if (!id) return std::move(id).take_error();
        for (const auto& t : c.page->resources.all<Tray>())
            if (t->id() == *id || (t->id().empty() && std::to_string(t->rid()) == *id)) return Json(t->rid());
        return Json(nullptr);
    });
    command(shell, "plugin:tray|remove_by_id", [](Shell&, PluginCall& c) -> Result<Json> {
        auto id = string_arg(c, "id");
        if (!id) return std::move(id).take_error();
        for (const auto& t : c.page->resources.all<Tray>())
            if (t->id() == *id || (t->id().empty() && std::to_string(t->rid()) == *id)) c.page->resources.close(t->rid());
        return Json(nullptr);
    });
    tray_command(shell, "set_icon", [](PluginCall& c, Tray& t) { return apply_icon(c, t, c.args, "icon"); });
    // Template images are a macOS notion: the flag is taken and has no effect.
    tray_command(shell, "set_icon_with_as_template", [](PluginCall& c, Tray& t) { return apply_icon(c, t, c.args, "icon"); });
    // Accepts the call and changes nothing.
    tray_command(shell, "set_icon_as_template", [](PluginCall&, Tray&) { return Status{}; });
    tray_command(shell, "set_menu", [](PluginCall& c, Tray& t) { return apply_menu(c, t, c.args); });
    tray_command(shell, "set_title", [](PluginCall& c, Tray& t) -> Status {
        auto title = optional_text(c, c.args, "title");
        if (!title) return fail(title.error());
        t.set_title(*title);
        return {};
    });
    tray_command(shell, "set_tooltip", [](PluginCall& c, Tray& t) -> Status {
        auto tooltip = optional_text(c, c.args, "tooltip");
        if (!tooltip) return fail(tooltip.error());
        t.set_tooltip(*tooltip);
        return {};
    });
    tray_command(shell, "set_visible", [](PluginCall& c, Tray& t) -> Status {
        auto it = c.args.find("visible");
        // Unlike the other setters, `visible` is required and must be a boolean.
        if (it == c.args.end() || !it->is_boolean())
            return fail("invalid args `visible` for command `plugin:tray|set_visible`: expected a boolean");
        t.set_visible(it->get<bool>());
        return {};
    });
    tray_command(shell, "set_temp_dir_path", [](PluginCall& c, Tray& t) { return apply_dir(c, t, c.args, "path"); });
    // The host decides what a click does: ayatana's items are menus, which
    // hosts open on a left click. The choice is taken and has no effect.
    tray_command(shell, "set_show_menu_on_left_click", [](PluginCall&, Tray&) { return Status{}; });
}

}  // namespace kelto::shell::plugins
