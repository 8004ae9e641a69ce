/*
 * Follows the geometry of GTK windows into a window_state::Store, with one followed_ entry per
 * label. adopt records the window's built default size and decoration, applies the saved kept
 * attributes through restore, then connects signals: configure and state events each queue at most
 * one idle per window, and that idle calls observe to read the size, position, maximize,
 * fullscreen and decoration of a mapped, non-minimized window. delete-event observes once more;
 * destroy calls closed, which cancels the idle and writes the entry to the store only if it was
 * ever observed. save_all reads the windows still live and writes every observed entry with the
 * given flags.
 */
#include "shell/window_state_gtk.h"

#include <gtk/gtk.h>

#include <vector>

#include "platform/log/log.h"

namespace kelto::shell {
namespace {

constexpr const char* kTarget = "kelto_lib::window_state";

// Monitor rectangles in GDK's order; empty when there is no default display.
std::vector<window_state::Rect> monitors() {
    std::vector<window_state::Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
}

struct SignalData {
    WindowStateKeeper* keeper;
    std::string label;
};

}  // namespace

void WindowStateKeeper::restore(Window& window, std::uint32_t flags) {
    auto saved = store_.get(window.label());
    // A window with no saved entry keeps its built geometry, and its followed entry is not merged
    // below.
    if (!saved) return;
    auto screens = monitors();
    window_state::RestorePlan plan = window_state::plan_restore(*saved, flags, screens);
    GtkWindow* gtk = window.gtk_window();
    if (plan.decorated) gtk_window_set_decorated(gtk, *plan.decorated);
    if (plan.size) {
        // A mapped window is resized at once; a hidden one gets a new default size, which applies
        // when it is first mapped.
        if (gtk_widget_get_mapped(GTK_WIDGET(gtk))) gtk_window_resize(gtk, plan.size->first, plan.size->second);
        else gtk_window_set_default_size(gtk, plan.size->first, plan.size->second);
    }
    if (plan.position) {
        // The position policy is reset first so that a centring policy does not override the saved
        // coordinates.
        gtk_window_set_position(gtk, GTK_WIN_POS_NONE);
        gtk_window_move(gtk, plan.position->first, plan.position->second);
    } else if (plan.center) {
        log::info(kTarget, "the saved position of window {} is on no monitor; centring it", window.label());
        if (gtk_widget_get_mapped(GTK_WIDGET(gtk))) {
            // A window on screen is centred by hand on the first monitor.
            if (!screens.empty()) {
                int w = 0, h = 0;
                gtk_window_get_size(gtk, &w, &h);
                // Centres on the first monitor: a 1920-wide monitor at x 0 and an 800-wide window
                // give x = 0 + (1920 - 800) / 2 = 560.
                gtk_window_move(gtk, screens[0].x + (screens[0].width - w) / 2,
                                screens[0].y + (screens[0].height - h) / 2);
            }
        }
        // A hidden one keeps the centring policy it was built with.
    }
    if (plan.maximized) {
        if (*plan.maximized) gtk_window_maximize(gtk);
        else gtk_window_unmaximize(gtk);
    }
    if (plan.fullscreen) {
        if (*plan.fullscreen) gtk_window_fullscreen(gtk);
        else gtk_window_unfullscreen(gtk);
    }
    // The followed state takes the saved values of the kept attributes, so a later write starts
    // from them rather than only from what was built.
    auto& f = followed_[window.label()];
    f.state = window_state::merge(f.state, *saved, flags & window_state::kKept);
}

void WindowStateKeeper::adopt(Window& window) {
    const std::string label = window.label();
    GtkWindow* gtk = window.gtk_window();
    Followed fresh;
    int w = 0, h = 0;
    // The default size is read because the window may not be mapped yet.
    gtk_window_get_default_size(gtk, &w, &h);
    fresh.state.width = w;
    fresh.state.height = h;
    fresh.state.decorated = gtk_window_get_decorated(gtk);
    fresh.live = gtk;
    // Replaces any earlier entry for this label, so observed starts false and nothing is written
    // until the window is actually read.
    followed_[label] = fresh;
    restore(window, window_state::kKept);

    // Each connection below gets its own SignalData, which closure_free deletes when that
    // handler's closure is released.
    auto* data = new SignalData{this, label};
    auto closure_free = +[](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); };
    // Geometry is read once the burst of events of one change has been
    // handled, so a maximize is known before its new size is looked at.
    auto later = +[](GtkWidget* widget, GdkEvent*, gpointer d) -> gboolean {
        auto* sd = static_cast<SignalData*>(d);
        auto& f = sd->keeper->followed_[sd->label];
        // Only one idle is queued per window; further events of the same burst find pending_idle
        // set and add nothing.
        if (f.pending_idle == 0) {
            struct Idle {
                WindowStateKeeper* keeper;
                std::string label;
                GtkWidget* widget;
            };
            auto* idle = new Idle{sd->keeper, sd->label, widget};
            // The weak pointer sets widget to null if the window is destroyed first, so the idle
            // then skips observe.
            g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&idle->widget));
            f.pending_idle = g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                +[](gpointer p) -> gboolean {
                    auto* i = static_cast<Idle*>(p);
                    auto it = i->keeper->followed_.find(i->label);
                    // Cleared before observe so that the next event can queue a new idle.
                    if (it != i->keeper->followed_.end()) it->second.pending_idle = 0;
                    if (i->widget) i->keeper->observe(GTK_WINDOW(i->widget), i->label);
                    return G_SOURCE_REMOVE;
                },
                idle,
                +[](gpointer p) {
                    auto* i = static_cast<Idle*>(p);
                    if (i->widget)
                        g_object_remove_weak_pointer(G_OBJECT(i->widget), reinterpret_cast<gpointer*>(&i->widget));
                    delete i;
                });
        }
        return FALSE;
    };
    g_signal_connect_data(gtk, "configure-event", G_CALLBACK(later), data, closure_free, G_CONNECT_DEFAULT);
    g_signal_connect_data(gtk, "window-state-event", G_CALLBACK(later), new SignalData{this, label},
                          closure_free, G_CONNECT_DEFAULT);
    // A window being closed is read once more while it is still on screen.
    g_signal_connect_data(
        gtk, "delete-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer d) -> gboolean {
            auto* sd = static_cast<SignalData*>(d);
            sd->keeper->observe(GTK_WINDOW(widget), sd->label);
            return FALSE;
        }),
        new SignalData{this, label}, closure_free, G_CONNECT_DEFAULT);
    g_signal_connect_data(
        gtk, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer d) {
            auto* sd = static_cast<SignalData*>(d);
            sd->keeper->closed(sd->label);
        }),
        new SignalData{this, label}, closure_free, G_CONNECT_DEFAULT);
}

