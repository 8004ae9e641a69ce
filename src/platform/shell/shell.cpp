/*
 * Hosts every application window as a GTK window holding one WebKit view, serves the program's
 * pages over the kelto scheme, and carries calls between pages and native code. A page call
 * arrives as a string message on the `kelto` handler and is wrapped in a ScriptReply.
 * handle_page_message then checks its bridge key and document nonce, and route sends it to a
 * plugin command or to the invoke_ callback. Events travel the other way: emit_all and emit_to
 * post to loop_, which hands the text to deliver, and deliver calls the page's
 * window.__KELTO_IPC__. build must run before run, which creates the configured windows inside the
 * loop and blocks in gtk_main; a mutex-guarded label set mirrors windows_ for has_window.
 */
#include "platform/shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "app/assets.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/log/log.h"
#include "platform/opener/opener.h"
#include "platform/shell/channels.h"
#include "platform/shell/quirks.h"

namespace kelto::shell {
namespace {

// Log target for every warning and error written in this file.
constexpr const char* kTarget = "kelto_lib::shell";
// Request paths under this prefix come from the test hooks' page directory instead of the bundled
// assets.
constexpr std::string_view kTestPrefix = "/__test__/";

// Scripts only from the program itself; styles may be set inline because the
// terminal widget styles its elements.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

// Prefix test; a prefix longer than s never matches.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keys of different lengths return early. Equal-length keys are compared over every byte, ORing
// the differences instead of stopping at the first one, so the time taken does not depend on where
// they differ.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Settles one page call through WebKit's reply object, on the main thread.
class ScriptReply : public ReplySink {
public:
    // Takes its own references on the reply and the JS context; exactly one of settle or the
    // destructor later releases them on the loop.
    ScriptReply(MainLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context)
        : loop_(loop), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        // A call dropped without an answer only has its references released, and the page gets no
        // value.
        if (!used_.exchange(true)) {
            loop_.post([r = reply_, c = context_] {
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
            });
        }
    }
    // json_text is spliced in unescaped and must already be valid JSON. reject escapes its text as
    // a JSON string, so reject("no") sends {"err":"no"}.
    void resolve(std::string json_text) override { settle("{\"ok\":" + json_text + "}"); }
    void reject(std::string text) override { settle("{\"err\":" + dump_compact(Json(text)) + "}"); }

private:
    void settle(std::string text) {
        // The first answer wins. A second resolve or reject is dropped, and because used_ is then
        // set, the destructor skips the release too.
        if (used_.exchange(true)) return;
        // A page that went away meanwhile simply never sees the answer.
        loop_.post([r = reply_, c = context_, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(c, text.c_str());
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    MainLoop& loop_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    // Exchanged by both settle and the destructor; being atomic, exactly one of them sees false
    // and owns the release.
    std::atomic<bool> used_{false};
};

std::optional<std::string> read_test_page(const std::filesystem::path& root, std::string_view path) {
    // Strips the prefix and any query or fragment, so /__test__/ipc.html?x=1 reads ipc.html under
    // root. Any `..` anywhere in the rest, even in a name like a..b, refuses the request, as does
    // an empty name.
    std::string rel(path.substr(kTestPrefix.size()));
    rel = rel.substr(0, rel.find_first_of("?#"));
    if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root / rel, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    // data is the Shell registered in build, so the Shell must outlive the scheme's use by the web
    // context.
    auto* shell = static_cast<Shell*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    // Only addresses under the app origin are served; anything else falls through to the 404
    // answer.
    if (starts_with(uri, kAppOrigin)) {
        TestHooks* hooks = shell->test_hooks();
        // With test pages configured, a path under the prefix is read only from that directory: a
        // missing file there gives a 404, not a lookup in the bundled assets.
        if (hooks && !hooks->test_pages.empty() && starts_with(path, kTestPrefix)) {
            if (auto body = read_test_page(hooks->test_pages, path)) asset = ServedAsset{*body, mime_for(path)};
        } else {
            asset = serve_asset(path);
        }
    }
    // Every failure becomes the same 404 with a plain-text body, and it still carries the headers
    // below.
    int status = asset ? 200 : 404;
    if (!asset) asset = ServedAsset{"not found", "text/plain"};
    gsize size = asset->body.size();
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    std::string type = asset->mime;
    // Text types and JSON get an explicit UTF-8 charset, e.g. text/html becomes text/html;
    // charset=utf-8, while types such as image/png go out as they are.
    if (starts_with(type, "text/") || type == "application/json") type += "; charset=utf-8";
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, content type included.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The policy, nosniff and no-store headers go on every response, 404s included.
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

GdkPixbuf* default_icon() {
    // The icon bytes are read as raw 32x32 RGBA with alpha at 128 bytes per row, so they must hold
    // 4096 bytes; build skips a null result.
    auto icon = config::default_window_icon();
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

// ---- Window ----

Window::Window(Shell& shell, const config::WindowSpec& spec) : shell_(shell), label_(spec.label) {
    // The window is created hidden and appears only through show().
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(spec.inner_size.width),
                                static_cast<int>(spec.inner_size.height));
    // Geometry hints are set only when a minimum or maximum is configured, and each hint flag is
    // raised only for the bound given.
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
    gtk_window_set_keep_above(window_, spec.always_on_top);
    gtk_window_set_focus_on_map(window_, spec.focus);
    // Transient windows are centered on their parent. A window without a parent, or whose parent
    // label names no window, is centered on the screen.
    Window* parent = spec.parent ? shell.window(*spec.parent) : nullptr;
    if (parent) {
        // Not destroyed with its parent: settings stays open when main closes.
        gtk_window_set_transient_for(window_, parent->gtk_window());
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    // Requested before the window is mapped; GTK applies these states when it is first shown.
    if (spec.maximized) gtk_window_maximize(window_);
    if (spec.fullscreen) gtk_window_fullscreen(window_);

    // WebKit injects the bridge script only into top-level documents, before any page script runs,
    // and only where the URL matches the allow pattern, so pages from other addresses get no
    // bridge.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"kelto://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(shell.bridge_script_for(label_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // A null world name means the default script world, the one the bridge script above is
    // injected into.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelto", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kelto",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         auto* w = static_cast<Window*>(self);
                         // The sink is shared so it can travel with the call through routing;
                         // returning TRUE tells WebKit the reply will be given later through it.
                         auto sink = std::make_shared<ScriptReply>(w->shell_.main_thread(), reply,
                                                                   jsc_value_get_context(value));
                         // Messages must be strings; anything else is refused at once without
                         // reaching the shell.
                         if (!jsc_value_is_string(value)) {
                             sink->reject("malformed command call");
                             return TRUE;
                         }
                         char* text = jsc_value_to_string(value);
                         std::string message = text ? text : "";
                         g_free(text);
                         w->shell_.handle_page_message(*w, message, sink);
                         return TRUE;
                     }),
                     this);

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // Pages cannot open windows from script, and the create handler below refuses any view that
    // would be made anyway.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The view uses the default web context, the one build registered the kelto scheme on.
    // Settings and content are released here once the view holds them.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings,
                                         "web-context", webkit_web_context_get_default(), nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         auto* w = static_cast<Window*>(self);
                         // Response decisions keep WebKit's default handling; only navigations and
                         // new-window requests are judged here.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                         const char* uri = webkit_uri_request_get_uri(request);
                         // Requests for a new window are always ignored.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         if (!w->shell_.navigation_allowed(uri ? uri : "")) {
                             webkit_policy_decision_ignore(decision);
                             // A link that leads away opens in the desktop's own program instead;
                             // the opener's scope decides which addresses may go there.
                             if (webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
                                 if (auto opened = opener::open_url(uri ? uri : "", config::kOpenerScope); !opened)
                                     log::warn(kTarget, "window {} cannot open a link: {}", w->label_,
                                               opened.error());
                                 return TRUE;
                             }
                             log::warn(kTarget, "window {} refused to navigate away from the app's pages",
                                       w->label_);
                             return TRUE;
                         }
                         // Allowed addresses return FALSE so that WebKit's default handling goes
                         // on.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // pages never open webview windows
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // Every started load gets a fresh PageLink with no nonce, dropping the
                         // old document's listeners; the nonce is filled in by the new document's
                         // first call.
                         if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(self)->new_document("");
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                         // Cancelled loads, and loads interrupted by a policy decision (which the
                         // decide-policy handler causes by ignoring a navigation), are not logged.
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
                         // The page link is reset as on a new load, so the lost document's
                         // listeners no longer receive events.
                         w->new_document("");
                     }),
                     this);

    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // The view fills the box and is packed at its end. Showing the box and not the window keeps
    // the window hidden until show().
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    gtk_widget_show_all(GTK_WIDGET(box_));

    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         auto* w = static_cast<Window*>(self);
                         // Cached from every state event. is_minimized and is_fullscreen answer
                         // only from these flags, which are false until the first event arrives.
                         w->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                         w->minimized_ = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                         w->maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                         return FALSE;
                     }),
                     this);
    // Destruction is reported to the shell, which takes the Window out of its map and frees it
    // later.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* w = static_cast<Window*>(self);
                         w->shell_.window_destroyed(*w);
                     }),
                     this);
    // The first document starts with an empty nonce, like each later load.
    page_ = std::make_shared<PageLink>(shell, this, "");
}

