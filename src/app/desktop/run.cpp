#include <cstdio>
#include <cstdlib>

#include "app/assembly.h"
#include "app/desktop/desktop.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"

namespace kelto {

namespace desktop {

void run(const Options& options) {
    // 1. The builder with this launch's key.
    shell::Builder builder(startup::bridge_key(), options.hooks);
    log::open_file(log::default_log_file(config::kIdentifier, config::kProductName));

    // 2. The managed states (the core registers them in order, once each).
    // The core lives as long as the process: quitting ends the process.
    Core* core = nullptr;
    try {
        core = make_core(builder.events(), builder.main_thread()).release();
    } catch (const std::exception& e) {
        startup::fatal(e.what());
    }
    core->set_window_host(&builder.windows());

    // 3. The setup hook, then the invoke handler.
    builder.setup([core](shell::Shell& s) { return setup(s, *core); });
    shell::InvokeHandler invoke = [core](CommandCall call) { return core->dispatcher().invoke(std::move(call)); };
    if (options.wrap_invoke) invoke = options.wrap_invoke(std::move(invoke), *core);
    builder.invoke_handler(std::move(invoke));

    // 4. The configuration on its own thread.
    AppContext context = startup::build_context();

    // 5. The application.
    auto app = builder.build(std::move(context));
    if (!app) startup::fatal_exit("error while building the application shell: " + app.error(), 1);

    // A display is there: the Secret Service may show its unlock prompt.
    keychain::allow_prompts(true);

    // 6. The event loop: the configured windows, the setup hook, then events.
    (*app)->run();
    (void)app->release();  // windows and webviews go with the process
}

}  // namespace desktop

void run() {
    desktop::run({});
    // Worker threads may still be running; end without tearing them down.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace kelto
