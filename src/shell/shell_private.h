// The shell's internals, for its own files only: the state behind a Shell
// and the pieces its files share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/main_loop.h"
#include "shell/shell.h"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace kelto::shell {

struct Shell::Impl {
    Impl(Shell& shell, std::string key, TestHooks* hooks) : self(shell), key_(std::move(key)), hooks_(hooks) {}

    // The bridge protocol (bridge.cpp).
    void handle_page_message(Window& window, const std::string& text, std::shared_ptr<ReplySink> reply);
    void deliver(Window& window, const PageLink& page, const char* kind, std::string text, std::function<void()> done);
    void route(Window& window, std::shared_ptr<PageLink> page, std::string name, Payload payload,
               std::shared_ptr<Responder> responder);
    void emit_to_windows(const std::string* only_label, std::string event, std::string payload_text);
    const std::string& bridge_script_for(const std::string& label);

    // The lifecycle (shell.cpp).
    void window_destroyed(Window& window);
    bool navigation_allowed(std::string_view uri) const;

    Shell& self;
    std::string key_;
    TestHooks* hooks_;
    MainLoop loop_;
    AppContext context_;
    InvokeHandler invoke_;
    std::function<Status(Shell&)> setup_;
    std::map<std::string, PluginCommand> plugin_commands_;
    std::vector<std::function<void(Window&)>> created_hooks_;
    std::vector<std::function<void()>> exit_hooks_;
    bool quitting_ = false;

    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;  // any thread
    std::map<std::string, std::string> scripts_;
};

// The page scheme with its content policy, and the default window icon
// (scheme.cpp).
void register_scheme(Shell& shell);
void set_default_icon(const AppContext& context);

// Settles one page call through WebKit's reply object (bridge.cpp).
std::shared_ptr<ReplySink> script_reply(MainLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context);

// The page script with its key and window label written in as JSON strings
// (bridge_script.cpp).
std::string bridge_script(std::string_view key, std::string_view label);

// The default answers of every shell command the capability lists, then the
// plug-ins of plugins/ (plugins/plugins.cpp).
void install_plugin_commands(Shell& shell);

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace kelto::shell
