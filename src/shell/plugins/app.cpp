// The app plug-in: the application's identity and the webview's version.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {

// Registers five commands that take no arguments and read the shell context or WebKit each time
// they are called.
void install_app(Shell& shell) {
    command(shell, "plugin:app|name", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().product_name); });
    command(shell, "plugin:app|version", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().version); });
    command(shell, "plugin:app|identifier", [](Shell& s, PluginCall&) -> Result<Json> { return Json(s.context().identifier); });
    command(shell, "plugin:app|shell_version", [](Shell&, PluginCall&) -> Result<Json> {
        // The major, minor and micro numbers joined with dots, read from the WebKit library loaded
        // at run time.
        return Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                webkit_get_micro_version()));
    });
    // A constant: the GTK shell can open several windows.
    command(shell, "plugin:app|supports_multiple_windows", [](Shell&, PluginCall&) -> Result<Json> { return Json(true); });
}

}  // namespace kelto::shell::plugins
