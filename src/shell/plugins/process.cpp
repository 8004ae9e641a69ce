// The process plug-in: exit and restart, after the exit hooks.
#include "platform/process_control/process_control.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {

void install_process(Shell& shell) {
    // The exit code is read from the call's arguments. A missing or invalid code is answered as an
    // error before anything exits.
    command(shell, "plugin:process|exit", [](Shell&, PluginCall& c) -> Result<Json> {
        auto code = process_control::exit_code_argument(c.args);
        if (!code) return std::move(code).take_error();
        process_control::exit_process(*code);
    });
    // done turns restart's status into the answer: null on success, the error otherwise.
    command(shell, "plugin:process|restart", [](Shell&, PluginCall&) { return done(process_control::restart()); });
    // Hooks added with add_exit_hook run when the shell exits; the store plug-in's save_all is one
    // of them.
    shell.on_exit([] { process_control::run_exit_hooks(); });
}

}  // namespace kelto::shell::plugins
