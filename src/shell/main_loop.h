// The GTK main loop as the core's main-thread executor.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/bridge.h"

namespace kelto::shell {

class MainLoop : public MainThread {
public:
    // Must be constructed on the thread that will run the GTK main loop.
    MainLoop();

    // Non-blocking FIFO post from any thread.
    void post(std::function<void()> task) override;

    bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

private:
    static int drain(void* self);
    std::thread::id main_id_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
};

}  // namespace kelto::shell
