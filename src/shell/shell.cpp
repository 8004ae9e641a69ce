// The shell's lifecycle: built once, the configured windows created when the
// loop starts, windows followed by label, the loop ended when the last one
// goes or the app quits.
#include "shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "shell/channels.h"
#include "shell/quirks.h"
#include "shell/shell_private.h"

namespace kelto::shell {

// The key is read back from impl_ because the parameter has already been moved into Impl.
Shell::Shell(std::string key, TestHooks* hooks) : impl_(std::make_unique<Impl>(*this, std::move(key), hooks)) {
    if (hooks) hooks->bridge_key = impl_->key_;
}

Shell::~Shell() = default;

MainThread& Shell::main_thread() { return impl_->loop_; }
const AppContext& Shell::context() const { return impl_->context_; }
TestHooks* Shell::test_hooks() const { return impl_->hooks_; }

void Shell::set_plugin_command(std::string name, PluginCommand command) {
    impl_->plugin_commands_[std::move(name)] = std::move(command);
}

void Shell::set_invoke_handler(InvokeHandler handler) { impl_->invoke_ = std::move(handler); }
void Shell::set_setup(std::function<Status(Shell&)> setup) { impl_->setup_ = std::move(setup); }

// Runs first for existing windows, in label order, and is then kept for each later create_window.
void Shell::on_window_created(std::function<void(Window&)> hook) {
    for (auto& [label, w] : impl_->windows_) hook(*w);
    impl_->created_hooks_.push_back(std::move(hook));
}
void Shell::on_exit(std::function<void()> hook) { impl_->exit_hooks_.push_back(std::move(hook)); }

Status Shell::build(AppContext context) {
    impl_->context_ = std::move(context);
    // The environment setting has to be in place before GTK starts, and the scheme has to exist
    // before any window loads a page.
    quirks::before_gtk_init();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    register_scheme(*this);
    set_default_icon(impl_->context_);
    install_plugin_commands(*this);
    return {};
}

void Shell::run() {
    // Posted so that windows are created only once gtk_main below is running the loop.
    impl_->loop_.post([this] {
        Impl& s = *impl_;
        // Each spec is copied, so the test override of the main URL leaves the configured context
        // unchanged.
        for (WindowSpec spec : s.context_.windows) {
            if (s.hooks_ && !s.hooks_->main_page.empty() && spec.label == "main") spec.url = s.hooks_->main_page;
            auto created = create_window(spec);
            // A window that cannot be created, or a failing setup hook, ends the process at once.
            if (!created) {
                std::fprintf(stderr, "fatal: cannot create window %s: %s\n", spec.label.c_str(),
                             created.error().c_str());
                std::abort();
            }
        }
        if (s.setup_) {
            if (auto status = s.setup_(*this); !status) {
                std::fprintf(stderr, "fatal: the setup hook failed: %s\n", status.error().c_str());
                std::abort();
            }
        }
        if (s.hooks_) s.hooks_->loop_ready(*this);
    });
    gtk_main();
}

void Shell::quit() {
    // quitting_ makes the exit hooks run only once, even when quit is called again (for example by
    // the last window's destruction). Exceptions from a hook are swallowed, so the later hooks
    // still run and the loop still ends.
    if (impl_->quitting_) return;
    impl_->quitting_ = true;
    for (auto& hook : impl_->exit_hooks_) {
        try {
            hook();
        } catch (...) {
        }
    }
    gtk_main_quit();
}

Result<Window*> Shell::create_window(const WindowSpec& spec) {
    Impl& s = *impl_;
    if (s.windows_.count(spec.label))
        return fail(fmt::format("a window with the label `{}` already exists", spec.label));
    if (spec.parent && !s.windows_.count(*spec.parent))
        return fail(fmt::format("the parent window `{}` does not exist", *spec.parent));
    // The window is entered in windows_ and labels_ before the hooks run, so a hook can already
    // find it by label.
    auto owned = std::unique_ptr<Window>(new Window(*this, spec));
    Window* w = owned.get();
    s.windows_.emplace(spec.label, std::move(owned));
    {
        std::lock_guard lock(s.labels_mutex_);
        s.labels_.insert(spec.label);
    }
    // The hooks run before the page loads and before the window is shown.
    for (auto& hook : s.created_hooks_) hook(*w);
    std::string url = spec.url;
    if (!starts_with(url, kAppOrigin) && url.find("://") == std::string::npos) {
        url = std::string(kAppOrigin) + (starts_with(url, "/") ? url.substr(1) : url);
    }
    w->load(url);
    if (spec.visible) w->show();
    return w;
}

Window* Shell::window(std::string_view label) {
    auto it = impl_->windows_.find(label);
    return it == impl_->windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> Shell::windows() {
    std::vector<Window*> out;
    for (auto& [label, w] : impl_->windows_) out.push_back(w.get());
    return out;
}

// labels_ mirrors the keys of windows_ under a mutex, so other threads can check a label without
// touching windows_.
bool Shell::has_window(std::string_view label) {
    std::lock_guard lock(impl_->labels_mutex_);
    return impl_->labels_.count(label) != 0;
}

void Shell::Impl::window_destroyed(Window& window) {
    // The page link is closed and the label removed first, so the closed window no longer shows up
    // in has_window.
    window.page()->close();
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(window.label());
    }
    auto it = windows_.find(window.label());
    if (it == windows_.end()) return;
    // The Window may be on the stack of its own signal; free it later.
    loop_.post([w = std::shared_ptr<Window>(std::move(it->second))] {});
    windows_.erase(it);
    // Destroying the last window quits the app.
    if (windows_.empty()) self.quit();
}

bool Shell::Impl::navigation_allowed(std::string_view uri) const {
    if (starts_with(uri, kAppOrigin) || uri == "about:blank") return true;
    // Loopback pages are allowed only through the test hooks; every other remote navigation is
    // refused.
    return hooks_ && hooks_->allow_loopback_pages && starts_with(uri, "http://127.0.0.1:");
}

}  // namespace kelto::shell
