#include "shell/main_loop.h"

#include <glib.h>

#include <exception>
#include <future>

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

void MainLoop::post_and_wait(std::function<void()> task) {
    if (on_main_thread()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([task = std::move(task), done] {
        try {
            task();
        } catch (...) {
        }
        done->set_value();
    });
    future.wait();
}

}  // namespace kelto::shell
