// A window and its webview: built from its spec, its page's messages handed
// to the bridge, navigation kept on the app's own pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/opener/opener.h"
#include "shell/channels.h"
#include "shell/quirks.h"
#include "shell/shell_private.h"

namespace kelto::shell {
namespace {

// Log target passed to every log call in this file.
constexpr const char* kTarget = "kelto_lib::shell";

// The webview's own menu less what leaves or reloads the page (a reload
// would end the terminal's session), and the separators that leaves at
// its ends or doubled. False when nothing is left to show.
bool without_navigation(WebKitContextMenu* menu) {
    GList* items = webkit_context_menu_get_items(menu);
    // Items are only collected during the walk and removed after it, so the list being walked is
    // not edited under the loop.
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* at = items; at; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: drop.push_back(item); break;
            default: break;
        }
    }
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    // Second pass keeps a separator only between two real items. after_item turns true at the
    // first real item; after that, a separator becomes pending, a further one while pending is
    // dropped, and a real item clears pending. Example: [sep, Copy, sep, sep, Paste, sep] drops
    // the first sep (nothing before it), keeps the second as pending, drops the third, clears
    // pending at Paste, and leaves the last one pending.
    bool after_item = false;
    drop.clear();
    WebKitContextMenuItem* pending = nullptr;
    for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (!after_item || pending) drop.push_back(item);
            else pending = item;
        } else {
            after_item = true;
            pending = nullptr;
        }
    }
    // A separator still pending here ends the menu, so it goes too.
    if (pending) drop.push_back(pending);
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    // The context-menu handler below returns the negation, so an empty menu is suppressed rather
    // than shown.
    return webkit_context_menu_get_n_items(menu) > 0;
}

}  // namespace

// Builds a hidden top-level window from the spec; nothing is mapped here, since show() maps it
// later through the offscreen first paint.
Window::Window(Shell& shell, const WindowSpec& spec) : shell_(shell), label_(spec.label) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(spec.inner_size.width),
                                static_cast<int>(spec.inner_size.height));
    // Zeroed so unset bounds stay 0; hints records which of min and max apply, and with neither
    // set no geometry hints are given at all.
    GdkGeometry geometry{};
    int hints = 0;
    if (spec.min_inner_size) {
        geometry.min_width = static_cast<int>(spec.min_inner_size->width);
        geometry.min_height = static_cast<int>(spec.min_inner_size->height);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_inner_size) {
        geometry.max_width = static_cast<int>(spec.max_inner_size->width);
        geometry.max_height = static_cast<int>(spec.max_inner_size->height);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window_, spec.resizable);
    gtk_window_set_decorated(window_, spec.decorations);
    gtk_window_set_focus_on_map(window_, spec.focus);
    // Looked up by label; an unknown label yields nullptr, the same as no parent.
    Window* parent = spec.parent ? shell.window(*spec.parent) : nullptr;
    // Kept on top of the app's own windows only: transient for main, never
    // above other programs' windows.
    if (!parent && spec.always_on_top && spec.label != "main") parent = shell.window("main");
    if (parent) {
        // Not destroyed with its parent: settings stays open when main closes.
        gtk_window_set_transient_for(window_, parent->gtk_window());
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    if (spec.maximized) gtk_window_maximize(window_);
    if (spec.fullscreen) gtk_window_fullscreen(window_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Null-terminated allow list: the bridge script is injected only on pages matching this
    // pattern, only in the top frame, and at document start before page scripts run.
    const char* allow[] = {"kelto://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(shell.impl().bridge_script_for(label_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps the script, so the local reference is released.
    webkit_user_script_unref(script);
    // Registers the handler in its reply form, so a page's posted message is answered through the
    // reply object passed to the signal below.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelto", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kelto",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         auto* w = static_cast<Window*>(self);
                         // The sink is built before the type check so that even a malformed call
                         // gets an answer; both paths return TRUE, which stops other handlers for
                         // this message.
                         auto sink = script_reply(w->shell_.impl().loop_, reply, jsc_value_get_context(value));
                         if (!jsc_value_is_string(value)) {
                             sink->reject("malformed command call");
                             return TRUE;
                         }
                         char* text = jsc_value_to_string(value);
                         // A null conversion becomes an empty message, which handle_page_message
                         // receives like any other text.
                         std::string message = text ? text : "";
                         g_free(text);
                         w->shell_.impl().handle_page_message(*w, message, sink);
                         return TRUE;
                     }),
                     this);

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    // The web inspector is available only in builds without NDEBUG.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Every window shares the default web context; the view holds its own references to settings
    // and content, so both are released right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings,
                                         "web-context", webkit_web_context_get_default(), nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         auto* w = static_cast<Window*>(self);
                         // Response decisions, about what to do with a received resource, keep
                         // WebKit's default handling.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                         const char* uri = webkit_uri_request_get_uri(request);
                         // Requests for a new window are always refused, before navigation_allowed
                         // is even consulted.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         // A missing URI is checked as the empty string; a refused navigation is
                         // always ignored, and only link clicks are also handed to the opener.
                         if (!w->shell_.impl().navigation_allowed(uri ? uri : "")) {
                             webkit_policy_decision_ignore(decision);
                             // A link that leads away opens in the desktop's own program instead;
                             // the opener's scope decides which addresses may go there.
                             if (webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
                                 if (auto opened = opener::open_url(uri ? uri : "", w->shell_.context().opener_scope); !opened)
                                     log::warn(kTarget, "window {} cannot open a link: {}", w->label_,
                                               opened.error());
                                 return TRUE;
                             }
                             log::warn(kTarget, "window {} refused to navigate away from the app's pages",
                                       w->label_);
                             return TRUE;
                         }
                         // FALSE leaves an allowed navigation to WebKit's default handling.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // pages never open webview windows
                     }),
                     nullptr);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return !without_navigation(menu); }),
                     nullptr);
    // Every new load replaces the page link with a fresh one with an empty nonce, closing the
    // previous document's link first.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(self)->new_document("");
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                         // Cancelled loads and loads interrupted by a policy change are expected,
                         // so they are not logged.
                         if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
                         if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                             return FALSE;
                         log::warn(kTarget, "window {} failed to load {}: {}", static_cast<Window*>(self)->label_,
                                   uri ? uri : "", error ? error->message : "unknown error");
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                         auto* w = static_cast<Window*>(self);
                         log::warn(kTarget, "the web process of window {} ended ({})", w->label_,
                                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
                         // The page that ended had its own link; a fresh one replaces it, as on a
                         // new load.
                         w->new_document("");
                     }),
                     this);

    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    // Only the box and the view are shown; the window itself stays hidden until show().
    gtk_widget_show_all(GTK_WIDGET(box_));
    if (spec.preferences) quirks::close_on_unhandled_escape(window_, GTK_WIDGET(box_));

    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         auto* w = static_cast<Window*>(self);
                         // The cached flags are refreshed on each state change, and FALSE lets
                         // later handlers of the same event, such as the state keeper's, run too.
                         w->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                         w->minimized_ = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                         w->maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* w = static_cast<Window*>(self);
                         // An offscreen window still holding the box is destroyed with it;
                         // exchange leaves offscreen_ null, so a late end_offscreen does nothing.
                         if (w->offscreen_) gtk_widget_destroy(std::exchange(w->offscreen_, nullptr));
                         w->shell_.impl().window_destroyed(*w);
                     }),
                     this);
    // The first page link, with an empty nonce, exists before any load starts.
    page_ = std::make_shared<PageLink>(shell, this, "");
}

