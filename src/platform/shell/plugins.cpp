// The shell's own commands that the capability grants the pages. Commands a
// later plug-in builds, and those with no meaning here, answer honestly that
// they are not supported.
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/config.h"
#include "platform/log/log.h"
#include "platform/shell/channels.h"
#include "platform/shell/shell.h"

namespace kelto::shell {
namespace {

namespace fs = std::filesystem;

// Looks the key up in the call's arguments and copies the string out. A missing key, or any other
// JSON type, fails with a message naming both the key and the command, and the simple wrapper
// sends that back as the call's error.
Result<std::string> str_arg(const PluginCall& c, const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_string())
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, c.name));
    return it->get<std::string>();
}

// Accepts only an array whose every element is a string. A single number, as in ["a", 1], fails
// the whole argument rather than being skipped, while an empty array yields an empty list.
Result<std::vector<std::string>> list_arg(const PluginCall& c, const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_array())
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a sequence", key, c.name));
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, c.name));
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The window a window command acts on: `label` when given, else the caller.
Window* target(Shell& shell, PluginCall& c) {
    // A `label` that names no window answers the call with an error here and returns null, so
    // window_op and window_get must not respond again. A `label` that is present but not a string
    // is ignored, and the caller's own window is used.
    auto it = c.args.find("label");
    if (it != c.args.end() && it->is_string()) {
        Window* w = shell.window(it->get<std::string>());
        if (!w) c.responder->err(fmt::format("window not found: {}", it->get<std::string>()));
        return w;
    }
    return &c.caller;
}

using WindowOp = void (*)(Window&);
using WindowGetter = Json (*)(Window&);

// GTK's integer scale factor as a double; every size and position below multiplies logical pixels
// by it to report physical pixels.
double scale(Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window())); }

// The outer size comes from the frame extents of the realized GdkWindow, which include the
// decorations, and stays 0x0 before the window is realized. The inner size is GTK's own window
// size. Both are scaled, e.g. an 800x600 window at scale 2 reports 1600x1200.
Json physical_size(Window& w, bool outer) {
    int width = 0, height = 0;
    if (outer) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        if (gw) {
            GdkRectangle r;
            gdk_window_get_frame_extents(gw, &r);
            width = r.width;
            height = r.height;
        }
    } else {
        gtk_window_get_size(w.gtk_window(), &width, &height);
    }
    double s = scale(w);
    return Json{{"width", static_cast<long>(width * s)}, {"height", static_cast<long>(height * s)}};
}

// Both variants read the realized GdkWindow, so an unrealized window reports 0,0. The inner
// variant gives the client area's origin in root coordinates, the outer one the frame's corner.
Json physical_position(Window& w, bool outer) {
    int x = 0, y = 0;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    if (gw) {
        if (outer) {
            GdkRectangle r;
            gdk_window_get_frame_extents(gw, &r);
            x = r.x;
            y = r.y;
        } else {
            gdk_window_get_origin(gw, &x, &y);
        }
    }
    double s = scale(w);
    return Json{{"x", static_cast<long>(x * s)}, {"y", static_cast<long>(y * s)}};
}

// A null monitor becomes JSON null, so callers can return it directly. Geometry is multiplied by
// the monitor's own scale: a 1280x720 monitor at x 1920 with scale 2 reports size 2560x1440 and
// position 3840,0. A monitor with no model name gets a null name.
Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Json out;
    out["name"] = model ? Json(model) : Json(nullptr);
    out["size"] = Json{{"width", r.width * s}, {"height", r.height * s}};
    out["position"] = Json{{"x", r.x * s}, {"y", r.y * s}};
    out["scaleFactor"] = s;
    return out;
}

// Scans the file line by line and returns the value of the first line that begins with `KEY=`. A
// value whose first character is a quote loses its first and last characters, so `KEY="abc"` gives
// abc. An unreadable file or an absent key gives an empty string.
std::string os_release_value(const std::string& key) {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // rfind anchored at position 0 is a prefix test.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// Takes the first non-empty of LC_ALL, LC_MESSAGES and LANG, in that order, and turns it into a
// hyphenated tag: de_DE.UTF-8 is cut at the dot to de_DE and becomes de-DE. C and POSIX map to
// en-US, and with none of the three set the answer is null.
Json locale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX") return "en-US";
        std::replace(s.begin(), s.end(), '_', '-');
        return s;
    }
    return nullptr;
}

