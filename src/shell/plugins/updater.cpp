// The updater plug-in: check, download (with progress on a channel) and
// install; web/src/shell-api.d.ts has the arguments and answers.
#include <fmt/format.h>

#include <memory>

#include "core/runtime.h"
#include "platform/process_control/process_control.h"
#include "platform/updater/updater.h"
#include "shell/channels.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

// The page sends a channel as this prefix followed by the channel id in decimal.
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// Minimum number of new bytes between progress events: 64 KiB.
constexpr std::uint64_t kProgressStep = 64 * 1024;

// Only the first configured endpoint is used, and an empty list leaves the endpoint empty. Test
// hooks, when present and non-empty, override the endpoint and pubkey and can supply a roots file.
updater::Settings settings_of(Shell& shell) {
    const auto& configured = shell.context().updater;
    updater::Settings s;
    s.endpoint = configured.endpoints.empty() ? std::string() : configured.endpoints.front();
    s.pubkey = configured.pubkey;
    s.current_version = shell.context().version;
    if (auto* hooks = shell.test_hooks()) {
        if (!hooks->updater_endpoint.empty()) s.endpoint = hooks->updater_endpoint;
        if (!hooks->updater_pubkey.empty()) s.pubkey = hooks->updater_pubkey;
        if (!hooks->updater_roots.empty()) s.roots_file = hooks->updater_roots;
    }
    return s;
}

// The optional `onEvent` channel of the calling page.
Result<std::shared_ptr<Channel>> event_channel(const PluginCall& c) {
    auto it = c.args.find("onEvent");
    // Absent or null means no events. An empty shared_ptr stands for that.
    if (it == c.args.end() || it->is_null()) return std::shared_ptr<Channel>();
    const std::string text = it->is_string() ? it->get<std::string>() : std::string();
    std::uint32_t id = 0;
    // Accepts only the prefix followed by one to nine digits, e.g. "__CHANNEL__:12". Nine digits
    // stay below 4294967296, so stoul's result fits uint32_t. A non-string value becomes empty
    // text and fails the prefix test.
    if (text.rfind(kChannelPrefix, 0) != 0 || text.size() == kChannelPrefix.size() ||
        text.find_first_not_of("0123456789", kChannelPrefix.size()) != std::string::npos ||
        text.size() > kChannelPrefix.size() + 9)
        return fail(fmt::format("invalid args `onEvent` for command `{}`: expected a channel", c.name));
    id = static_cast<std::uint32_t>(std::stoul(text.substr(kChannelPrefix.size())));
    // Resolves the id among the calling page's channels.
    return c.page->channel(id, c.page);
}

// Sends {event: "progress", received, total} at most every 64 KiB and at the end.
http::Progress progress_to(std::shared_ptr<Channel> channel) {
    // No channel gives an empty progress callback.
    if (!channel) return {};
    // The last-sent mark is shared, so every copy of the callback updates the same count.
    auto last = std::make_shared<std::uint64_t>(0);
    return [channel, last](std::uint64_t received, std::optional<std::uint64_t> total) {
        // Skips unless 64 KiB has arrived since the last event or the download is complete. With
        // total 100000: 70000 sends (last = 70000), and 100000 sends because it equals total. With
        // no total, only the 64 KiB steps send.
        if (received - *last < kProgressStep && (!total || received != *total)) return;
        *last = received;
        (void)channel->send(Json{{"event", "progress"},
                                 {"received", received},
                                 {"total", total ? Json(*total) : Json(nullptr)}});
    };
}

Result<Json> download(updater::Updater& u, const std::shared_ptr<Channel>& channel) {
    auto size = u.download(progress_to(channel));
    if (!size) return std::move(size).take_error();
    // The finished event carries the byte count that download returned. Send failures are ignored.
    if (channel) (void)channel->send(Json{{"event", "finished"}, {"size", *size}});
    return Json(nullptr);
}

// Replaces the program, then starts it again; answers only when that fails.
Result<Json> install(updater::Updater& u) {
    // A failed install stops before any restart is tried.
    if (auto s = u.install(); !s) return fail(s.error());
    // A restart failure after a successful install gets its own message, since the program's files
    // have already changed.
    if (auto s = process_control::restart(); !s) return fail("the update is installed, but " + s.error());
    return Json(nullptr);
}

}  // namespace

void install_updater(Shell& shell) {
    // One updater for the process, made on first use; the network and the
    // disk work run off the main thread.
    auto shared = std::make_shared<std::shared_ptr<updater::Updater>>();
    // Captures shell by reference, so the shell must outlive these commands. The updater is built
    // lazily from settings_of on first use.
    auto get = [shared, &shell]() -> updater::Updater& {
        if (!*shared) *shared = std::make_shared<updater::Updater>(settings_of(shell));
        return **shared;
    };
    shell.set_plugin_command("plugin:updater|check", [get](Shell&, PluginCall& c) {
        // get runs in the handler before spawning, so the updater is built on the calling thread,
        // never inside a worker.
        updater::Updater& u = get();
        // The worker holds a reference to the updater. The updater stays alive because `shared`
        // owns it and every command's get captures `shared`.
        Runtime::spawn_blocking([&u, r = c.responder] {
            auto check = u.check();
            if (!check) return r->err(check.error());
            // An empty release date answers null.
            r->ok(Json{{"available", check->newer},
                       {"version", check->release.version},
                       {"currentVersion", check->current_version},
                       {"notes", check->release.notes},
                       {"date", check->release.date.empty() ? Json(nullptr) : Json(check->release.date)}});
        });
    });
    // Both names share one handler; it differs only in whether install follows a successful
    // download.
    for (const char* name : {"download", "download_and_install"}) {
        const bool and_install = std::string_view(name) == "download_and_install";
        shell.set_plugin_command(std::string("plugin:updater|") + name, [get, and_install](Shell&, PluginCall& c) {
            auto channel = event_channel(c);
            // A bad onEvent is refused before any work starts.
            if (!channel) return c.responder->err(channel.error());
            updater::Updater& u = get();
            Runtime::spawn_blocking([&u, channel = *channel, and_install, r = c.responder] {
                auto done = download(u, channel);
                // Install runs only after a successful download.
                if (done && and_install) done = install(u);
                r->answer(std::move(done));
            });
        });
    }
    shell.set_plugin_command("plugin:updater|install", [get](Shell&, PluginCall& c) {
        updater::Updater& u = get();
        Runtime::spawn_blocking([&u, r = c.responder] { r->answer(install(u)); });
    });
}

}  // namespace kelto::shell::plugins
