/*
 * Assembles the window-free core: the runtime with the given worker count, an `App` context over
 * the shared states and runtime, a dispatcher over that context, then the three managed states.
 */
#include "app/core.h"

#include "modules/pty/state.h"
#include "modules/secrets/state.h"
#include "modules/shell/state.h"

namespace kelto {

void register_managed_states(StateRegistry& states) {
    states.manage(std::make_shared<pty::PtyState>());
    states.manage(std::make_shared<shell::ShellState>());
    states.manage(std::make_shared<secrets::SecretsState>());
}

Core::Core(EventSink& events, MainThread& main_thread, std::size_t workers)
    : runtime_(workers), app_{states_, runtime_, events, main_thread, nullptr}, dispatcher_(app_) {
    register_managed_states(states_);
}

}  // namespace kelto
