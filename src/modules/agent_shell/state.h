// Working-directory-tracking shell sessions and background processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace kelto::agent_shell {

// One session: only a remembered directory; every run starts a new shell.
struct ShellSession {
    explicit ShellSession(std::string dir) : cwd(std::move(dir)) {}

    std::mutex cwd_mutex;
    std::string cwd;  // under `cwd_mutex`
    std::atomic<bool> fresh{true};  // no run has produced a result yet

    std::string current_cwd() {
        std::lock_guard lock(cwd_mutex);
        return cwd;
    }
    void move_to(std::string dir) {
        std::lock_guard lock(cwd_mutex);
        cwd = std::move(dir);
    }
};

inline constexpr std::size_t kLogCap = 4194304;

// The last `cap` bytes of a process's output, with absolute offsets: the
// byte at offset k is the (k+1)-th byte ever appended. The buffer grows as
// output arrives (doubling, up to the cap), so a quiet job holds little.
class LogRing {
public:
    explicit LogRing(std::size_t cap = kLogCap, std::size_t initial_room = 0);

    void push(std::string_view chunk);
    // The retained bytes from offset `since` on (all of them when `since`
    // is absent or older than the oldest retained byte).
    std::string copy_since(std::optional<std::uint64_t> since) const;

    std::size_t size() const { return size_; }
    std::uint64_t total() const { return total_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    void drop_front(std::size_t n);
    void append(std::string_view bytes);

    std::vector<char> buf_;  // a circular buffer, grown up to `cap_`
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t cap_;
    std::uint64_t total_ = 0;    // saturating
    std::uint64_t dropped_ = 0;  // saturating
};

// One started process, shared by the job table, its reader and waiter
// threads and command calls in progress.
struct BackgroundJob {
    BackgroundJob(std::string cmd, std::optional<std::string> dir, process::Killer k, std::uint64_t started)
        : command(std::move(cmd)), cwd(std::move(dir)), killer(std::move(k)), started_at_ms(started) {}

    const std::string command;
    const std::optional<std::string> cwd;
    process::Killer killer;  // the waiter thread holds the child itself
    const std::uint64_t started_at_ms;
    std::mutex log_mutex;
    LogRing log;  // under `log_mutex`
    std::atomic<std::int32_t> exit_code{0};
    std::atomic<bool> exited{false};
    std::atomic<bool> signalled{false};

    // The exit status once the process exited; none while it runs, after a
    // signal or after a failed wait.
    std::optional<int> ended_code() const {
        if (!exited.load(std::memory_order_acquire)) return std::nullopt;
        if (signalled.load(std::memory_order_relaxed)) return std::nullopt;
        return exit_code.load(std::memory_order_relaxed);
    }
};

class ShellState {
public:
    ShellState() = default;
    ShellState(const ShellState&) = delete;
    ShellState& operator=(const ShellState&) = delete;

    std::shared_mutex sessions_mutex;
    std::map<std::uint32_t, std::shared_ptr<ShellSession>> sessions;
    std::shared_mutex jobs_mutex;
    std::map<std::uint32_t, std::shared_ptr<BackgroundJob>> jobs;
    std::atomic<std::uint32_t> next_session_id{1};
    std::atomic<std::uint32_t> next_job_handle{1};
};

}  // namespace kelto::agent_shell