void Window::new_document(std::string nonce) {
    // The old link is closed before it is replaced, so anything still holding it sees the document
    // as gone.
    page_->close();
    page_ = std::make_shared<PageLink>(shell_, this, std::move(nonce));
}

void Window::show() {
    // Before-show hooks run only on the first show; later calls only map and raise the window.
    if (!shown_once_) {
        shown_once_ = true;
        shell_.window_before_show(*this);
    }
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
// Either the cached flag or GTK's own answer counts as maximized, and toggle_maximize chooses its
// direction from this.
bool Window::is_maximized() const { return maximized_ || gtk_window_is_maximized(window_); }
bool Window::is_minimized() const { return minimized_; }
bool Window::is_fullscreen() const { return fullscreen_; }
bool Window::is_focused() const { return gtk_window_is_active(window_); }
std::string Window::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}
// A page counts as local only when its current URI begins with the app origin; route and
// emit_to_windows rely on this.
bool Window::page_is_local() const { return starts_with(url(), kAppOrigin); }
void Window::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
void Window::reload() { webkit_web_view_reload(view_); }

// ---- Shell ----

Shell::Shell(std::string key, TestHooks* hooks) : key_(std::move(key)), hooks_(hooks) {
    // The test hooks get the bridge key so that tests can make calls that pass the key check.
    if (hooks_) hooks_->bridge_key = key_;
}

