/*
 * Starts shell commands as background jobs and keeps their combined stdout and stderr in a
 * LogRing. A LogRing is a circular byte buffer that grows up to a cap and counts every byte pushed
 * and every byte evicted. start_background_job spawns the child in its own group, then detaches
 * two reader threads and one waiter. The readers push into the ring under the job's log mutex. The
 * waiter stores the exit code or the signalled flag, then sets exited with release order.
 * background_logs_json copies the ring under the same mutex and loads exited with acquire order.
 */
#include "modules/agent_shell/background.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "common/text.h"
#include "modules/agent_shell/runner.h"

namespace kelto::agent_shell {

namespace {

// Sticks at the maximum instead of wrapping, so the byte totals never run backwards.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A clock set before the epoch gives 0 rather than a huge unsigned value.
std::uint64_t now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The lock is held per chunk only, so a logs request can copy the ring between reads.
void bg_reader_loop(BackgroundJob& job, UniqueFd pipe) {
    char buf[kReadSize];
    for (;;) {
        ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        // A read interrupted by a signal is retried instead of ending this stream's log.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end, or a read error
        std::lock_guard lock(job.log_mutex);
        job.log.push(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// A failed wait and an exit without a code both mark the job signalled. Storing exited last
// publishes whichever was stored.
void bg_waiter_loop(BackgroundJob& job, process::Child& child) {
    auto status = child.wait();
    if (status && status->code) job.exit_code.store(*status->code, std::memory_order_relaxed);
    else job.signalled.store(true, std::memory_order_relaxed);
    job.exited.store(true, std::memory_order_release);
}

}  // namespace

// Storage starts at the smaller of the cap and the initial room; append grows it only when bytes
// do not fit.
LogRing::LogRing(std::size_t cap, std::size_t initial_room) : buf_(std::min(cap, initial_room)), cap_(cap) {}

void LogRing::drop_front(std::size_t n) {
    // The caller keeps n at or below size_. An empty buffer keeps head at 0 and avoids a modulo by
    // zero.
    head_ = buf_.empty() ? 0 : (head_ + n) % buf_.size();
    size_ -= n;
}

void LogRing::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > buf_.size()) {
        // Grow (up to the cap), laying the retained bytes out from the start.
        std::size_t room = std::min(cap_, std::max(buf_.size() * 2, size_ + bytes.size()));
        std::vector<char> grown(room);
        std::string kept = copy_since(std::nullopt);
        std::memcpy(grown.data(), kept.data(), kept.size());
        buf_ = std::move(grown);
        head_ = 0;
    }
    // Example: buffer 8, head 6, size 1 gives tail 7. Three bytes then go one to index 7 and two
    // to indexes 0 and 1.
    std::size_t tail = (head_ + size_) % buf_.size();
    std::size_t first = std::min(bytes.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, bytes.data(), first);
    std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

// Chunks shorter than the cap evict just enough of the oldest bytes. With cap 10, size 8 and a
// 4-byte chunk, 2 are dropped. A chunk at least the cap long replaces everything with its own last
// cap bytes. With size 8 and a 15-byte chunk, 8 + 5 = 13 are dropped.
void LogRing::push(std::string_view chunk) {
    total_ = saturating_add(total_, chunk.size());
    if (chunk.size() < cap_) {
        if (size_ + chunk.size() > cap_) {
            std::size_t evict = size_ + chunk.size() - cap_;
            drop_front(evict);
            dropped_ = saturating_add(dropped_, evict);
        }
        append(chunk);
    } else {
        dropped_ = saturating_add(dropped_, saturating_add(size_, chunk.size() - cap_));
        drop_front(size_);
        append(chunk.substr(chunk.size() - cap_));
    }
}

// Offsets count from the first byte ever pushed, and oldest is the offset of the first byte still
// kept. A missing or older since copies everything kept; one at or past total copies nothing.
// Example: total 100, size 10, since 95 gives the last 5 bytes.
std::string LogRing::copy_since(std::optional<std::uint64_t> since) const {
    std::uint64_t oldest = total_ >= size_ ? total_ - size_ : 0;
    std::size_t skip = 0;
    if (since && *since >= oldest) {
        std::uint64_t s = *since - oldest;
        skip = s >= size_ ? size_ : static_cast<std::size_t>(s);
    }
    std::string out;
    out.resize(size_ - skip);
    if (out.empty()) return out;
    std::size_t start = (head_ + skip) % buf_.size();
    std::size_t first = std::min(out.size(), buf_.size() - start);
    std::memcpy(out.data(), buf_.data() + start, first);
    std::memcpy(out.data() + first, buf_.data(), out.size() - first);
    return out;
}

Result<std::shared_ptr<BackgroundJob>> start_background_job(const std::string& command,
                                                            const std::optional<std::string>& cwd) {
    process::Command description = one_shot_command(command);
    pipe_and_group(description, cwd);
    auto spawned = process::spawn(description);
    if (!spawned) return std::move(spawned).take_error();
    if (auto pipes = check_pipes(*spawned); !pipes) return std::move(pipes).take_error();
    auto child = std::make_shared<process::Child>(std::move(*spawned));
    // From here the child object is held by this function and then by the waiter's lambda; the job
    // keeps only its killer and start time.
    auto job = std::make_shared<BackgroundJob>(command, cwd, child->killer(), now_ms());
    // Each thread shares the job; the waiter, started last, also owns the
    // child. When the system refuses a thread the process is ended (so the
    // readers that started see the end) and reaped here.
    try {
        std::thread([job, pipe = std::move(child->stdout_fd)]() mutable { bg_reader_loop(*job, std::move(pipe)); })
            .detach();
        std::thread([job, pipe = std::move(child->stderr_fd)]() mutable { bg_reader_loop(*job, std::move(pipe)); })
            .detach();
        std::thread([job, child] { bg_waiter_loop(*job, *child); }).detach();
    } catch (const std::exception& e) {
        (void)job->killer.signal_group(SIGKILL);
        (void)child->wait();
        return fail(e.what());
    }
    return job;
}

// next_offset is the running total, so passing it back as sinceOffset returns only bytes pushed
// after this call. Decoding happens after the lock is released.
Json background_logs_json(BackgroundJob& job, std::optional<std::uint64_t> since) {
    std::string bytes;
    std::uint64_t total, dropped;
    {
        std::lock_guard lock(job.log_mutex);
        bytes = job.log.copy_since(since);
        total = job.log.total();
        dropped = job.log.dropped();
    }
    bool exited = job.exited.load(std::memory_order_acquire);
    Json out = Json::object();
    out["bytes"] = utf8_lossy(bytes);
    out["next_offset"] = total;
    out["dropped"] = dropped;
    out["exited"] = exited;
    out["exit_code"] = exit_code_json(exited ? job.ended_code() : std::nullopt);
    return out;
}

// Reads no ring state, so it needs no log lock; the exit code is reported only once exited is
// seen.
Json background_info_json(std::uint32_t handle, const BackgroundJob& job) {
    bool exited = job.exited.load(std::memory_order_acquire);
    Json out = Json::object();
    out["handle"] = handle;
    out["command"] = job.command;
    out["cwd"] = job.cwd ? Json(*job.cwd) : Json(nullptr);
    out["started_at_ms"] = job.started_at_ms;
    out["exited"] = exited;
    out["exit_code"] = exit_code_json(exited ? job.ended_code() : std::nullopt);
    return out;
}

// The signal's outcome is discarded; the command answers the same either way.
void kill_background_job(BackgroundJob& job) { (void)job.killer.signal_group(SIGKILL); }

}  // namespace kelto::agent_shell
