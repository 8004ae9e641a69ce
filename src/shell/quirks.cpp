#include "shell/quirks.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace kelto::shell::quirks {

void before_gtk_init() {
    // WebKitGTK 2.42+ renders through DMA-BUF buffers, which fail and leave
    // the page blank on X servers without DRI3 (Xvfb, VNC, some VMs and
    // NVIDIA drivers). The shared-memory path costs little for our pages.
    // Can go once WebKitGTK falls back by itself when DRI3 is missing.
    // A value the user set is kept.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

void begin_move_drag(GtkWindow* window) {
    // gtk_window_begin_move_drag wants the button, root position and time of
    // the press; the page's press arrives later over the bridge, so take the
    // pointer's current position and GDK_CURRENT_TIME. Window managers accept
    // this while the button is still held, which the page script ensures by
    // asking only once the pressed pointer moves. Can go if WebKitGTK ever
    // hands pages a native drag start.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void close_window(GtkWindow* window) {
    // gtk_window_close sends a delete event through the window system, so it
    // does nothing for a window that was never realized (a hidden main
    // window whose page never showed it). Such a window is destroyed
    // directly. Part of GTK 3's design; goes with a move to GTK 4.
    if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_close(window);
    else gtk_widget_destroy(GTK_WIDGET(window));
}

void close_on_unhandled_escape(GtkWindow* window, GtkWidget* inner) {
    // WebKitGTK hands a key its page did not handle back to GTK, which then
    // offers it to the webview's containers: a handler there sees Escape and
    // Ctrl+W only when the page (an open field's own Escape, say) left them.
    // A window-level accelerator would take them from the page first. Goes
    // with GTK 4's shortcut controllers in the bubble phase.
    g_signal_connect(inner, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer w) -> gboolean {
                         const auto mods = e->state & gtk_accelerator_get_default_mod_mask();
                         const guint key = gdk_keyval_to_lower(e->keyval);
                         if ((key == GDK_KEY_Escape && mods == 0) || (key == GDK_KEY_w && mods == GDK_CONTROL_MASK)) {
                             close_window(GTK_WINDOW(w));
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     window);
}

void popup_menu(GtkMenu* menu, GtkWindow* window, const int* x, const int* y) {
    // GTK 3 shows a pop-up only with a trigger event to take its grab from;
    // without one (a call over the bridge, not a click) it shows nothing.
    // A press at the pointer, made up here, stands in for it. Can go with
    // GTK 4's popovers.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(gw));
    press->button.send_event = TRUE;
    press->button.time = gtk_get_current_event_time();
    press->button.button = 3;
    gdk_window_get_device_position_double(gw, pointer, &press->button.x, &press->button.y, nullptr);
    gdk_device_get_position_double(pointer, nullptr, &press->button.x_root, &press->button.y_root);
    gdk_event_set_device(press, pointer);
    if (x && y) {
        GdkRectangle at{*x, *y, 1, 1};
        gtk_menu_popup_at_rect(menu, gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
    } else {
        gtk_menu_popup_at_pointer(menu, press);
    }
    gdk_event_free(press);
}

}  // namespace kelto::shell::quirks
