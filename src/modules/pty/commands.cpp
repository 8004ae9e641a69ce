/*
 * Runs shell sessions on pseudo-terminals for the page's pty commands. pty_open holds one lock
 * while it opens a terminal pair, starts the shell on its slave side and starts three threads that
 * share one PendingOutput: a reader, a flusher that sends to the page's channel, and a waiter that
 * waits for the shell to exit. The session is then stored under a new id in PtyState, and
 * pty_write and pty_resize look it up there. Closing removes the id, hangs up the shell and stops
 * the reader. The last reference is dropped on a thread of its own, which kills the shell if it
 * outlives a short grace period.
 */
#include "modules/pty/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "modules/pty/session.h"
#include "modules/pty/shell_init.h"
#include "modules/pty/state.h"
#include "platform/dirs/dirs.h"
#include "platform/log/log.h"
#include "platform/threads/thread_name.h"

namespace kelto::pty {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "kelto_lib::modules::pty";
constexpr const char* kInitTarget = "kelto_lib::modules::pty::shell_init";

// A write the shell does not take within this time fails instead of
// holding the main thread.
constexpr std::chrono::milliseconds kWriteTimeout{2000};
// How long a closed session's shell may ignore its hang-up before it is killed.
constexpr std::chrono::milliseconds kHangupGrace{500};

// Serialises the opening of terminals.
std::mutex pty_spawn_lock;

// stat follows symbolic links, so a link to a directory counts as a directory; any stat failure
// counts as not a directory.
bool is_dir(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries in order: the requested directory, then home, then the process's current directory. For
// example, a cwd of a missing path with a valid home gives home. It is nullopt only when all three
// fail.
std::optional<fs::path> resolve_pty_cwd(const std::optional<std::string>& cwd) {
    if (cwd && is_dir(*cwd)) return fs::path(*cwd);
    if (auto home = dirs::home_dir(); home && is_dir(*home)) return *home;
    std::error_code ec;
    auto current = fs::current_path(ec);
    if (!ec) return current;
    return std::nullopt;
}

// The shared_ptr is copied under the shared lock, so a close that erases the entry meanwhile
// cannot free the session while the caller uses it. The lock is released before logging. A missing
// id gives null.
std::shared_ptr<PtySession> lookup_pty_session(PtyState& state, std::uint32_t id, std::string_view command) {
    std::shared_ptr<PtySession> session;
    {
        std::shared_lock lock(state.sessions_mutex);
        auto it = state.sessions.find(id);
        if (it != state.sessions.end()) session = it->second;
    }
    if (!session) log::warn(kTarget, "{}: unknown id={}", command, id);
    return session;
}

// Runs `body` on a new thread with the given name; nullopt (and the reason
// in `error`) when the system refuses the thread.
template <class F>
std::optional<std::thread> start_thread(std::string name, F body, std::string& error) {
    // std::thread's constructor throws when the system cannot start a thread, and that lands in
    // the outer catch. Exceptions from body are caught inside the thread and logged, because one
    // escaping a thread function would call std::terminate.
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            threads::set_current_name(name);
            try {
                body();
            } catch (const std::exception& e) {
                log::error(kTarget, "{} failed: {}", name, e.what());
            } catch (...) {
                log::error(kTarget, "{} failed", name);
            }
        });
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// The killer is copied first because the reset may be the last reference, which runs the session's
// destructor here; the logged time measures that release.
void pty_drop_session(std::shared_ptr<PtySession> session, std::uint32_t id) {
    auto started = std::chrono::steady_clock::now();
    process::Killer killer = session->killer;
    session.reset();
    log::info(kTarget, "pty session id={} dropped in {}ms", id,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // Every handle of the master is gone now, so the terminal is hung up; a
    // shell that ignores both hang-ups is not left running.
    if (!killer.wait_reaped(kHangupGrace)) (void)killer.signal(SIGKILL);
}

}  // namespace

// Ends a session as `pty_close` does; also run when its page's channel closes.
void close_pty_session(PtyState& state, std::uint32_t id) {
    std::shared_ptr<PtySession> session;
    {
        // This is an exclusive lock because the entry is erased; each id can therefore be taken
        // out by one caller only.
        std::unique_lock lock(state.sessions_mutex);
        auto it = state.sessions.find(id);
        if (it != state.sessions.end()) {
            session = std::move(it->second);
            state.sessions.erase(it);
        }
    }
    // An unknown or already closed id only logs at debug level, so closing twice, or a pty_close
    // followed by the channel-closed path, is harmless.
    if (!session) {
        log::debug(kTarget, "pty_close: unknown id={}", id);
        return;
    }
    {
        // The session's killer is only signalled under killer_mutex. A failed SIGHUP is logged and
        // closing goes on.
        std::lock_guard lock(session->killer_mutex);
        if (auto killed = session->killer.signal(SIGHUP); !killed)
            log::debug(kTarget, "pty_close: kill id={} returned {}", id, killed.error());
    }
    // Tells the reader thread to stop reading, so the reader does not outlive the closed session.
    session->reader_stop->trigger();
    log::info(kTarget, "pty closed id={}", id);
    std::string error;
    // The drop waits up to kHangupGrace (500ms) for the shell to be reaped, so it runs off the
    // calling thread, which may be the main thread.
    auto drop = start_thread(
        "kelto-pty-drop-" + std::to_string(id),
        [session = std::move(session), id]() mutable { pty_drop_session(std::move(session), id); }, error);
    if (drop) drop->detach();
    else log::warn(kTarget, "spawn pty drop thread: {}", error);
}

Answer pty_open(Invocation& inv) {
    const auto& args = inv.args();
    auto cols = static_cast<std::uint16_t>(args.num("cols"));
    auto rows = static_cast<std::uint16_t>(args.num("rows"));
    auto cwd = args.opt_str("cwd");
    auto channel = args.channel("onEvent");
    auto& state = inv.state<PtyState>();

    std::shared_ptr<PtySession> session;
    {
        // One open at a time: the lock covers everything from the pair to the waiter thread, and
        // every early return goes through failed, which unlocks before logging.
        std::unique_lock spawn_lock(pty_spawn_lock);
        auto failed = [&](const std::string& text) -> Answer {
            spawn_lock.unlock();
            log::error(kTarget, "pty_open failed: {}", text);
            return fail(text);
        };

        // rows come before cols here and in pty_resize.
        auto pair = open_pair(rows, cols);
        if (!pair) return failed(pair.error());

        std::string shell = choose_shell();
        ShellKind kind = shell_kind_of(shell);
        process::Command command(shell);
        command.env.set("TERM", "xterm-256color");
        command.env.set("COLORTERM", "truecolor");
        command.env.set("KELTO_TERMINAL", "1");

        if (auto dir = resolve_pty_cwd(cwd)) {
            log::info(kInitTarget, "pty cwd: {}", utf8_lossy(dir->native()));
            command.cwd = *dir;
        } else {
            log::warn(kInitTarget, "pty cwd: no usable directory, inheriting from process");
        }

        prepare_shell_integration(kind, shell, command);

        // The parent drops its slave handle right after spawning, whether or not that succeeded,
        // so the terminal's slave side is left to the shell alone.
        auto child = spawn_on(std::move(command), pair->slave);
        pair->slave.reset();
        if (!child) return failed(child.error());

        // The killer is taken before the child moves into the waiter job, so the failure paths
        // below can still signal the shell.
        process::Killer killer = child->killer();
        // From here a failure must not leave the started shell behind.
        auto abandon = [&](const std::string& text) -> Answer {
            (void)killer.signal(SIGKILL);
            (void)child->wait();
            return failed(text);
        };
        // The reader is cloned and the writer taken before the master moves into the session.
        auto reader = pair->master.try_clone_reader();
        if (!reader) return abandon(reader.error());
        auto writer = pair->master.take_writer();
        if (!writer) return abandon(writer.error());

        std::shared_ptr<ReadStop> stop;
        // Allocation failure is caught here so that abandon kills and reaps the shell instead of
        // leaving it running.
        try {
            stop = std::make_shared<ReadStop>();
        } catch (const std::exception& e) {
            return abandon(e.what());
        }
        session = std::make_shared<PtySession>(killer, std::move(*writer), std::move(pair->master), stop);

        // pending is shared by the reader, flusher and waiter; its mutex guards the buffer and the
        // flags.
        auto pending = std::make_shared<PendingOutput>();
        auto started = std::chrono::steady_clock::now();

        std::string error;
        // The body catches its own failures into reader_failure, so start_thread never logs them.
        // The waiter reports them after joining the reader.
        auto reader_thread = start_thread(
            "kelto-pty-reader",
            [reader = std::move(*reader), pending, started, stop]() mutable {
                // Its failure is the waiter's to report.
                try {
                    pty_reader_loop(std::move(reader), pending, started, stop);
                } catch (const std::exception& e) {
                    pending->reader_failure = e.what();
                } catch (...) {
                    pending->reader_failure = "unknown failure";
                }
            },
            error);
        if (!reader_thread) return abandon("spawn pty reader thread: " + error);

        auto flusher_thread = start_thread(
            "kelto-pty-flusher",
            [pending, channel] { pty_flusher_loop(pending, channel); },
            error);
        // Before returning, the reader must end. Stop is triggered and flusher_ended set and
        // notified, so a reader waiting at the backpressure cap leaves its wait. Only then is it
        // joined and the shell killed.
        if (!flusher_thread) {
            stop->trigger();
            {
                std::lock_guard lock(pending->mutex);
                pending->flusher_ended = true;
            }
            pending->taken.notify_all();
            reader_thread->join();
            return abandon("spawn pty flusher thread: " + error);
        }

        // Held outside the thread's body, so a refused start leaves it here
        // to be wound up.
        struct WaiterJob {
            process::Child child;
            std::thread reader, flusher;
        };
        // The job lives in a shared_ptr outside the thread's body, so if the waiter cannot start,
        // the threads and child are still here to join and reap.
        auto job = std::make_shared<WaiterJob>(
            WaiterJob{std::move(*child), std::move(*reader_thread), std::move(*flusher_thread)});
        auto waiter_thread = start_thread(
            "kelto-pty-waiter",
            [job, pending, channel] {
                pty_waiter_loop(std::move(job->child), std::move(job->reader), std::move(job->flusher), pending,
                                channel);
            },
            error);
        // Order matters: the reader is stopped and joined first, so nothing more is appended. Then
        // done lets the flusher return once the buffer is empty, and it is joined before the shell
        // is killed and reaped.
        if (!waiter_thread) {
            stop->trigger();
            job->reader.join();
            {
                std::lock_guard lock(pending->mutex);
                pending->done = true;
            }
            job->flusher.join();
            (void)killer.signal(SIGKILL);
            (void)job->child.wait();
            return failed("spawn pty waiter thread: " + error);
        }
        // The waiter is detached because it joins the reader and flusher itself.
        waiter_thread->detach();
    }

    // Ids come from an atomic counter, so each open gets its own. One is taken only after every
    // thread has started.
    std::uint32_t id = state.next_id.fetch_add(1);
    {
        std::unique_lock lock(state.sessions_mutex);
        state.sessions.emplace(id, session);
    }
    // A page that goes away (reloaded, navigated, closed) closes its sessions.
    PtyState* state_ptr = &state;
    MainThread* main = &inv.app().main_thread;
    // on_closed may fire on any thread, so the close is posted to the main thread. The callback
    // keeps raw pointers to the state and the main thread.
    channel->on_closed([state_ptr, main, id] { main->post([state_ptr, id] { close_pty_session(*state_ptr, id); }); });

    log::info(kTarget, "pty opened id={} cols={} rows={}", id, cols, rows);
    return Json(id);
}

// The copied session stays alive if a close removes it during the write.
Answer pty_write(Invocation& inv) {
    auto id = static_cast<std::uint32_t>(inv.args().num("id"));
    auto session = lookup_pty_session(inv.state<PtyState>(), id, "pty_write");
    if (!session) return fail("no session");
    Status written;
    {
        // writer_mutex serialises writers, so two writes' data never interleave. A write the shell
        // does not take within kWriteTimeout fails instead of blocking.
        std::lock_guard lock(session->writer_mutex);
        written = session->writer.write_all(inv.args().str("data"), kWriteTimeout);
    }
    if (!written) {
        log::debug(kTarget, "pty_write id={} failed: {}", id, written.error());
        return fail(written.error());
    }
    return Json(nullptr);
}

Answer pty_resize(Invocation& inv) {
    const auto& args = inv.args();
    auto id = static_cast<std::uint32_t>(args.num("id"));
    auto session = lookup_pty_session(inv.state<PtyState>(), id, "pty_resize");
    if (!session) return fail("no session");
    Status resized;
    {
        // master_mutex is held only around the resize call.
        std::lock_guard lock(session->master_mutex);
        resized = session->master.resize(static_cast<std::uint16_t>(args.num("rows")),
                                         static_cast<std::uint16_t>(args.num("cols")));
    }
    if (!resized) {
        log::warn(kTarget, "pty_resize id={} failed: {}", id, resized.error());
        return fail(resized.error());
    }
    return Json(nullptr);
}

// The answer is null even when the id was unknown.
Answer pty_close(Invocation& inv) {
    close_pty_session(inv.state<PtyState>(), static_cast<std::uint32_t>(inv.args().num("id")));
    return Json(nullptr);
}

}  // namespace kelto::pty
