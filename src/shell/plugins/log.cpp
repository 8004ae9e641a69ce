// The log plug-in: page records into the program's log.
#include "platform/log/log.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {

void install_log(Shell& shell) {
    command(shell, "plugin:log|log", [](Shell&, PluginCall& c) -> Result<Json> {
        auto message = string_arg(c, "message");
        if (!message) return std::move(message).take_error();
        // Level 3 is used when none is sent or the value is not an integer.
        int level = 3;
        if (auto l = c.args.find("level"); l != c.args.end() && l->is_number_integer()) level = l->get<int>();
        // Example: location "main.js:12" gives the target "webview:main.js:12".
        std::string target = "webview";
        if (auto loc = c.args.find("location"); loc != c.args.end() && loc->is_string())
            target += ":" + loc->get<std::string>();
        // 1 trace, 2 debug, 3 info, 4 warn, 5 error.
        if (level >= 5) log::error(target, "{}", *message);
        else if (level == 4) log::warn(target, "{}", *message);
        else if (level == 3) log::info(target, "{}", *message);
        // Success returns null; the record is written to the log, not returned.
        return Json(nullptr);
    });
}

}  // namespace kelto::shell::plugins
