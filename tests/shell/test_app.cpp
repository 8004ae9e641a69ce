// The real application with the shell's test seams, driven over JSON lines:
//   in:  {"id":N,"op":"eval","window":L,"js":"..."}   runs an async function body in L's page
//        {"id":N,"op":"open","label":L,"url":U,"visible":B}
//        {"id":N,"op":"close"|"reload"|"visible"|"xid","window":L}
//        {"id":N,"op":"navigate","window":L,"url":U}
//        {"id":N,"op":"key"} | {"id":N,"op":"dispatched"} | {"id":N,"op":"held"}
//        {"id":N,"op":"resources","window":L}   live page resources: {alive, page}
//        {"id":N,"op":"theme","dark":B}         sets the desktop's dark preference
//        {"id":N,"op":"menubar","window":L}     the titles of the shown menu bar's menus
//        {"id":N,"op":"context_menu","window":L} the stock actions of the last context menu the
//                                               shell let the window show (recorded from the first
//                                               call on; the menu is then not shown), or null;
//                                               each call takes it
//   out: {"ready":true,"pid":P} once the loop runs, then {"id":N,"ok":V} | {"id":N,"err":T}
// Test-only commands that reach the core's side: test_flood, test_hold,
// test_emit.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/assembly.h"
#include "app/desktop/desktop.h"
#include "common/json.h"
#include "platform/log/log.h"
#include "shell/channels.h"

// Xlib defines Status as a macro; it must come after our headers.
#include <gdk/gdkx.h>
#undef Status

namespace {

using namespace kelto;

// Guarded by a mutex so each reply line reaches stdout whole; a failed write means the test's pipe
// is gone, and _Exit ends the process without running destructors.
std::mutex out_mutex;
void out(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::string s = line + "\n";
    if (::write(STDOUT_FILENO, s.data(), s.size()) < 0) std::_Exit(0);
}
// The request's id is echoed as given, so a missing id replies with null.
void reply_ok(const SortedJson& id, const Json& v) {
    out("{\"id\":" + id.dump() + ",\"ok\":" + dump_compact(v) + "}");
}
void reply_err(const SortedJson& id, const std::string& t) {
    out("{\"id\":" + id.dump() + ",\"err\":" + dump_compact(Json(t)) + "}");
}

std::mutex seen_mutex;
// Filled by the wrap_invoke handler in arrival order and read by the dispatched op.
std::vector<std::string> seen;  // command names that reached the core

// The one channel kept by test_hold, shared under one mutex by that command, its close callback
// and the held op.
struct Held {
    std::mutex mutex;
    std::shared_ptr<Channel> channel;
    bool closed = false;
} held;

// The argument's text after its first ':' is the channel number, e.g. "x:7" opens 7; returns null
// when the key is absent, not a string, or the call has no channel table.
std::shared_ptr<Channel> channel_arg(CommandCall& call, const char* key) {
    const auto& args = std::get<SortedJson>(call.payload);
    if (!args.contains(key) || !args[key].is_string() || !call.channels) return nullptr;
    std::string text = args[key].get<std::string>();
    return call.channels->open(static_cast<std::uint32_t>(std::stoul(text.substr(text.find(':') + 1))));
}

// Returns true once it has answered the call; any other test_ name gives false.
bool test_command(CommandCall& call, App* app) {
    const auto& args = std::get<SortedJson>(call.payload);
    if (call.name == "test_flood") {
        auto channel = channel_arg(call, "channel");
        std::size_t count = args.value("count", 0u), size = args.value("size", 0u);
        // The flood runs on a detached thread holding the channel and responder, so waiting sends
        // do not block the caller; the reply comes once all count sends are tried, with peak 0 for
        // a channel that is not a PageChannel.
        std::thread([channel, count, size, r = call.responder] {
            std::string data(size, 'x');
            std::size_t failed = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (!channel->send(Json{{"seq", i}, {"data", data}})) ++failed;
            }
            auto* page = dynamic_cast<shell::PageChannel*>(channel.get());
            r->ok(Json{{"failed", failed}, {"peak", page ? page->peak_bytes() : 0}});
        }).detach();
        return true;
    }
    if (call.name == "test_hold") {
        auto channel = channel_arg(call, "channel");
        {
            // Each call replaces the kept channel and clears closed, so held always refers to the
            // latest page's channel.
            std::lock_guard lock(held.mutex);
            held.channel = channel;
            held.closed = false;
        }
        channel->on_closed([] {
            std::lock_guard lock(held.mutex);
            held.closed = true;
        });
        call.responder->ok(nullptr);
        return true;
    }
    if (call.name == "test_emit") {
        // The payload crosses between the two JSON types by dumping and parsing, then goes to
        // every window under the given event name.
        app->events.emit_all(args.value("event", ""), Json::parse(args.value("payload", SortedJson()).dump()));
        call.responder->ok(nullptr);
        return true;
    }
    return false;
}

