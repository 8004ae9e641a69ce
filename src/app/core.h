// The window-free heart of the application: managed states, the runtime and
// the dispatcher, shared by the program and the headless test host.
#pragma once

#include <memory>

#include "app/command.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/states.h"

namespace kelto {

// Creates PtyState, ShellState and SecretsState in that order and registers
// each once by type.
void register_managed_states(StateRegistry& states);

class Core {
public:
    Core(EventSink& events, MainThread& main_thread, std::size_t workers = 0);

    StateRegistry& states() { return states_; }
    Runtime& runtime() { return runtime_; }
    App& app() { return app_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    void set_window_host(WindowHost* windows) { app_.windows = windows; }

private:
    StateRegistry states_;
    Runtime runtime_;
    App app_;
    Dispatcher dispatcher_;
};

}  // namespace kelto
