// Every GTK/WebKitGTK work-around of the shell, each with why it is here
// and when it can go.
#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkWidget GtkWidget;

namespace kelto::shell::quirks {

// Before gtk_init.
void before_gtk_init();

// Starts a window move from a page's press, which reaches us after the
// press event itself is gone.
void begin_move_drag(GtkWindow* window);

// Closes a window as its close button would, also one never shown.
void close_window(GtkWindow* window);

// Closes a preferences window on Escape and Ctrl+W that its page left
// unhandled; `inner` is the webview's container.
void close_on_unhandled_escape(GtkWindow* window, GtkWidget* inner);

// Pops a menu up from a page's call, which comes with no event of its own:
// at the pointer, or at a point of the window (x and y given).
void popup_menu(GtkMenu* menu, GtkWindow* window, const int* x, const int* y);

}  // namespace kelto::shell::quirks