// Stock actions by name, for the ones the tests look for.
std::string action_name(WebKitContextMenuAction a) {
    // Actions not named below come back as their enum number.
    switch (a) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return "back";
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return "forward";
        case WEBKIT_CONTEXT_MENU_ACTION_STOP: return "stop";
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return "reload";
        case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return "insert-emoji";
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return "unicode";
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return "input-methods";
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION: return "separator";
        default: return std::to_string(static_cast<int>(a));
    }
}

// A message without "window" targets main.
shell::Window* find(shell::Shell& s, const SortedJson& msg) { return s.window(msg.value("window", "main")); }

// Runs on the main thread, where each stdin line is posted; ops needing no window are answered
// before the lookup, and the rest reply "no such window" for an unknown label.
void handle(shell::Shell& s, shell::TestHooks& hooks, const SortedJson& msg) {
    SortedJson id = msg.value("id", SortedJson());
    std::string op = msg.value("op", "");
    if (op == "key") return reply_ok(id, hooks.bridge_key);
    if (op == "dispatched") {
        std::lock_guard lock(seen_mutex);
        Json list = Json::array();
        for (auto& n : seen) list.push_back(n);
        return reply_ok(id, list);
    }
    if (op == "held") {
        std::shared_ptr<Channel> channel;
        bool closed;
        {
            std::lock_guard lock(held.mutex);
            channel = held.channel;
            closed = held.closed;
        }
        if (!channel) return reply_err(id, "no held channel");
        // The send result tests true on success and carries error text when refused, which becomes
        // sendError.
        auto sent = channel->send(Json("after"));
        return reply_ok(id, Json{{"closedCallback", closed}, {"sendError", sent ? Json(nullptr) : Json(sent.error())}});
    }
    if (op == "open") {
        WindowSpec spec;
        spec.label = msg.value("label", "");
        spec.url = msg.value("url", "");
        spec.title = spec.label;
        spec.visible = msg.value("visible", true);
        auto w = s.create_window(spec);
        return w ? reply_ok(id, nullptr) : reply_err(id, w.error());
    }
    if (op == "theme") {
        // Changes GTK's default prefer-dark-theme setting for the whole process.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", msg.value("dark", false) ? TRUE : FALSE,
                     nullptr);
        return reply_ok(id, nullptr);
    }
    shell::Window* w = find(s, msg);
    if (!w) return reply_err(id, "no such window");
    if (op == "menubar") {
        Json titles = Json::array();
        // Only visible menu bars directly inside the content box count; each item gives its label
        // text, or "" when its child is not a label.
        GList* children = gtk_container_get_children(GTK_CONTAINER(w->content_box()));
        for (GList* c = children; c; c = c->next) {
            if (!GTK_IS_MENU_BAR(c->data) || !gtk_widget_get_visible(GTK_WIDGET(c->data))) continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(c->data));
            for (GList* i = items; i; i = i->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
                titles.push_back(GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "");
            }
            g_list_free(items);
        }
        g_list_free(children);
        return reply_ok(id, titles);
    }
    if (op == "context_menu") {
        GObject* view = G_OBJECT(w->web_view());
        // A slot kept on the web view under kelto-test-menu; the first call creates it with a
        // deleter tied to the view and connects the recorder once.
        auto* last = static_cast<Json*>(g_object_get_data(view, "kelto-test-menu"));
        if (!last) {
            last = new Json(nullptr);
            g_object_set_data_full(view, "kelto-test-menu", last, +[](gpointer p) { delete static_cast<Json*>(p); });
            // After the shell's own handler, which stops the signal when it
            // leaves nothing to show.
            g_signal_connect_after(view, "context-menu",
                                   G_CALLBACK(+[](WebKitWebView* v, WebKitContextMenu* menu, GdkEvent*,
                                                  WebKitHitTestResult*, gpointer) -> gboolean {
                                       Json items = Json::array();
                                       for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next)
                                           items.push_back(action_name(webkit_context_menu_item_get_stock_action(
                                               static_cast<WebKitContextMenuItem*>(at->data))));
                                       *static_cast<Json*>(g_object_get_data(G_OBJECT(v), "kelto-test-menu")) = items;
                                       // TRUE stops the signal, so the recorded menu is never
                                       // shown.
                                       return TRUE;
                                   }),
                                   nullptr);
        }
        // exchange hands back the last menu and leaves null, so each menu is returned to one call
        // only.
        return reply_ok(id, std::exchange(*last, Json(nullptr)));
    }
    if (op == "resources")
        return reply_ok(id, Json{{"alive", shell::Resource::alive()}, {"page", w->page()->resources.size()}});
    if (op == "close") {
        w->close();
        return reply_ok(id, nullptr);
    }
    if (op == "reload") {
        w->reload();
        return reply_ok(id, nullptr);
    }
    if (op == "navigate") {
        w->load(msg.value("url", ""));
        return reply_ok(id, nullptr);
    }
    if (op == "visible") return reply_ok(id, w->is_visible() && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())));
    if (op == "xid") {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
        // 0 when the window has no GdkWindow yet.
        return reply_ok(id, gw ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw)) : 0);
    }
    if (op == "eval") {
        // The newline before "})" keeps a trailing // comment in the script from hiding the
        // closing brace; undefined becomes null, and thrown strings keep their text with isString
        // true.
        std::string body =
            "try { const v = await (async () => {" + msg.value("js", "") +
            "\n})(); return JSON.stringify({value: v === undefined ? null : v}); }"
            " catch (e) { return JSON.stringify({thrown: typeof e === 'string' ? e : String(e && e.message || e),"
            " isString: typeof e === 'string'}); }";
        // The callback takes ownership of this id through unique_ptr, so it is freed on both
        // paths.
        auto* pending = new SortedJson(id);
        webkit_web_view_call_async_javascript_function(
            w->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<SortedJson> id(static_cast<SortedJson*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
                if (!v) {
                    reply_err(*id, error ? error->message : "evaluation failed");
                    if (error) g_error_free(error);
                    return;
                }
                // The text is the JSON string the wrapper returned; it is parsed and copied into
                // Json, and null stands in when it cannot be parsed.
                char* text = jsc_value_to_string(v);
                auto parsed = parse_json(text ? text : "null");
                g_free(text);
                g_object_unref(v);
                reply_ok(*id, parsed ? Json::parse(parsed->dump()) : Json(nullptr));
            },
            pending);
        return;
    }
    reply_err(id, "unknown op " + op);
}

