// The app plug-in: the application's identity, how it was installed, the
// webview's version, and the app events a page can listen to. The one app
// event on Linux is "theme-changed" ("light" or "dark", when the desktop's
// preference for a dark theme changes).
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "platform/bundle/bundle_type.h"
#include "shell/channels.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

constexpr std::string_view kThemeChanged = "theme-changed";

struct AppListener {
    std::weak_ptr<PageLink> page;
    std::uint32_t channel_id;
    std::shared_ptr<Channel> channel;
};

std::vector<AppListener>& listeners() {
    static auto* l = new std::vector<AppListener>;
    return *l;
}

std::string current_theme() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
}

void watch_theme() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    static std::string last = current_theme();
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                         std::string now = current_theme();
                         if (now == last) return;
                         last = now;
                         std::erase_if(listeners(), [](const AppListener& l) { return !l.page.lock() || !l.page.lock()->open(); });
                         for (auto& l : listeners()) (void)l.channel->send(Json(now));
                     }),
                     nullptr);
}

Result<std::uint32_t> channel_arg(const PluginCall& c, const char* key) {
    auto it = c.args.find(key);
    std::string prefix = "__CHANNEL__:";
    if (it != c.args.end() && it->is_string() && it->get<std::string>().rfind(prefix, 0) == 0) {
        try {
            return static_cast<std::uint32_t>(std::stoul(it->get<std::string>().substr(prefix.size())));
        } catch (...) {
        }
    }
    if (it != c.args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return fail(fmt::format("invalid args `{}` for command `{}`: expected a channel", key, c.name));
}

Status app_event_arg(const PluginCall& c) {
    auto event = string_arg(c, "event");
    if (!event) return fail(event.error());
    if (*event != kThemeChanged)
        return fail(fmt::format("the app event `{}` is not delivered on this platform (only `{}`)", *event, kThemeChanged));
    return {};
}

}  // namespace

void install_app(Shell& shell) {
    command(shell, "plugin:app|name", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().product_name); });
    command(shell, "plugin:app|version", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().version); });
    command(shell, "plugin:app|identifier", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().identifier); });
    command(shell, "plugin:app|shell_version", [](Shell&, PluginCall&) -> Result<Json> {
        return Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                webkit_get_micro_version()));
    });
    command(shell, "plugin:app|supports_multiple_windows", [](Shell&, PluginCall&) -> Result<Json> { return Json(true); });
    command(shell, "plugin:app|bundle_type", [](Shell&, PluginCall&) -> Result<Json> {
        std::error_code ec;
        std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        auto type = bundle::bundle_type(exe, [](const char* name) { return std::getenv(name); });
        return type ? Json(*type) : Json(nullptr);
    });
    command(shell, "plugin:app|register_listener", [](Shell&, PluginCall& c) -> Result<Json> {
        if (auto e = app_event_arg(c); !e) return fail(e.error());
        auto id = channel_arg(c, "handler");
        if (!id) return std::move(id).take_error();
        watch_theme();
        listeners().push_back({c.page, *id, c.page->channel(*id, c.page)});
        return Json(nullptr);
    });
    command(shell, "plugin:app|remove_listener", [](Shell&, PluginCall& c) -> Result<Json> {
        if (auto e = app_event_arg(c); !e) return fail(e.error());
        auto id = channel_arg(c, "channelId");
        if (!id) return std::move(id).take_error();
        std::erase_if(listeners(), [&](const AppListener& l) {
            auto page = l.page.lock();
            return !page || !page->open() || (page == c.page && l.channel_id == *id);
        });
        return Json(nullptr);
    });
}

}  // namespace kelto::shell::plugins
