/*
 * Implements the recording fakes: emitted events are kept under a mutex until taken, and posted
 * main-thread tasks wait in a queue until a test thread waits for a count and runs them.
 */
#include "fake_app_support.h"

#include <chrono>
#include <stdexcept>

namespace kelto::testing {

void RecordedEvents::emit_all(std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, Json>> RecordedEvents::taken() {
    std::lock_guard lock(mutex_);
    // Hands back everything recorded and leaves the list empty, so each call sees only newer
    // events.
    return std::exchange(events_, {});
}

void QueuedMainThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

void QueuedMainThread::run_when_queued(std::size_t n) {
    std::deque<std::function<void()>> tasks;
    {
        std::unique_lock lock(mutex_);
        // Throws if fewer than n tasks arrive within 30 seconds.
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return tasks_.size() >= n; }))
            throw std::runtime_error("main-thread work never arrived");
        // Tasks run after the lock is released, so a task that posts again does not deadlock; its
        // post waits for a later run.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
}

std::size_t QueuedMainThread::queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace kelto::testing