void Window::new_document(std::string nonce) {
    // The old link is closed before the swap; other holders of its shared pointer keep a closed
    // object alive rather than a dangling one.
    page_->close();
    page_ = std::make_shared<PageLink>(shell_, this, std::move(nonce));
}

void Window::show() {
    // The first call never maps the window directly; it starts the offscreen first paint, which
    // maps the window when it is done.
    if (!shown_once_) {
        shown_once_ = true;
        first_paint_offscreen();
        return;
    }
    if (offscreen_) return;  // shown once its first frame is drawn
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

// WebKit draws nothing for a hidden window, so a window mapped at once
// stays blank until the page's first frame, up to a second. The first show
// lets the page draw in an offscreen window of the same size, then moves it
// into the window and maps that.
void Window::first_paint_offscreen() {
    // The window is still unmapped, so this is the size GTK would suggest for it: the spec's
    // default size or one set by a restore.
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    offscreen_ = gtk_offscreen_window_new();
    gtk_widget_set_size_request(offscreen_, width, height);
    // The extra reference keeps the box and its webview alive while they have no container, since
    // removing the box could otherwise drop its last reference.
    g_object_ref(box_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(box_));
    g_object_unref(box_);
    // Mapping the offscreen window gives WebKit a visible surface to draw the page into.
    gtk_widget_show(offscreen_);
    // Shown at the page's second frame, or after a second whatever the page does.
    struct Pending {
        Shell* shell;
        std::string label;
    };
    auto end = +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        if (Window* w = p->shell->window(p->label)) w->end_offscreen();
        return G_SOURCE_REMOVE;
    };
    // Fallback after 1000 ms; the destroy notify frees its Pending whether or not it fired.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, end, new Pending{&shell_, label_},
                       +[](gpointer data) { delete static_cast<Pending*>(data); });
    // Resolves after two animation frames, so the page has drawn at least once; whichever of this
    // and the timeout comes second finds offscreen_ already null.
    webkit_web_view_call_async_javascript_function(
        view_, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr, nullptr,
        nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer data) {
            // Takes ownership of the Pending passed as user data, so it is freed on return.
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            if (Window* w = p->shell->window(p->label)) w->end_offscreen();
        },
        new Pending{&shell_, label_});
}

void Window::end_offscreen() {
    // Reached from both the frame callback and the timeout; only the first call does anything.
    if (!offscreen_) return;
    g_object_ref(box_);
    gtk_container_remove(GTK_CONTAINER(offscreen_), GTK_WIDGET(box_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    g_object_unref(box_);
    gtk_widget_destroy(offscreen_);
    offscreen_ = nullptr;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void Window::focus() { gtk_window_present(window_); }
void Window::close() { quirks::close_window(window_); }
void Window::minimize() { gtk_window_iconify(window_); }
void Window::toggle_maximize() {
    if (is_maximized()) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}
void Window::set_fullscreen(bool on) {
    if (on) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
}
void Window::start_dragging() { quirks::begin_move_drag(window_); }
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
// True if either the cached event flag or GTK's own query says so.
bool Window::is_maximized() const { return maximized_ || gtk_window_is_maximized(window_); }
bool Window::is_minimized() const { return minimized_; }
bool Window::is_fullscreen() const { return fullscreen_; }
bool Window::is_focused() const { return gtk_window_is_active(window_); }
std::string Window::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}
// Prefix test on the current URI, which is empty before any load.
bool Window::page_is_local() const { return starts_with(url(), kAppOrigin); }
void Window::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
void Window::reload() { webkit_web_view_reload(view_); }

}  // namespace kelto::shell
