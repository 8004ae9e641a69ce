// The opener plug-in: addresses in the desktop's own programs, items shown in
// the file manager.
#include "core/runtime.h"
#include "platform/opener/opener.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {

void install_opener(Shell& shell) {
    command(shell, "plugin:opener|open_url", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto url = string_arg(c, "url");
        if (!url) return std::move(url).take_error();
        if (auto with = c.args.find("with"); with != c.args.end() && !with->is_null())
            return fail("opening with a chosen program is not supported on this platform");
        return done(opener::open_url(*url, s.context().opener_scope));
    });
    shell.set_plugin_command("plugin:opener|reveal_item_in_dir", [](Shell&, PluginCall& c) {
        auto path = string_arg(c, "path");
        if (!path) return c.responder->err(path.error());
        // The desktop may take a while to start its file manager.
        Runtime::spawn_blocking([path = *path, r = c.responder] { r->answer(done(opener::reveal_item_in_dir(path))); });
    });
}

}  // namespace kelto::shell::plugins
