/*
 * Runs tasks posted from any thread on the GTK main thread in posting order, using at most one
 * pending GLib idle source, which drains the whole queue.
 */
#include "shell/main_loop.h"

#include <glib.h>

#include <exception>

#include "platform/log/log.h"

namespace kelto::shell {

MainLoop::MainLoop() : main_id_(std::this_thread::get_id()) {}

void MainLoop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
        scheduled_ = true;
        // One idle source drains the queue, so tasks keep their order.
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::drain, this, nullptr);
    }
}

int MainLoop::drain(void* self) {
    auto* loop = static_cast<MainLoop*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(loop->mutex_);
        // Swapping out the queue and clearing scheduled_ under the lock means tasks posted while
        // this batch runs get a new idle source and run after it; a task that throws is logged and
        // the rest still run.
        batch.swap(loop->tasks_);
        loop->scheduled_ = false;
    }
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& e) {
            log::error("kelto_lib::shell", "main-thread task failed: {}", e.what());
        } catch (...) {
            log::error("kelto_lib::shell", "main-thread task failed");
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace kelto::shell