// Registers `plugin:window|<name>`. When target fails it has already answered, so only a resolved
// window runs the action and gets a null success answer.
void window_op(Shell& shell, const char* name, WindowOp op) {
    shell.set_plugin_command(std::string("plugin:window|") + name, [op](Shell& s, PluginCall& c) {
        if (Window* w = target(s, c)) {
            op(*w);
            c.responder->ok(nullptr);
        }
    });
}

// Same registration as window_op, but answers with whatever the getter returns for the resolved
// window.
void window_get(Shell& shell, const char* name, WindowGetter get) {
    shell.set_plugin_command(std::string("plugin:window|") + name, [get](Shell& s, PluginCall& c) {
        if (Window* w = target(s, c)) c.responder->ok(get(*w));
    });
}

// Each call gets exactly one answer, the body's value on success or its error text, both passed
// through the responder's answer.
void simple(Shell& shell, std::string name, std::function<Result<Json>(Shell&, PluginCall&)> body) {
    shell.set_plugin_command(std::move(name), [body = std::move(body)](Shell& s, PluginCall& c) {
        c.responder->answer(body(s, c));
    });
}

void install_event(Shell& shell) {
    // The handler id must be an unsigned number that fits in 32 bits. Listeners live on the
    // calling page's PageLink, so a new document starts with none; listening again with an id
    // already in use replaces that id's event name.
    simple(shell, "plugin:event|listen", [](Shell&, PluginCall& c) -> Result<Json> {
        auto event = str_arg(c, "event");
        if (!event) return std::move(event).take_error();
        auto h = c.args.find("handler");
        if (h == c.args.end() || !h->is_number_unsigned() || h->get<std::uint64_t>() > UINT32_MAX)
            return fail("invalid args `handler` for command `plugin:event|listen`: expected u32");
        auto id = static_cast<std::uint32_t>(h->get<std::uint64_t>());
        c.page->listeners[id] = *event;
        return Json(id);
    });
    simple(shell, "plugin:event|unlisten", [](Shell&, PluginCall& c) -> Result<Json> {
        // An id with no registered listener is not an error; erase simply removes nothing.
        auto h = c.args.find("eventId");
        if (h == c.args.end() || !h->is_number_unsigned())
            return fail("invalid args `eventId` for command `plugin:event|unlisten`: expected u32");
        c.page->listeners.erase(static_cast<std::uint32_t>(h->get<std::uint64_t>()));
        return Json(nullptr);
    });
    simple(shell, "plugin:event|emit", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto event = str_arg(c, "event");
        if (!event) return std::move(event).take_error();
        // Re-serialises the argument so the value moves from the call's SortedJson into the Json
        // type emit_all takes; an absent payload is sent as null.
        auto p = c.args.find("payload");
        s.emit_all(*event, p == c.args.end() ? Json(nullptr) : Json::parse(p->dump()));
        return Json(nullptr);
    });
    simple(shell, "plugin:event|emit_to", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto event = str_arg(c, "event");
        if (!event) return std::move(event).take_error();
        // The target may be a plain label string or an object with a string `label`. Any other
        // shape, or no target at all, broadcasts to every window like emit.
        auto t = c.args.find("target");
        std::optional<std::string> label;
        if (t != c.args.end() && t->is_string()) label = t->get<std::string>();
        if (t != c.args.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string())
            label = (*t)["label"].get<std::string>();
        auto p = c.args.find("payload");
        Json payload = p == c.args.end() ? Json(nullptr) : Json::parse(p->dump());
        if (label) s.emit_to(*label, *event, payload);
        else s.emit_all(*event, payload);
        return Json(nullptr);
    });
}

