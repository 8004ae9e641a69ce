/*
 * Runs command tasks on a Boost.Asio thread pool, or blocking work on a detached thread of its
 * own, and wraps each callable in run_guarded so an exception is logged instead of escaping the
 * thread. The pool sits behind its own struct, so the header needs no Asio includes.
 */
#include "core/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <thread>

#include "platform/log/log.h"

namespace kelto {

namespace {
constexpr const char* kTarget = "kelto_lib::runtime";

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log::error(kTarget, "task failed: {}", e.what());
    } catch (...) {
        log::error(kTarget, "task failed with an unknown exception");
    }
}
}  // namespace

struct Runtime::Pool {
    explicit Pool(std::size_t n) : pool(n) {}
    boost::asio::thread_pool pool;
};

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) {
        workers = std::thread::hardware_concurrency();
        if (workers < 2) workers = 2;
    }
    pool_ = std::make_unique<Pool>(workers);
}

Runtime::~Runtime() {
    // Stopping before joining lets queued tasks that have not started be dropped, so destruction
    // does not wait for the whole queue.
    pool_->pool.stop();
    pool_->pool.join();
}

void Runtime::spawn(std::function<void()> task) {
    boost::asio::post(pool_->pool, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> work) {
    std::thread([work = std::move(work)] { run_guarded(work); }).detach();
}

}  // namespace kelto
