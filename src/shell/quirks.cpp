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

}  // namespace kelto::shell::quirks