void install_window(Shell& shell) {
    window_op(shell, "show", [](Window& w) { w.show(); });
    window_op(shell, "close", [](Window& w) { w.close(); });
    window_op(shell, "minimize", [](Window& w) { w.minimize(); });
    window_op(shell, "set_focus", [](Window& w) { w.focus(); });
    window_op(shell, "start_dragging", [](Window& w) { w.start_dragging(); });
    window_op(shell, "toggle_maximize", [](Window& w) { w.toggle_maximize(); });
    // Unlike toggle_maximize, this variant leaves a window that is not resizable unchanged.
    window_op(shell, "internal_toggle_maximize", [](Window& w) {
        if (gtk_window_get_resizable(w.gtk_window())) w.toggle_maximize();
    });
    window_get(shell, "is_visible", [](Window& w) { return Json(w.is_visible()); });
    window_get(shell, "is_maximized", [](Window& w) { return Json(w.is_maximized()); });
    window_get(shell, "is_minimized", [](Window& w) { return Json(w.is_minimized()); });
    window_get(shell, "is_fullscreen", [](Window& w) { return Json(w.is_fullscreen()); });
    window_get(shell, "is_focused", [](Window& w) { return Json(w.is_focused()); });
    window_get(shell, "is_decorated", [](Window& w) { return Json(bool(gtk_window_get_decorated(w.gtk_window()))); });
    window_get(shell, "is_resizable", [](Window& w) { return Json(bool(gtk_window_get_resizable(w.gtk_window()))); });
    // Maximizing is tied to resizability here, so is_resizable and is_maximizable answer the same,
    // while minimizing is always reported as possible.
    window_get(shell, "is_maximizable", [](Window& w) { return Json(bool(gtk_window_get_resizable(w.gtk_window()))); });
    window_get(shell, "is_minimizable", [](Window&) { return Json(true); });
    window_get(shell, "is_closable", [](Window& w) { return Json(bool(gtk_window_get_deletable(w.gtk_window()))); });
    window_get(shell, "is_enabled", [](Window& w) { return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w.gtk_window())))); });
    // Reads the GDK state of the realized window; before realization the answer is false.
    window_get(shell, "is_always_on_top", [](Window& w) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        return Json(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE));
    });
    window_get(shell, "title", [](Window& w) {
        const char* t = gtk_window_get_title(w.gtk_window());
        return Json(t ? t : "");
    });
    window_get(shell, "inner_size", [](Window& w) { return physical_size(w, false); });
    window_get(shell, "outer_size", [](Window& w) { return physical_size(w, true); });
    window_get(shell, "inner_position", [](Window& w) { return physical_position(w, false); });
    window_get(shell, "outer_position", [](Window& w) { return physical_position(w, true); });
    window_get(shell, "scale_factor", [](Window& w) { return Json(scale(w)); });
    // The answer comes from the default GTK settings' dark-theme preference, not from the window,
    // so every window reports the same theme.
    window_get(shell, "theme", [](Window&) {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return Json(dark ? "dark" : "light");
    });
    // Answers null when the window is not yet realized, since GDK needs its GdkWindow to find the
    // monitor.
    window_get(shell, "current_monitor", [](Window& w) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
        return gw ? monitor_json(gdk_display_get_monitor_at_window(d, gw)) : Json(nullptr);
    });
    window_get(shell, "primary_monitor", [](Window& w) {
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
        // Without a designated primary monitor the first one stands in; a display with no monitors
        // answers null through monitor_json.
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return monitor_json(m);
    });
    window_get(shell, "available_monitors", [](Window& w) {
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return list;
    });
    // The pointer position is scaled like the window values but left as a floating-point number
    // rather than truncated; without a seat or pointer it is 0,0.
    window_get(shell, "cursor_position", [](Window& w) {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.gtk_window())));
        int x = 0, y = 0;
        if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        double s = scale(w);
        return Json{{"x", x * s}, {"y", y * s}};
    });
    // Both coordinates must be numbers and are converted to int before the lookup. The display is
    // always the caller's, and any `label` argument is ignored.
    simple(shell, "plugin:window|monitor_from_point", [](Shell&, PluginCall& c) -> Result<Json> {
        auto x = c.args.find("x");
        auto y = c.args.find("y");
        if (x == c.args.end() || y == c.args.end() || !x->is_number() || !y->is_number())
            return fail("invalid args for command `plugin:window|monitor_from_point`: expected numbers x and y");
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(c.caller.gtk_window()));
        return monitor_json(gdk_display_get_monitor_at_point(d, x->get<int>(), y->get<int>()));
    });
    // Answers the labels of all windows the shell currently holds.
    simple(shell, "plugin:window|get_all_windows", [](Shell& s, PluginCall&) -> Result<Json> {
        Json list = Json::array();
        for (Window* w : s.windows()) list.push_back(w->label());
        return list;
    });
}