// Shows the main window when its page has loaded and ends the process at
// its first painted frame (the start-up benchmark).
void exit_at_first_paint(shell::Window& main) {
    // On each finished load the window is shown and two animation frames are awaited, the second
    // coming after a frame was produced; then "painted" is written and the process ends at once.
    g_signal_connect(main.web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer w) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         static_cast<shell::Window*>(w)->show();
                         webkit_web_view_call_async_javascript_function(
                             v, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1,
                             nullptr, nullptr, nullptr, nullptr,
                             +[](GObject*, GAsyncResult*, gpointer) {
                                 out("painted");
                                 std::_Exit(0);
                             },
                             nullptr);
                     }),
                     &main);
}

// With KELTO_TEST_FIRST_SHOT set, saves the main window as the X server has
// it once the window has drawn its first frame after being mapped, to that
// PNG file.
gboolean save_shot(gpointer widget) {
    // Grabs the whole window's pixels as the X server holds them.
    auto* w = GTK_WIDGET(widget);
    GdkWindow* gw = gtk_widget_get_window(w);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kelto-shot"));
    if (pixels) {
        // Whole or not at all: the test waits for the file.
        std::string part = std::string(path) + ".part";
        // Writing to .part and renaming makes the file appear only when complete.
        if (gdk_pixbuf_save(pixels, part.c_str(), "png", nullptr, nullptr)) std::rename(part.c_str(), path);
        g_object_unref(pixels);
    }
    // Returning G_SOURCE_REMOVE makes the idle source run once.
    return G_SOURCE_REMOVE;
}

