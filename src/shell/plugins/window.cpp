// The window plug-in: a window's state, geometry and monitors, and the
// operations pages ask of their windows.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

// The window a window command acts on: `label` when given, else the caller.
Window* target(Shell& shell, PluginCall& c) {
    // A `label` that is not a string is ignored, and the calling window is targeted instead.
    auto it = c.args.find("label");
    if (it != c.args.end() && it->is_string()) {
        Window* w = shell.window(it->get<std::string>());
        // For an unknown label, the error is answered here and null is returned. Callers must then
        // not answer again.
        if (!w) c.responder->err(fmt::format("window not found: {}", it->get<std::string>()));
        return w;
    }
    return &c.caller;
}

using WindowOp = void (*)(Window&);
using WindowGetter = Json (*)(Window&);

}  // namespace

// GTK's integer scale factor, returned as a double. The physical sizes and positions below are
// multiplied by it.
double scale(Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window())); }

namespace {

// outer uses the GdkWindow's frame extents, which include decorations, and answers 0x0 while the
// window is not realized. inner uses gtk_window_get_size.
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
    // e.g. 800x600 at scale 2 answers 1600x1200. The cast to long drops any fraction.
    return Json{{"width", static_cast<long>(width * s)}, {"height", static_cast<long>(height * s)}};
}

// outer is the frame's top-left corner and inner is the client area's origin on the root window.
// Both are 0,0 without a GdkWindow.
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

Json monitor_json(GdkMonitor* m) {
    // A missing monitor answers null.
    if (!m) return nullptr;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // Geometry is in logical pixels and is scaled to physical, e.g. a 1920x1080 monitor at scale 2
    // answers 3840x2160. scaleFactor is that same integer.
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Json out;
    out["name"] = model ? Json(model) : Json(nullptr);
    out["size"] = Json{{"width", r.width * s}, {"height", r.height * s}};
    out["position"] = Json{{"x", r.x * s}, {"y", r.y * s}};
    out["scaleFactor"] = s;
    return out;
}

void window_op(Shell& shell, const char* name, WindowOp op) {
    shell.set_plugin_command(std::string("plugin:window|") + name, [op](Shell& s, PluginCall& c) {
        // A null target has already been answered with an error by target.
        if (Window* w = target(s, c)) {
            op(*w);
            // Ops answer null once the operation has been requested of the window.
            c.responder->ok(nullptr);
        }
    });
}

void window_get(Shell& shell, const char* name, WindowGetter get) {
    shell.set_plugin_command(std::string("plugin:window|") + name, [get](Shell& s, PluginCall& c) {
        if (Window* w = target(s, c)) c.responder->ok(get(*w));
    });
}

}  // namespace

void install_window(Shell& shell) {
    window_op(shell, "show", [](Window& w) { w.show(); });
    window_op(shell, "close", [](Window& w) { w.close(); });
    window_op(shell, "minimize", [](Window& w) { w.minimize(); });
    window_op(shell, "set_focus", [](Window& w) { w.focus(); });
    window_op(shell, "start_dragging", [](Window& w) { w.start_dragging(); });
    window_op(shell, "toggle_maximize", [](Window& w) { w.toggle_maximize(); });
    // Unlike toggle_maximize, this does nothing for a window that is not resizable.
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
    // Maximizable simply follows resizability, and minimizable always answers true.
    window_get(shell, "is_maximizable", [](Window& w) { return Json(bool(gtk_window_get_resizable(w.gtk_window()))); });
    window_get(shell, "is_minimizable", [](Window&) { return Json(true); });
    window_get(shell, "is_closable", [](Window& w) { return Json(bool(gtk_window_get_deletable(w.gtk_window()))); });
    window_get(shell, "is_enabled", [](Window& w) { return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w.gtk_window())))); });
    window_get(shell, "is_always_on_top", [](Window& w) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        // False until the window is realized; after that it reads the ABOVE state bit.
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
    window_get(shell, "theme", [](Window&) {
        gboolean dark = FALSE;
        // Reads GTK's application-wide prefer-dark setting, not anything specific to this window.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return Json(dark ? "dark" : "light");
    });
    window_get(shell, "current_monitor", [](Window& w) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
        return gw ? monitor_json(gdk_display_get_monitor_at_window(d, gw)) : Json(nullptr);
    });
    window_get(shell, "primary_monitor", [](Window& w) {
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // With no primary monitor set, the first monitor stands in. With no monitors at all, the
        // answer is null.
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return monitor_json(m);
    });
    window_get(shell, "available_monitors", [](Window& w) {
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return list;
    });
    window_get(shell, "cursor_position", [](Window& w) {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.gtk_window())));
        int x = 0, y = 0;
        // Pointer position in logical pixels, then scaled. Without a pointer the answer is 0,0.
        // Unlike the size getters, the values are not truncated to integers.
        if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        double s = scale(w);
        return Json{{"x", x * s}, {"y", y * s}};
    });
    command(shell, "plugin:window|monitor_from_point", [](Shell&, PluginCall& c) -> Result<Json> {
        auto x = c.args.find("x");
        auto y = c.args.find("y");
        if (x == c.args.end() || y == c.args.end() || !x->is_number() || !y->is_number())
            return fail("invalid args for command `plugin:window|monitor_from_point`: expected numbers x and y");
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(c.caller.gtk_window()));
        // x and y are read as ints and passed to GDK as given, without dividing by any scale.
        return monitor_json(gdk_display_get_monitor_at_point(d, x->get<int>(), y->get<int>()));
    });
    command(shell, "plugin:window|get_all_windows", [](Shell& s, PluginCall&) -> Result<Json> {
        Json list = Json::array();
        // Answers labels only, unlike the objects that get_all_webviews answers.
        for (Window* w : s.windows()) list.push_back(w->label());
        return list;
    });
}

}  // namespace kelto::shell::plugins