void install_webview(Shell& shell) {
    // Each window hosts exactly one web view, so the web view's label is reported as its window's
    // label as well.
    simple(shell, "plugin:webview|get_all_webviews", [](Shell& s, PluginCall&) -> Result<Json> {
        Json list = Json::array();
        for (Window* w : s.windows()) list.push_back(Json{{"windowLabel", w->label()}, {"label", w->label()}});
        return list;
    });
    // Size and position come from the GTK allocation of the caller's own web view, scaled like the
    // window values; a `label` argument is not consulted.
    simple(shell, "plugin:webview|webview_size", [](Shell&, PluginCall& c) -> Result<Json> {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(c.caller.web_view()), &a);
        double s = scale(c.caller);
        return Json{{"width", static_cast<long>(a.width * s)}, {"height", static_cast<long>(a.height * s)}};
    });
    simple(shell, "plugin:webview|webview_position", [](Shell&, PluginCall& c) -> Result<Json> {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(c.caller.web_view()), &a);
        double s = scale(c.caller);
        return Json{{"x", static_cast<long>(a.x * s)}, {"y", static_cast<long>(a.y * s)}};
    });
#ifndef NDEBUG
    // Exists only in debug builds, the only ones where the Window constructor enables developer
    // extras. An inspector that is attached or has its own view is closed, and otherwise it is
    // shown.
    simple(shell, "plugin:webview|internal_toggle_devtools", [](Shell&, PluginCall& c) -> Result<Json> {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.caller.web_view());
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return Json(nullptr);
    });
#endif
}

void install_app_os_log(Shell& shell) {
    simple(shell, "plugin:app|name", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().product_name); });
    simple(shell, "plugin:app|version", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().version); });
    simple(shell, "plugin:app|identifier", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().identifier); });
    // Reports the WebKitGTK version of the running library, read at call time.
    simple(shell, "plugin:app|shell_version", [](Shell&, PluginCall&) -> Result<Json> {
        return Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                webkit_get_micro_version()));
    });
    simple(shell, "plugin:app|supports_multiple_windows", [](Shell&, PluginCall&) -> Result<Json> { return Json(true); });

    // The machine field of uname, e.g. x86_64; if uname fails the answer is "unknown".
    simple(shell, "plugin:os|arch", [](Shell&, PluginCall&) -> Result<Json> {
        struct utsname u;
        return Json(uname(&u) == 0 ? std::string(u.machine) : std::string("unknown"));
    });
    simple(shell, "plugin:os|exe_extension", [](Shell&, PluginCall&) -> Result<Json> { return Json(""); });
    simple(shell, "plugin:os|family", [](Shell&, PluginCall&) -> Result<Json> { return Json("unix"); });
    simple(shell, "plugin:os|os_type", [](Shell&, PluginCall&) -> Result<Json> { return Json("linux"); });
    simple(shell, "plugin:os|platform", [](Shell&, PluginCall&) -> Result<Json> { return Json("linux"); });
    simple(shell, "plugin:os|locale", [](Shell&, PluginCall&) -> Result<Json> { return locale(); });
    // Prefers VERSION_ID from /etc/os-release and falls back to the kernel release from uname; if
    // both fail the answer is an empty string.
    simple(shell, "plugin:os|version", [](Shell&, PluginCall&) -> Result<Json> {
        std::string v = os_release_value("VERSION_ID");
        if (v.empty()) {
            struct utsname u;
            if (uname(&u) == 0) v = u.release;
        }
        return Json(v);
    });

    simple(shell, "plugin:log|log", [](Shell&, PluginCall& c) -> Result<Json> {
        auto message = str_arg(c, "message");
        if (!message) return std::move(message).take_error();
        // Level defaults to 3 (info). Levels below 3 reach none of the branches, so trace and
        // debug messages are answered with success but not logged. The target is `webview`, or
        // e.g. `webview:main.js:10` when a location string is given.
        int level = 3;
        if (auto l = c.args.find("level"); l != c.args.end() && l->is_number_integer()) level = l->get<int>();
        std::string target = "webview";
        if (auto loc = c.args.find("location"); loc != c.args.end() && loc->is_string())
            target += ":" + loc->get<std::string>();
        // 1 trace, 2 debug, 3 info, 4 warn, 5 error.
        if (level >= 5) log::error(target, "{}", *message);
        else if (level == 4) log::warn(target, "{}", *message);
        else if (level == 3) log::info(target, "{}", *message);
        return Json(nullptr);
    });
}

// Wraps a path's native string form as a successful answer.
Result<Json> path_text(const fs::path& p) { return Json(p.string()); }