void shot_after_map(shell::Window& main, const char* file) {
    GObject* window = G_OBJECT(main.gtk_window());
    g_object_set_data(window, "kelto-shot", const_cast<char*>(file));
    // On map, a draw handler runs after the default one; the first draw sets kelto-drawn and
    // schedules save_shot on idle, so the shot follows the finished frame, and queue_draw forces
    // that draw.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         g_signal_connect_after(w, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) -> gboolean {
                                                    if (g_object_get_data(G_OBJECT(w), "kelto-drawn")) return FALSE;
                                                    g_object_set_data(G_OBJECT(w), "kelto-drawn", w);
                                                    g_idle_add(save_shot, w);
                                                    return FALSE;
                                                }),
                                                nullptr);
                         gtk_widget_queue_draw(w);
                         return FALSE;
                     }),
                     nullptr);
}

// With first_paint nothing is read from stdin; otherwise a reader thread posts each parsable line
// to the main thread and ends the process at end of input, and the ready line goes out after the
// reader starts.
struct Hooks : shell::TestHooks {
    bool first_paint = false;
    void loop_ready(shell::Shell& s) override {
        if (first_paint) return exit_at_first_paint(*s.window("main"));
        if (const char* file = std::getenv("KELTO_TEST_FIRST_SHOT")) shot_after_map(*s.window("main"), file);
        std::thread([this, &s] {
            std::string line;
            while (std::getline(std::cin, line)) {
                auto msg = parse_json(line);
                if (!msg) continue;
                // The parsed message is copied into the task; this and s are captured by
                // reference, as hooks lives in main until the process ends by _Exit.
                s.main_thread().post([this, &s, m = *msg] { handle(s, *this, m); });
            }
            std::_Exit(0);  // the test went away
        }).detach();
        out("{\"ready\":true,\"pid\":" + std::to_string(::getpid()) + "}");
    }
};

}  // namespace

int main(int argc, char** argv) {
    kelto::prepare_process();
    Hooks hooks;
    // argv[1] sets test_pages; later arguments may be --first-paint or --main-page=, whose 12
    // characters substr skips.
    if (argc > 1) hooks.test_pages = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--first-paint") hooks.first_paint = true;
        if (arg.rfind("--main-page=", 0) == 0) hooks.main_page = arg.substr(12);
    }
    hooks.allow_loopback_pages = true;
    // The updater's tests bring their own feed, key and roots.
    for (auto [var, field] : {std::pair{"KELTO_TEST_UPDATER_ENDPOINT", &hooks.updater_endpoint},
                              std::pair{"KELTO_TEST_UPDATER_PUBKEY", &hooks.updater_pubkey},
                              std::pair{"KELTO_TEST_UPDATER_ROOTS", &hooks.updater_roots}})
        if (const char* v = std::getenv(var)) *field = v;
    // Logging goes to stderr so stdout carries only protocol lines.
    kelto::log::set_console(STDERR_FILENO);
    desktop::Options options;
    options.hooks = &hooks;
    // Every command name is recorded in seen before routing: test_ names go to test_command, all
    // others to the shell's own handler.
    options.wrap_invoke = [](shell::InvokeHandler inner, Core& core) -> shell::InvokeHandler {
        return [inner, &core](CommandCall call) {
            {
                std::lock_guard lock(seen_mutex);
                seen.push_back(call.name);
            }
            if (call.name.rfind("test_", 0) == 0) return test_command(call, &core.app());
            return inner(std::move(call));
        };
    };
    desktop::run(options);
    std::fflush(stdout);
    // _Exit skips static destructors while the detached stdin reader may still be blocked in
    // getline.
    std::_Exit(0);
}