void WindowStateKeeper::observe(GtkWindow* gtk, const std::string& label) {
    // Unmapped windows and windows without a GDK window give no reading, and the earlier state
    // stands.
    if (!gtk_widget_get_mapped(GTK_WIDGET(gtk))) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    if (!gdk) return;
    GdkWindowState st = gdk_window_get_state(gdk);
    if (st & GDK_WINDOW_STATE_ICONIFIED) return;  // a minimized window has no geometry worth keeping
    window_state::Observation now;
    gtk_window_get_size(gtk, &now.width, &now.height);
    gtk_window_get_position(gtk, &now.x, &now.y);
    now.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    now.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    now.decorated = gtk_window_get_decorated(gtk);
    auto& f = followed_[label];
    f.state = window_state::observe(f.state, now);
    f.observed = true;
}

void WindowStateKeeper::closed(const std::string& label) {
    auto it = followed_.find(label);
    if (it == followed_.end()) return;
    // live is cleared so save_all no longer reads this window, and a queued idle is removed
    // because its window is gone.
    it->second.live = nullptr;
    if (it->second.pending_idle) {
        g_source_remove(it->second.pending_idle);
        it->second.pending_idle = 0;
    }
    // A window that was never read leaves whatever the store already holds for its label.
    if (!it->second.observed) return;
    store_.put(label, it->second.state);
    // A failed save is only logged; closing goes on.
    if (auto s = store_.save(); !s) log::warn(kTarget, "cannot save the window state: {}", s.error());
}

Status WindowStateKeeper::save_all(std::uint32_t flags) {
    for (auto& [label, f] : followed_) {
        // Live windows are read first so that the values written are current; closed windows keep
        // the state from their last reading.
        if (f.live) observe(f.live, label);
    }
    for (const auto& [label, f] : followed_) {
        if (f.observed) store_.put(label, f.state, flags);
    }
    return store_.save();
}

}  // namespace kelto::shell
