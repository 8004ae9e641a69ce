// The shell's own commands that the capability grants the pages. Those with
// no meaning here (menu|set_as_help_menu_for_nsapp,
// menu|set_as_windows_menu_for_nsapp, window|activity_name,
// window|scene_identifier, and webview|internal_toggle_devtools in a release
// build) answer honestly that they are not supported.
#include "shell/plugins/plugins.h"

#include <fmt/format.h>

#include "shell/plugins/desktop.h"
#include "shell/shell_private.h"

namespace kelto::shell {
namespace plugins {
namespace {

// Builds the shared rejection text `"invalid args `key` for command `command`: expected …"` used
// by every argument reader.
std::string invalid(std::string_view command, const char* key, const char* expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

}  // namespace

Result<std::string> string_arg(std::string_view command, const SortedJson& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fail(invalid(command, key, "a string"));
    return it->get<std::string>();
}

Result<std::vector<std::string>> list_arg(std::string_view command, const SortedJson& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return fail(invalid(command, key, "a sequence"));
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return fail(invalid(command, key, "a string"));
        out.push_back(v.get<std::string>());
    }
    return out;
}

Result<std::uint32_t> u32_arg(std::string_view command, const SortedJson& args, const char* key) {
    auto it = args.find(key);
    // Accepts integers from 0 to `UINT32_MAX` only. -1, 4294967296 and floats such as 3.0 all
    // fail.
    if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > UINT32_MAX))
        return fail(invalid(command, key, "u32"));
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Wraps a body so its result, value or error, goes straight to the call's responder. Commands
// registered through `set_plugin_command` directly, like the opener's `reveal_item_in_dir`, answer
// for themselves.
void command(Shell& shell, std::string name, std::function<Result<Json>(Shell&, PluginCall&)> body) {
    shell.set_plugin_command(std::move(name), [body = std::move(body)](Shell& s, PluginCall& c) {
        c.responder->answer(body(s, c));
    });
}

// A successful `Status` becomes a JSON null; a failed one becomes an error carrying its message.
Result<Json> done(const Status& status) {
    if (!status) return fail(status.error());
    return Json(nullptr);
}

void install_desktop_plugins(Shell& shell) {
    install_window_state(shell);
    install_autostart(shell);
    install_opener(shell);
    install_process(shell);
    install_store(shell);
    install_updater(shell);
}

}  // namespace plugins

void install_plugin_commands(Shell& shell) {
    // Each allowed command name first gets a handler that answers it is not supported here. The
    // plug-in installs that follow register their own commands after it.
    for (std::string_view name : shell.context().allowed_plugin_commands) {
        shell.set_plugin_command(std::string(name), [](Shell&, PluginCall& c) {
            c.responder->err(fmt::format("{} is not supported on this platform", c.name));
        });
    }
    plugins::install_event(shell);
    plugins::install_window(shell);
    plugins::install_webview(shell);
    plugins::install_app(shell);
    plugins::install_os(shell);
    plugins::install_log(shell);
    plugins::install_path(shell);
    plugins::install_resources(shell);
    plugins::install_image(shell);
    plugins::install_menu(shell);
    plugins::install_tray(shell);
    plugins::install_selection(shell);
}

}  // namespace kelto::shell
