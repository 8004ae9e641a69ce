// The window-state plug-in: saved geometry put back and followed.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/process_control/process_control.h"
#include "platform/window_state/window_state.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/plugins.h"
#include "shell/window_state_gtk.h"

namespace kelto::shell::plugins {

void install_window_state(Shell& shell) {
    // The store and keeper are function statics created with new and never deleted here, so the
    // capture-less lambdas below can reach them and they are still alive when the exit hook runs.
    static window_state::Store* store = new window_state::Store(window_state::default_file(shell.context().identifier));
    // Loaded before the keeper is built, because on_window_created calls adopt at once for the
    // windows that already exist.
    store->load();
    static WindowStateKeeper* keeper = new WindowStateKeeper(*store);
    // Also run at once for the configured windows, which are still hidden.
    shell.on_window_created([](Window& w) { keeper->adopt(w); });
    // On exit, every window is saved with the kKept flags; a failed save is only logged and does
    // not stop the exit.
    process_control::add_exit_hook([] {
        if (auto s = keeper->save_all(window_state::kKept); !s)
            log::warn("kelto_lib::window_state", "cannot save the window state: {}", s.error());
    });

    command(shell, "plugin:window-state|filename",
            [](Shell&, PluginCall&) -> Result<Json> { return Json(std::string(window_state::kFileName)); });
    command(shell, "plugin:window-state|save_window_state", [](Shell&, PluginCall& c) -> Result<Json> {
        auto flags = u32_arg(c, "flags");
        if (!flags) return std::move(flags).take_error();
        // Saves all windows with the flags the page passed, not with kKept as the exit hook does.
        return done(keeper->save_all(*flags));
    });
    command(shell, "plugin:window-state|restore_state", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto label = string_arg(c, "label");
        if (!label) return std::move(label).take_error();
        auto flags = u32_arg(c, "flags");
        if (!flags) return std::move(flags).take_error();
        // An unknown label is answered with a failure naming it, and nothing is restored.
        Window* w = s.window(*label);
        if (!w) return fail(fmt::format("window not found: {}", *label));
        keeper->restore(*w, *flags);
        return Json(nullptr);
    });
}

}  // namespace kelto::shell::plugins
