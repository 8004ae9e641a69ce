// Our application shell over GTK 3 and WebKitGTK 4.1: windows by label, each
// with one webview on the app's own scheme, the command bridge with its key
// and permissions, events and ordered channels. The core and the shell meet
// only at the interfaces of core/bridge.h and the calls of core/command.h;
// what the shell needs of the application arrives as an AppContext
// (core/app_context.h) and callbacks. Its internals are in shell_private.h.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app_context.h"
#include "core/bridge.h"
#include "core/command.h"
#include "core/window_spec.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBox GtkBox;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kelto::shell {

class Shell;
class Window;
struct PageLink;

// The app's own origin; pages anywhere else are remote.
inline constexpr std::string_view kAppOrigin = "kelto://localhost/";

// Seams for the shell's own tests. The program never sets them.
struct TestHooks {
    virtual ~TestHooks() = default;
    // Files under kelto://localhost/__test__/ are served from here.
    std::filesystem::path test_pages;
    // Windows may load pages from http://127.0.0.1 (they stay remote pages).
    bool allow_loopback_pages = false;
    // When set, the configured main window loads this page of the app's own
    // origin instead of its configured one (tests of the shell alone).
    std::string main_page;
    // The updater's feed, public key and trusted roots in place of the
    // configured ones, when set.
    std::string updater_endpoint;
    std::string updater_pubkey;
    std::string updater_roots;
    // Set by the shell: the launch's key, so tests can forge calls with it.
    std::string bridge_key;
    // Runs once on the main thread after the setup hook.
    virtual void loop_ready(Shell&) {}
};

// One call of a shell command ("plugin:{plug-in}|{command}"), on the main
// thread, already admitted.
struct PluginCall {
    std::string name;
    SortedJson args;
    Window& caller;
    std::shared_ptr<Responder> responder;
    std::shared_ptr<PageLink> page;
    // The bytes of a call made with a byte payload (then `args` is empty).
    std::string bytes;
};
using PluginCommand = std::function<void(Shell&, PluginCall&)>;

// The core's entry for application commands: false when the name is unknown.
using InvokeHandler = std::function<bool(CommandCall)>;

// A window and its webview. Lives on the main thread only.
class Window {
public:
    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    // The vertical box holding the webview; a menu bar can be packed above it.
    GtkBox* content_box() const { return box_; }

    void show();
    void focus();
    void close();
    void minimize();
    void toggle_maximize();
    void set_fullscreen(bool on);
    void start_dragging();

    bool is_visible() const;
    bool is_maximized() const;
    bool is_minimized() const;
    bool is_fullscreen() const;
    bool is_focused() const;

    std::string url() const;
    bool page_is_local() const;
    void load(const std::string& url);
    void reload();

    // The current document's link; replaced whenever a new document begins.
    const std::shared_ptr<PageLink>& page() const { return page_; }
    // Begins a new document (a reload, a navigation, a crashed page).
    void new_document(std::string nonce);

private:
    friend class Shell;
    Window(Shell& shell, const WindowSpec& spec);

    Shell& shell_;
    std::string label_;
    GtkWindow* window_ = nullptr;
    GtkBox* box_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<PageLink> page_;
    void first_paint_offscreen();
    void end_offscreen();

    GtkWidget* offscreen_ = nullptr;  // holds the content until its first frame
    bool shown_once_ = false;
    bool fullscreen_ = false;
    bool minimized_ = false;
    bool maximized_ = false;
};

class Shell : public WindowHost, public EventSink {
public:
    struct Impl;

    Shell(std::string key, TestHooks* hooks);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    MainThread& main_thread();
    EventSink& events() { return *this; }
    const AppContext& context() const;

    // Any thread.
    void emit_all(std::string_view event, const Json& payload) override;
    bool has_window(std::string_view label) override;
    // Main thread (window_host.cpp).
    bool focus_window(std::string_view label) override;
    Status build_window(const WindowSpec& spec) override;

    // Main thread. Builds a window from its spec; a label in use is refused.
    Result<Window*> create_window(const WindowSpec& spec);
    Window* window(std::string_view label);
    std::vector<Window*> windows();
    // Delivers an event to one window's listeners (any thread).
    void emit_to(std::string label, std::string_view event, const Json& payload);

    // Hooks for the desktop layer, set during setup (main thread). A
    // created-window hook (menu bar, accelerators, saved geometry) runs at
    // once for the windows that already exist, then for each new one before
    // its page loads; exit hooks run once when the app quits.
    void on_window_created(std::function<void(Window&)> hook);
    void on_exit(std::function<void()> hook);
    // Replaces the answer of one shell command (all start as the defaults of
    // the plug-ins in plugins/).
    void set_plugin_command(std::string name, PluginCommand command);

    // Runs the exit hooks once, then ends the event loop.
    void quit();

    // Called by the builder.
    void set_invoke_handler(InvokeHandler handler);
    void set_setup(std::function<Status(Shell&)> setup);
    // Initialises GTK and the web context; then `run` creates the configured
    // windows once the loop is ready, calls the setup hook and loops.
    Status build(AppContext context);
    void run();

    TestHooks* test_hooks() const;

    // The shell's own files reach its internals here.
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The shell's builder: the bridge key, the setup hook and the invoke
// handler; `build` takes the configuration.
class Builder {
public:
    explicit Builder(std::string key, TestHooks* hooks = nullptr)
        : shell_(std::make_unique<Shell>(std::move(key), hooks)) {}
    Builder& setup(std::function<Status(Shell&)> hook) {
        shell_->set_setup(std::move(hook));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler) {
        shell_->set_invoke_handler(std::move(handler));
        return *this;
    }
    // What the core needs before the shell is built.
    MainThread& main_thread() { return shell_->main_thread(); }
    EventSink& events() { return shell_->events(); }
    WindowHost& windows() { return *shell_; }

    Result<std::unique_ptr<Shell>> build(AppContext context) {
        if (auto s = shell_->build(std::move(context)); !s) return std::move(s).take_error();
        return std::move(shell_);
    }

private:
    std::unique_ptr<Shell> shell_;
};

}  // namespace kelto::shell
