// The command bridge: page calls checked for the launch's key and routed to
// the core or to a shell command, replies settled once, events and channel
// batches delivered to pages.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <unistd.h>

#include "common/base64.h"
#include "common/text.h"
#include "platform/log/log.h"
#include "shell/channels.h"
#include "shell/shell_private.h"

namespace kelto::shell {
namespace {

constexpr const char* kTarget = "kelto_lib::shell";

// ORs the XOR of every byte pair instead of stopping at the first difference, so the time taken
// depends only on the length; strings of different length return false at once. It checks both the
// bridge key and the document token.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Settles one page call through WebKit's reply object, on the main thread.
class ScriptReply : public ReplySink {
public:
    // Takes its own references on the reply and the context; each path that ends them releases
    // them on the main loop, where WebKit objects are used.
    ScriptReply(MainLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context)
        : loop_(loop), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // A reply that was never settled still drops its references; used_ makes sure exactly one of
    // settle or the destructor releases them.
    ~ScriptReply() override {
        if (!used_.exchange(true)) {
            loop_.post([r = reply_, c = context_] {
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
            });
        }
    }
    // json_text is spliced in raw and must already be JSON: resolve("42") sends {"ok":42}, while
    // reject escapes its text as a JSON string.
    void resolve(std::string json_text) override { settle("{\"ok\":" + json_text + "}"); }
    void reject(std::string text) override { settle("{\"err\":" + dump_compact(Json(text)) + "}"); }

private:
    // The first resolve or reject wins; any later one is dropped.
    void settle(std::string text) {
        if (used_.exchange(true)) return;
        // A page that went away meanwhile simply never sees the answer.
        loop_.post([r = reply_, c = context_, text = std::move(text)] {
            // The page receives the envelope as a string, not as a parsed object.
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
    std::atomic<bool> used_{false};
};

}  // namespace

std::shared_ptr<ReplySink> script_reply(MainLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context) {
    return std::make_shared<ScriptReply>(loop, reply, context);
}

// Built once per label with the launch key and cached; an empty string means not yet built.
const std::string& Shell::Impl::bridge_script_for(const std::string& label) {
    auto& script = scripts_[label];
    if (script.empty()) script = bridge_script(key_, label);
    return script;
}

void Shell::emit_all(std::string_view event, const Json& payload) {
    impl_->emit_to_windows(nullptr, std::string(event), dump_compact(payload));
}

void Shell::emit_to(std::string label, std::string_view event, const Json& payload) {
    impl_->emit_to_windows(&label, std::string(event), dump_compact(payload));
}

// The label is copied because the pointer need not outlive the posted task, which runs on the main
// loop where windows_ is read. Only local pages that already have a document token and have a
// listener whose event name matches receive it; the event name is escaped, the payload spliced in
// raw.
void Shell::Impl::emit_to_windows(const std::string* only_label, std::string event, std::string payload_text) {
    std::string text = "{\"event\":" + dump_compact(Json(event)) + ",\"payload\":" + payload_text + "}";
    std::optional<std::string> label = only_label ? std::optional(*only_label) : std::nullopt;
    loop_.post([this, event = std::move(event), text = std::move(text), label = std::move(label)] {
        for (auto& [l, w] : windows_) {
            if (label && *label != l) continue;
            const auto& page = w->page();
            if (!w->page_is_local() || page->nonce.empty()) continue;
            bool listening = std::any_of(page->listeners.begin(), page->listeners.end(),
                                         [&](const auto& entry) { return entry.second == event; });
            if (listening) deliver(*w, *page, "e", text, {});
        }
    });
}

// Calls the page's __KELTO_IPC__ with kind, the document token and the text; `done`, which may be
// empty, runs after the call finishes whether it succeeded or failed.
void Shell::Impl::deliver(Window& window, const PageLink& page, const char* kind, std::string text,
                    std::function<void()> done) {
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
    // Lives on the heap until the completion callback runs it and deletes it.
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
            if (*done) (*done)();
            delete done;
        },
        pending);
    g_variant_unref(arguments);
}

namespace {

// A fresh token for one document, as 32 hex digits; empty when the system
// has no entropy to give.
std::string document_token() {
    // 16 bytes of entropy become 32 hex digits; an empty string tells the caller no token could be
    // made.
    unsigned char raw[16];
    if (::getentropy(raw, sizeof raw) != 0) return {};
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

// Checks in order: shape, bridge key, then either the token request or the current token, then
// payload; every refusal rejects the reply and returns before any state changes.
void Shell::Impl::handle_page_message(Window& window, const std::string& text, std::shared_ptr<ReplySink> reply) {
    auto parsed = parse_call_json(text);
    const bool asks_document = parsed && parsed->is_object() && parsed->contains("document");
    if (!parsed || !parsed->is_object() ||
        (!asks_document && (!parsed->contains("cmd") || !(*parsed)["cmd"].is_string()))) {
        reply->reject("malformed command call");
        return;
    }
    const SortedJson& msg = *parsed;
    std::string name = asks_document ? "the document token" : msg["cmd"].get<std::string>();
    auto key = msg.find("key");
    if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), key_)) {
        log::warn(kTarget, "refused {} from window {}: missing or wrong bridge key", utf8_lossy(name),
                  window.label());
        reply->reject("the command bridge key of this call is missing or wrong");
        return;
    }
    // Each document gets one token, asked by its page script when it starts;
    // a call must carry its window's current one. Anything else is refused
    // and leaves the document, its channels and its terminals as they are.
    auto& page = window.page();
    if (asks_document) {
        // A document gets its token only once, and only on a local page; a second request leaves
        // the first token as the only one.
        if (!window.page_is_local() || !page->nonce.empty()) {
            reply->reject("this document already has its token");
            return;
        }
        std::string token = document_token();
        if (token.empty()) {
            reply->reject("no document token can be made: the system gives no entropy");
            return;
        }
        page->nonce = token;
        reply->resolve(dump_compact(Json(token)));
        return;
    }
    // Remote pages have no token; the routing below refuses all they ask.
    if (window.page_is_local()) {
        auto doc = msg.find("doc");
        if (doc == msg.end() || !doc->is_string() || page->nonce.empty() ||
            !same_key(doc->get_ref<const std::string&>(), page->nonce)) {
            log::warn(kTarget, "refused {} from window {}: not from its current document", utf8_lossy(name),
                      window.label());
            reply->reject("this call is not from the window's current document");
            return;
        }
    }
    Payload payload;
    // A base64 "bytes" field takes priority over "args"; without either, the arguments are an
    // empty object.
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
    auto responder = std::make_shared<Responder>(name, std::move(reply));
    route(window, window.page(), std::move(name), std::move(payload), std::move(responder));
}

// Plain commands need a local page and an invoke_ hook that accepts them. Plug-in commands need a
// local page, a granted window, an allowed name and a registered handler; any of these missing
// gives the same ACL message.
void Shell::Impl::route(Window& window, std::shared_ptr<PageLink> page, std::string name, Payload payload,
                  std::shared_ptr<Responder> responder) {
    const bool local = window.page_is_local();
    if (!starts_with(name, "plugin:")) {
        if (!local) return responder->err(fmt::format("Command {} not allowed by ACL", name));
        CommandCall call{name, std::move(payload), window.label(), std::make_shared<LinkOpener>(page), responder};
        if (!invoke_ || !invoke_(std::move(call))) responder->err(fmt::format("Command {} not found", name));
        return;
    }
    const auto& granted = context_.granted_windows;
    const auto& allowed = context_.allowed_plugin_commands;
    const bool window_granted = std::find(granted.begin(), granted.end(), window.label()) != granted.end();
    const bool command_allowed = std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    auto command = plugin_commands_.find(name);
    if (!local || !window_granted || !command_allowed || command == plugin_commands_.end()) {
        return responder->err(fmt::format("Command {} not allowed by ACL", name));
    }
    // Non-object arguments, and byte payloads, reach the plug-in as an empty object.
    SortedJson args = std::holds_alternative<SortedJson>(payload) ? std::get<SortedJson>(payload) : SortedJson();
    if (!args.is_object()) args = SortedJson::object();
    // Plug-ins read numbers as the plain reader gives them.
    settle_kept_integers(args);
    PluginCall call{name, std::move(args), window, responder, page, {}};
    if (auto* bytes = std::get_if<BytesPayload>(&payload)) call.bytes = std::move(bytes->bytes);
    // An exception from the handler is logged and turned into an error reply naming the command.
    try {
        command->second(self, call);
    } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", name, e.what());
        responder->err(fmt::format("command {} failed: {}", name, e.what()));
    }
}

}  // namespace kelto::shell
