/*
 * The members are built in declaration order, so app_ already refers to the finished states_ and
 * runtime_ when dispatcher_ takes it; windows stay null until set_window_host is called.
 */
#include "core/core.h"

namespace kelto {

Core::Core(EventSink& events, MainThread& main_thread, std::span<const CommandSpec> table, std::size_t workers)
    : runtime_(workers), app_{states_, runtime_, events, main_thread, nullptr}, dispatcher_(app_, table) {}

}  // namespace kelto
