// The autostart plug-in: the user's start-at-login entry for this program.
#include "platform/autostart/autostart.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

// The product name and description identify the login entry. Each command builds it afresh from
// the context.
autostart::Program program(Shell& shell) {
    return {shell.context().product_name, shell.context().description};
}

}  // namespace

void install_autostart(Shell& shell) {
    command(shell, "plugin:autostart|enable",
            [](Shell& s, PluginCall&) { return done(autostart::enable(program(s))); });
    command(shell, "plugin:autostart|disable",
            [](Shell& s, PluginCall&) { return done(autostart::disable(program(s))); });
    command(shell, "plugin:autostart|is_enabled", [](Shell& s, PluginCall&) -> Result<Json> {
        auto on = autostart::is_enabled(program(s));
        // A failed check passes its error to the page instead of reporting false.
        if (!on) return fail(on.error());
        return Json(*on);
    });
}

}  // namespace kelto::shell::plugins
