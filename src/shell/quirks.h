// Every GTK/WebKitGTK work-around of the shell, each with why it is here
// and when it can go.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace kelto::shell::quirks {

// Before gtk_init.
void before_gtk_init();

// Starts a window move from a page's press, which reaches us after the
// press event itself is gone.
void begin_move_drag(GtkWindow* window);

// Closes a window as its close button would, also one never shown.
void close_window(GtkWindow* window);

}  // namespace kelto::shell::quirks
