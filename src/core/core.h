// The window-free heart of the application: managed states, the runtime and
// the dispatcher over a command table, shared by the program and the
// headless test host.
#pragma once

#include <cstddef>
#include <span>

#include "core/command.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "core/states.h"

namespace kelto {

class Core {
public:
    Core(EventSink& events, MainThread& main_thread, std::span<const CommandSpec> table, std::size_t workers = 0);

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