Shell::~Shell() = default;

// Appends in call order; a repeated name is kept as a second entry.
void Shell::add_plugin(std::string name, SortedJson settings) { plugins_.emplace_back(std::move(name), std::move(settings)); }

void Shell::set_plugin_command(std::string name, PluginCommand command) {
    // Assignment replaces any handler of the same name; install_plugin_commands relies on this to
    // override its fallbacks.
    plugin_commands_[std::move(name)] = std::move(command);
}

void Shell::on_window_created(std::function<void(Window&)> hook) {
    // A hook registered late still runs at once for every existing window, and then again for each
    // window created afterwards.
    for (auto& [label, w] : windows_) hook(*w);
    created_hooks_.push_back(std::move(hook));
}

Status Shell::build(config::AppContext context) {
    context_ = std::move(context);
    // quirks::before_gtk_init must precede GTK's initialisation. Without a display, gtk_init_check
    // fails and build returns that error.
    quirks::before_gtk_init();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    WebKitWebContext* web = webkit_web_context_get_default();
    // The scheme is registered with this Shell as its data, so the Shell must outlive the web
    // context's use of it.
    webkit_web_context_register_uri_scheme(web, "kelto", serve_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kelto");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelto");
    if (GdkPixbuf* icon = default_icon()) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    // Plugin commands are installed last, once the display is known to work.
    install_plugin_commands(*this);
    return {};
}

void Shell::run() {
    // Window creation is posted so it runs inside gtk_main. The test hooks may replace the main
    // window's URL, and a window that cannot be created, or a failing setup hook, aborts the
    // process. setup_ runs after every configured window exists, and loop_ready runs last.
    loop_.post([this] {
        for (config::WindowSpec spec : context_.windows) {
            if (hooks_ && !hooks_->main_page.empty() && spec.label == "main") spec.url = hooks_->main_page;
            auto created = create_window(spec);
            if (!created) {
                std::fprintf(stderr, "fatal: cannot create window %s: %s\n", spec.label.c_str(),
                             created.error().c_str());
                std::abort();
            }
        }
        if (setup_) {
            if (auto s = setup_(*this); !s) {
                std::fprintf(stderr, "fatal: the setup hook failed: %s\n", s.error().c_str());
                std::abort();
            }
        }
        if (hooks_) hooks_->loop_ready(*this);
    });
    // Blocks until quit ends the main loop.
    gtk_main();
}

void Shell::quit() {
    // A second quit does nothing. Exceptions from an exit hook are swallowed so that the remaining
    // hooks and gtk_main_quit still run.
    if (quitting_) return;
    quitting_ = true;
    for (auto& hook : exit_hooks_) {
        try {
            hook();
        } catch (...) {
        }
    }
    gtk_main_quit();
}

const std::string& Shell::bridge_script_for(const std::string& label) {
    // Generated once per label and reused on later calls; an empty result would be regenerated on
    // each call.
    auto& script = scripts_[label];
    if (script.empty()) script = bridge_script(key_, label);
    return script;
}

