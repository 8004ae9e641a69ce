// The asynchronous runtime that command tasks run on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kelto {

class Runtime {
public:
    // Worker count defaults to the processors the system reports (at least 2).
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a task on the pool. Tasks must not block for long: waits on
    // outside processes or the network go to `spawn_blocking`.
    void spawn(std::function<void()> task);

    // Runs blocking work on a thread of its own, so no pool thread is pinned.
    // Exceptions are caught and logged at the thread's entry.
    static void spawn_blocking(std::function<void()> work);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace kelto