void install_path(Shell& shell) {
    simple(shell, "plugin:path|basename", [](Shell&, PluginCall& c) -> Result<Json> {
        auto path = str_arg(c, "path");
        if (!path) return std::move(path).take_error();
        // A trailing slash leaves the normalized filename empty, so the name falls back to the
        // parent's: /a/b/ gives b. Input such as / or . yields no name and fails.
        std::string base = fs::path(*path).lexically_normal().filename().string();
        if (base.empty() || base == ".") base = fs::path(*path).parent_path().filename().string();
        if (base.empty()) return fail("Couldn't get the basename");
        // The suffix is removed only when the name ends with it and is strictly longer: a.txt with
        // .txt gives a, but .txt with .txt stays .txt.
        if (auto e = c.args.find("ext"); e != c.args.end() && e->is_string()) {
            std::string ext = e->get<std::string>();
            if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
                base.resize(base.size() - ext.size());
        }
        return Json(base);
    });
    simple(shell, "plugin:path|dirname", [](Shell&, PluginCall& c) -> Result<Json> {
        auto path = str_arg(c, "path");
        if (!path) return std::move(path).take_error();
        // A trailing slash is dropped first, so /a/b/ gives /a and /a gives /. A path with no
        // parent, such as file or /, fails instead of answering.
        fs::path p(*path);
        if (p.has_filename() == false) p = p.parent_path();
        if (!p.has_parent_path() || p.parent_path() == p) return fail("Couldn't get the parent directory");
        return path_text(p.parent_path());
    });
    simple(shell, "plugin:path|extname", [](Shell&, PluginCall& c) -> Result<Json> {
        auto path = str_arg(c, "path");
        if (!path) return std::move(path).take_error();
        // extension() keeps the leading dot, which is removed here. A bare dot, no extension at
        // all, or a leading-dot name such as .bashrc (which the standard gives no extension)
        // fails.
        std::string ext = fs::path(*path).extension().string();
        if (ext.size() < 2) return fail("Couldn't get the extension of the file");
        return Json(ext.substr(1));
    });
    simple(shell, "plugin:path|is_absolute", [](Shell&, PluginCall& c) -> Result<Json> {
        auto path = str_arg(c, "path");
        if (!path) return std::move(path).take_error();
        return Json(fs::path(*path).is_absolute());
    });
    simple(shell, "plugin:path|normalize", [](Shell&, PluginCall& c) -> Result<Json> {
        auto path = str_arg(c, "path");
        if (!path) return std::move(path).take_error();
        // An empty path normalizes to . rather than an empty string; otherwise a/./b/../c becomes
        // a/c.
        if (path->empty()) return Json(".");
        return path_text(fs::path(*path).lexically_normal());
    });
    simple(shell, "plugin:path|join", [](Shell&, PluginCall& c) -> Result<Json> {
        auto paths = list_arg(c, "paths");
        if (!paths) return std::move(paths).take_error();
        // Appending with /= means an absolute element discards everything before it: [a, /b, c]
        // gives /b/c. An empty list gives an empty string.
        fs::path out;
        for (const auto& p : *paths) out /= p;
        return path_text(out.lexically_normal());
    });
    simple(shell, "plugin:path|resolve", [](Shell&, PluginCall& c) -> Result<Json> {
        auto paths = list_arg(c, "paths");
        if (!paths) return std::move(paths).take_error();
        // Starts from the current directory, so relative elements resolve against it. If that
        // directory cannot be read, the error is dropped and the path starts empty, giving a
        // relative result.
        std::error_code ec;
        fs::path out = fs::current_path(ec);
        for (const auto& p : *paths) out /= p;
        return path_text(out.lexically_normal());
    });
}

}  // namespace

void install_plugin_commands(Shell& shell) {
    // Every allowed command first gets a handler that answers "not supported", and the installers
    // below then replace the ones this shell implements, because set_plugin_command overwrites by
    // name. Reversing the order would hide every real handler. Commands installed below but absent
    // from the allowed list stay unreachable, since route refuses them.
    for (std::string_view name : config::allowed_plugin_commands()) {
        shell.set_plugin_command(std::string(name), [](Shell&, PluginCall& c) {
            c.responder->err(fmt::format("{} is not supported on this platform", c.name));
        });
    }
    install_event(shell);
    install_window(shell);
    install_webview(shell);
    install_app_os_log(shell);
    install_path(shell);
}

}  // namespace kelto::shell