Result<Window*> Shell::create_window(const config::WindowSpec& spec) {
    // Labels are unique and a parent must already exist, so the parent lookup in the Window
    // constructor finds it.
    if (windows_.count(spec.label)) return fail(fmt::format("a window with the label `{}` already exists", spec.label));
    if (spec.parent && !windows_.count(*spec.parent))
        return fail(fmt::format("the parent window `{}` does not exist", *spec.parent));
    auto owned = std::unique_ptr<Window>(new Window(*this, spec));
    Window* w = owned.get();
    windows_.emplace(spec.label, std::move(owned));
    {
        // The label set mirrors windows_ under the mutex so that has_window can answer without
        // touching windows_.
        std::lock_guard lock(labels_mutex_);
        labels_.insert(spec.label);
    }
    // Created hooks run before the first load, so whatever they attach is in place for the first
    // document.
    for (auto& hook : created_hooks_) hook(*w);
    std::string url = spec.url;
    // A URL without a scheme is taken relative to the app origin, with one leading slash dropped:
    // /index.html and index.html both load kAppOrigin followed by index.html. Anything containing
    // :// loads as given.
    if (!starts_with(url, kAppOrigin) && url.find("://") == std::string::npos) {
        url = std::string(kAppOrigin) + (starts_with(url, "/") ? url.substr(1) : url);
    }
    w->load(url);
    // Windows not marked visible stay hidden until something shows them.
    if (spec.visible) w->show();
    return w;
}

Window* Shell::window(std::string_view label) {
    auto it = windows_.find(label);
    // Null when no window has this label.
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> Shell::windows() {
    // A snapshot of pointers; callers get no ownership.
    std::vector<Window*> out;
    for (auto& [label, w] : windows_) out.push_back(w.get());
    return out;
}

bool Shell::has_window(std::string_view label) {
    // Answers from the mutex-guarded label set, which loses a window's label as soon as its
    // destroy signal has run.
    std::lock_guard lock(labels_mutex_);
    return labels_.count(label) != 0;
}

void Shell::window_before_show(Window& window) {
    for (auto& hook : before_show_hooks_) hook(window);
}

void Shell::window_destroyed(Window& window) {
    // The page link is closed before the label disappears, so anything holding it sees the
    // document as gone.
    window.page_->close();
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(window.label());
    }
    auto it = windows_.find(window.label());
    // A window no longer in windows_ has already been handled.
    if (it == windows_.end()) return;
    // The Window may be on the stack of its own signal; free it later.
    loop_.post([w = std::shared_ptr<Window>(std::move(it->second))] {});
    windows_.erase(it);
    // Closing the last window quits the application.
    if (windows_.empty()) quit();
}

bool Shell::navigation_allowed(std::string_view uri) const {
    if (starts_with(uri, kAppOrigin) || uri == "about:blank") return true;
    return hooks_ && hooks_->allow_loopback_pages && starts_with(uri, "http://127.0.0.1:");
}

void Shell::emit_all(std::string_view event, const Json& payload) {
    // The payload is serialised once here, and the same text is reused for every receiving window.
    emit_to_windows(nullptr, std::string(event), dump_compact(payload));
}

void Shell::emit_to(std::string label, std::string_view event, const Json& payload) {
    emit_to_windows(&label, std::string(event), dump_compact(payload));
}

void Shell::emit_to_windows(const std::string* only_label, std::string event, std::string payload_text) {
    // Builds the envelope {"event":"name","payload":...} once; payload_text is inserted unescaped
    // and must be valid JSON.
    std::string text = "{\"event\":" + dump_compact(Json(event)) + ",\"payload\":" + payload_text + "}";
    std::optional<std::string> label = only_label ? std::optional(*only_label) : std::nullopt;
    // Delivery is posted so that windows_ and each page's listeners are read on the loop.
    loop_.post([this, event = std::move(event), text = std::move(text), label = std::move(label)] {
        for (auto& [l, w] : windows_) {
            if (label && *label != l) continue;
            const auto& page = w->page();
            // Pages that are not local, or that have made no call yet and so have no nonce,
            // receive nothing. A page gets each event once, however many of its listeners share
            // that name.
            if (!w->page_is_local() || page->nonce.empty()) continue;
            bool listening = std::any_of(page->listeners.begin(), page->listeners.end(),
                                         [&](const auto& entry) { return entry.second == event; });
            if (listening) deliver(*w, *page, "e", text, {});
        }
    });
}

