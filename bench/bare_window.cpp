// The baseline of the start-up benchmark: a bare GTK window with one
// WebKitGTK view that loads the same embedded page from the same scheme,
// shows itself and exits at its first painted frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "app/assets.h"

namespace {

// Answers each kelto: request from the embedded assets by its path; a path with no asset still
// gets a response, a "not found" plain-text body, rather than a failed request.
void serve(WebKitURISchemeRequest* request, gpointer) {
    auto asset = kelto::serve_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) asset = kelto::ServedPage{"not found", "text/plain"};
    // g_bytes_new copies the body, so the stream does not depend on `asset`, which ends with this
    // function; the three unrefs below drop only this function's references once the request holds
    // the response.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main() {
    // The last argument 0 keeps a value already set in the environment; it must be set before
    // gtk_init and before WebKit starts rendering.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);  // the same renderer as the app
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme is registered on the default context before the view is created, so the view,
    // which uses that context, can load kelto: pages; marking it secure lets those pages count as
    // a secure origin.
    webkit_web_context_register_uri_scheme(context, "kelto", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kelto");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         // The promise resolves in the second animation-frame callback, which runs
                         // only after the frame begun by the first has been painted, so "painted"
                         // marks the first painted frame and not just the end of loading.
                         webkit_web_view_call_async_javascript_function(
                             v, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1,
                             nullptr, nullptr, nullptr, nullptr,
                             +[](GObject*, GAsyncResult*, gpointer) {
                                 std::puts("painted");
                                 std::fflush(stdout);
                                 // _Exit ends at once, skipping atexit handlers and GTK teardown,
                                 // so shutdown never adds to the measured time.
                                 std::_Exit(0);
                             },
                             nullptr);
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kelto://localhost/index.html");
    gtk_main();
}
