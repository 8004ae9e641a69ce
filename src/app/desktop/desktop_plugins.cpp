/*
 * Installs the desktop plug-in commands on the window shell: window state, autostart, opener and
 * process control, after the application menu, with store and updater commands added last. Each
 * command reads its arguments from the call's JSON, gives a `Result` back through the call's
 * responder, and reports bad arguments in one shared message format. Window state uses a
 * file-backed store and a keeper created once per process; every new window is adopted by it, and
 * the state is saved again by an exit hook.
 */
#include "app/desktop/desktop_plugins.h"

#include <fmt/format.h>

#include "app/config.h"
#include "app/desktop/store_updater.h"
#include "app/runtime.h"
#include "platform/autostart/autostart.h"
#include "platform/log/log.h"
#include "platform/opener/opener.h"
#include "platform/process_control/process_control.h"
#include "platform/shell/menu_gtk.h"
#include "platform/shell/window_state_gtk.h"

namespace kelto::desktop {
namespace {

using shell::PluginCall;
using shell::Shell;

// The shared message, e.g. "invalid args `url` for command `plugin:opener|open_url`: expected a
// string".
std::string invalid(const PluginCall& c, const char* key, const char* expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, c.name, expected);
}

// A missing key and a non-string value fail alike; numbers are not converted to text.
Result<std::string> string_arg(const PluginCall& c, const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_string()) return fail(invalid(c, key, "a string"));
    return it->get<std::string>();
}

// Accepts only integer JSON values from 0 to 4294967295; -1, 4294967296 and 1.5 are all rejected
// as not u32.
Result<std::uint32_t> flags_arg(const PluginCall& c) {
    auto it = c.args.find("flags");
    if (it == c.args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > 0xffffffffLL)
        return fail(invalid(c, "flags", "u32"));
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

// Wraps a synchronous body: it runs on the calling thread and its result, value or error, is
// handed to the responder in one step.
void command(Shell& shell, std::string name, std::function<Result<Json>(PluginCall&)> body) {
    shell.set_plugin_command(std::move(name), [body = std::move(body)](Shell&, PluginCall& c) {
        c.responder->answer(body(c));
    });
}

// A successful `Status` becomes JSON null, so commands with nothing to return still answer.
Result<Json> done(const Status& s) {
    if (!s) return fail(s.error());
    return Json(nullptr);
}

void install_window_state(Shell& shell, shell::WindowStateKeeper& keeper) {
    command(shell, "plugin:window-state|filename",
            [](PluginCall&) -> Result<Json> { return Json(std::string(window_state::kFileName)); });
    command(shell, "plugin:window-state|save_window_state", [&keeper](PluginCall& c) -> Result<Json> {
        auto flags = flags_arg(c);
        if (!flags) return std::move(flags).take_error();
        return done(keeper.save_all(*flags));
    });
    command(shell, "plugin:window-state|restore_state", [&shell, &keeper](PluginCall& c) -> Result<Json> {
        auto label = string_arg(c, "label");
        if (!label) return std::move(label).take_error();
        auto flags = flags_arg(c);
        if (!flags) return std::move(flags).take_error();
        // The label must name an open window; an unknown label fails rather than restoring
        // nothing.
        shell::Window* w = shell.window(*label);
        if (!w) return fail(fmt::format("window not found: {}", *label));
        keeper.restore(*w, *flags);
        return Json(nullptr);
    });
}

void install_autostart(Shell& shell) {
    command(shell, "plugin:autostart|enable", [](PluginCall&) { return done(autostart::enable()); });
    command(shell, "plugin:autostart|disable", [](PluginCall&) { return done(autostart::disable()); });
    command(shell, "plugin:autostart|is_enabled", [](PluginCall&) -> Result<Json> {
        auto on = autostart::is_enabled();
        if (!on) return fail(on.error());
        return Json(*on);
    });
}

void install_opener(Shell& shell) {
    command(shell, "plugin:opener|open_url", [](PluginCall& c) -> Result<Json> {
        auto url = string_arg(c, "url");
        if (!url) return std::move(url).take_error();
        // Any non-null "with" value is refused before the URL is used; null and absence are
        // treated the same.
        if (auto with = c.args.find("with"); with != c.args.end() && !with->is_null())
            return fail("opening with a chosen program is not supported on this platform");
        return done(opener::open_url(*url, config::kOpenerScope));
    });
    // Registered directly instead of through `command`, because the answer is sent later from the
    // blocking pool rather than on return.
    shell.set_plugin_command("plugin:opener|reveal_item_in_dir", [](Shell&, PluginCall& c) {
        auto path = string_arg(c, "path");
        if (!path) return c.responder->err(path.error());
        // The desktop may take a while to start its file manager.
        Runtime::spawn_blocking([path = *path, r = c.responder] { r->answer(done(opener::reveal_item_in_dir(path))); });
    });
}

void install_process(Shell& shell) {
    command(shell, "plugin:process|exit", [](PluginCall& c) -> Result<Json> {
        // Bad exit-code arguments are answered as an error; only a valid code reaches
        // `exit_process`.
        auto code = process_control::exit_code_argument(c.args);
        if (!code) return std::move(code).take_error();
        process_control::exit_process(*code);
    });
    command(shell, "plugin:process|restart", [](PluginCall&) { return done(process_control::restart()); });
}

}  // namespace

Status install_desktop(Shell& shell, Core& core) {
    // The menu is installed first; if it fails, nothing else is installed and its error is
    // returned.
    if (auto s = shell::install_menu(shell, core.app()); !s) return s;

    // Both objects are created once and never deleted, so the window callback and the exit hook
    // below can use them until the process ends.
    static window_state::Store* store = new window_state::Store(window_state::default_file());
    // The saved file is read before the keeper is built and before any window is adopted.
    store->load();
    static shell::WindowStateKeeper* keeper = new shell::WindowStateKeeper(*store);
    // Also run at once for the configured windows, which are still hidden.
    shell.on_window_created([&shell](shell::Window& w) {
        shell::attach_menu(shell, w);
        keeper->adopt(w);
    });

    // Saves the kept state at exit; a failure is only logged, so exit goes on.
    process_control::add_exit_hook([] {
        if (auto s = keeper->save_all(window_state::kKept); !s)
            log::warn("kelto_lib::window_state", "cannot save the window state: {}", s.error());
    });
    // Connects the shell's exit to the exit hooks registered here and elsewhere.
    shell.on_exit([] { process_control::run_exit_hooks(); });

    // The remaining plug-ins are installed in a fixed order; none of these calls returns an error,
    // so once the menu is in place the function always succeeds.
    install_window_state(shell, *keeper);
    install_autostart(shell);
    install_opener(shell);
    install_process(shell);
    install_store(shell);
    install_updater(shell);
    return {};
}

}  // namespace kelto::desktop