void Shell::deliver(Window& window, const PageLink& page, const char* kind, std::string text,
                    std::function<void()> done) {
    // kind, doc (the page's nonce) and text reach the script as its named arguments; events use
    // kind "e".
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
    g_variant_builder_add(&args, "{sv}", "doc", g_variant_new_string(page.nonce.c_str()));
    // The text's own bytes (with their terminating NUL) back the value: no copy.
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1,
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE));
    g_bytes_unref(bytes);
    // The completion callback is moved to the heap for the async call and deleted in its handler
    // after it has run.
    auto* pending = new std::function<void()>(std::move(done));
    // Held by us for the call: WebKit does not take the floating reference.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        window.web_view(), "return window.__KELTO_IPC__ ? window.__KELTO_IPC__(kind, doc, text) : false;", -1,
        arguments, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* done = static_cast<std::function<void()>*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);  // the page is gone or reloading
            // done runs whether or not the script call failed.
            if (*done) (*done)();
            delete done;
        },
        pending);
    g_variant_unref(arguments);
}

void Shell::handle_page_message(Window& window, const std::string& text, std::shared_ptr<ReplySink> reply) {
    auto parsed = parse_json(text);
    // Anything that is not a JSON object with a string cmd is refused before the key is checked.
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        reply->reject("malformed command call");
        return;
    }
    const SortedJson& msg = *parsed;
    std::string name = msg["cmd"].get<std::string>();
    auto key = msg.find("key");
    // The key is checked before any other field is used, and a refusal is logged with the command
    // name made valid UTF-8.
    if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), key_)) {
        log::warn(kTarget, "refused {} from window {}: missing or wrong bridge key", utf8_lossy(name),
                  window.label());
        reply->reject("the command bridge key of this call is missing or wrong");
        return;
    }
    // A missing doc counts as empty. The first call of a document adopts its doc as the page's
    // nonce, and a call with a different doc starts a fresh page link: with nonce "a", a call
    // carrying doc "b" drops the listeners of "a" and continues with nonce "b".
    std::string doc = msg.contains("doc") && msg["doc"].is_string() ? msg["doc"].get<std::string>() : "";
    if (window.page()->nonce.empty()) {
        window.page()->nonce = doc;
    } else if (window.page()->nonce != doc) {
        window.new_document(doc);  // a newer document of this window
    }
    Payload payload;
    // A base64 `bytes` field takes precedence over `args`. Without either, the payload is an empty
    // object, and a non-object `args` is kept as sent.
    if (msg.contains("bytes") && msg["bytes"].is_string()) {
        auto bytes = base64_decode(msg["bytes"].get<std::string>());
        if (!bytes) {
            reply->reject("malformed byte payload");
            return;
        }
        payload = BytesPayload{std::move(*bytes)};
    } else {
        payload = msg.contains("args") ? msg["args"] : SortedJson::object();
    }
    // The responder carries the command name for its error messages.
    auto responder = std::make_shared<Responder>(name, std::move(reply));
    route(window, window.page(), std::move(name), std::move(payload), std::move(responder));
}

void Shell::route(Window& window, std::shared_ptr<PageLink> page, std::string name, Payload payload,
                  std::shared_ptr<Responder> responder) {
    // Non-plugin commands need only a local page. They go to invoke_ with an opener bound to this
    // page link, and a missing invoke_, or one that returns false, answers "not found".
    const bool local = window.page_is_local();
    if (!starts_with(name, "plugin:")) {
        if (!local) return responder->err(fmt::format("Command {} not allowed by ACL", name));
        CommandCall call{name, std::move(payload), window.label(), std::make_shared<LinkOpener>(page), responder};
        if (!invoke_ || !invoke_(std::move(call))) responder->err(fmt::format("Command {} not found", name));
        return;
    }
    // Plugin commands need all four: a local page, a window listed in the capability, a command
    // the configuration allows, and a registered handler. Each failure gives the same ACL message.
    const bool window_granted = std::find(std::begin(config::kCapabilityWindows), std::end(config::kCapabilityWindows),
                                          window.label()) != std::end(config::kCapabilityWindows);
    auto command = plugin_commands_.find(name);
    if (!local || !window_granted || !config::plugin_command_allowed(name) || command == plugin_commands_.end()) {
        return responder->err(fmt::format("Command {} not allowed by ACL", name));
    }
    // Byte payloads and non-object arguments both reach plugin commands as an empty object.
    SortedJson args = std::holds_alternative<SortedJson>(payload) ? std::get<SortedJson>(payload) : SortedJson();
    if (!args.is_object()) args = SortedJson::object();
    PluginCall call{name, std::move(args), window, responder, page};
    // An exception from a command is logged and answered as an error rather than reaching the GTK
    // main loop.
    try {
        command->second(*this, call);
    } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", name, e.what());
        responder->err(fmt::format("command {} failed: {}", name, e.what()));
    }
}

}  // namespace kelto::shell
