#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "common/os_error.h"

extern char** environ;

namespace kelto::process {

Environment Environment::current() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return env;
}

void Environment::set(std::string_view name, std::string_view value) {
    for (auto& [k, v] : entries_) {
        if (k == name) {
            v = std::string(value);
            return;
        }
    }
    entries_.emplace_back(std::string(name), std::string(value));
}

void Environment::remove(std::string_view name) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == name; });
}

std::optional<std::string> Environment::get(std::string_view name) const {
    for (const auto& [k, v] : entries_) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// ---- killer and wait -------------------------------------------------------

Status Killer::send(pid_t target, int sig) {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    // Until the reaping (done under this lock) the process is at worst a
    // zombie, so its id cannot have been given to another process.
    if (state_->reaped) return {};
    if (::kill(target, sig) != 0) return fail(os_error(errno));
    return {};
}

Status Killer::signal(int sig) { return send(state_ ? state_->pid : -1, sig); }

Status Killer::signal_group(int sig) { return send(state_ ? -state_->pid : -1, sig); }

bool Killer::reaped() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->reaped;
}

bool Killer::wait_reaped(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->reaped_cv.wait_for(lock, timeout, [&] { return state_->reaped; });
}

Result<ExitStatus> Child::wait() {
    if (!state_) return fail(os_error(ECHILD));
    // Wait without reaping, so that killers can still signal the zombie
    // safely; then reap under the lock they take.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        std::lock_guard lock(state_->mutex);
        state_->reaped = true;  // gone (reaped elsewhere): never signal it again
        state_->reaped_cv.notify_all();
        return fail(os_error(err));
    }
    return reap();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!state_) return fail(os_error(ECHILD));
    {
        std::lock_guard lock(state_->mutex);
        if (state_->reaped) return fail(os_error(ECHILD));
    }
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == 0) return std::optional<ExitStatus>();
            break;
        }
        if (errno == EINTR) continue;
        int err = errno;
        std::lock_guard lock(state_->mutex);
        state_->reaped = true;
        state_->reaped_cv.notify_all();
        return fail(os_error(err));
    }
    auto status = reap();
    if (!status) return std::move(status).take_error();
    return std::optional<ExitStatus>(*status);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    auto status = try_wait();
    if (!status || *status || timeout.count() <= 0) return status;
    if (state_->pidfd) {
        pollfd fd{state_->pidfd.get(), POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            int r = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (r >= 0 || errno != EINTR) break;
        }
    } else {
        std::this_thread::sleep_for(timeout);
    }
    return try_wait();
}

// Reaps a child that has ended, under the lock that killers take.
Result<ExitStatus> Child::reap() {
    int status = 0;
    pid_t r;
    {
        std::lock_guard lock(state_->mutex);
        do {
            r = ::waitpid(state_->pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        int err = errno;
        state_->reaped = true;
        state_->pidfd.reset();
        state_->reaped_cv.notify_all();
        if (r < 0) return fail(os_error(err));
    }
    ExitStatus exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

Result<std::optional<std::size_t>> read_before(int fd, char* data, std::size_t size,
                                               std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<std::size_t>();
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (r == 0) continue;
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(os_error(errno));
    }
}

// ---- spawn -----------------------------------------------------------------

namespace {

// A folder of the same name in an earlier PATH entry does not hide the program.
bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first
// executable match in the child's PATH.
std::optional<std::string> resolve_program(const Command& command) {
    const std::string& program = command.program;
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    std::string path = command.env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Everything the child needs, built before the fork: after it the child
// only makes system calls.
struct Prepared {
    std::string path;
    std::vector<std::string> arg_strings;
    std::vector<char*> argv;
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    std::string cwd;
};

[[noreturn]] void child_fail(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Puts `source` (kept open) at standard descriptor `target`.
bool place(int source, int target) {
    if (source == target) {
        int flags = ::fcntl(target, F_GETFD);
        return flags >= 0 && ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return ::dup2(source, target) == target;
}

[[noreturn]] void run_child(const Command& command, Prepared& p, int report_fd, const int child_fds[3]) {
    // Default dispositions and an empty mask: the program's own choices
    // (SIGPIPE ignored, signals blocked on its threads) are not the child's.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (command.grouping == Grouping::own_session) {
        if (::setsid() < 0) child_fail(report_fd, errno);
        if (command.controlling_terminal >= 0 && ::ioctl(command.controlling_terminal, TIOCSCTTY, 0) != 0)
            child_fail(report_fd, errno);
    } else if (::setpgid(0, 0) != 0) {
        child_fail(report_fd, errno);
    }

    // Move every source out of the way of 0..2 first, so one dup2 cannot
    // overwrite a source another still needs.
    int sources[3];
    for (int i = 0; i < 3; ++i) {
        sources[i] = child_fds[i];
        if (sources[i] >= 0 && sources[i] <= 2) {
            int moved = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) child_fail(report_fd, errno);
            sources[i] = moved;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (sources[i] < 0) continue;  // inherit
        if (!place(sources[i], i)) child_fail(report_fd, errno);
    }

    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(report_fd, errno);

    // Nothing of ours beyond 0..2 reaches the program, whoever opened it
    // without close-on-exec. The report pipe is already close-on-exec.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    child_fail(report_fd, errno);
}

}  // namespace

Result<Child> spawn(const Command& command) {
    auto path = resolve_program(command);
    if (!path) return fail(os_error(ENOENT));

    Prepared p;
    p.path = *path;
    p.arg_strings.push_back(command.program);
    for (const auto& a : command.args) p.arg_strings.push_back(a);
    for (auto& a : p.arg_strings) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (const auto& [k, v] : command.env.entries()) p.env_strings.push_back(k + "=" + v);
    for (auto& e : p.env_strings) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    if (command.cwd) p.cwd = command.cwd->string();

    // Descriptors the child gets, and the parent's ends of its pipes.
    UniqueFd owned[3];       // closed in the parent after the fork
    UniqueFd parent_end[3];  // handed to the caller
    int child_fds[3] = {-1, -1, -1};
    const Stdio* stdio[3] = {&command.stdin_, &command.stdout_, &command.stderr_};
    for (int i = 0; i < 3; ++i) {
        switch (stdio[i]->kind) {
            case Stdio::Kind::inherit: break;
            case Stdio::Kind::fd: child_fds[i] = stdio[i]->fd; break;
            case Stdio::Kind::null: {
                int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                if (fd < 0) return fail(os_error(errno));
                owned[i].reset(fd);
                child_fds[i] = fd;
                break;
            }
            case Stdio::Kind::piped: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
                UniqueFd read_end(fds[0]), write_end(fds[1]);
                if (i == 0) {
                    owned[i] = std::move(read_end);
                    parent_end[i] = std::move(write_end);
                } else {
                    owned[i] = std::move(write_end);
                    parent_end[i] = std::move(read_end);
                }
                child_fds[i] = owned[i].get();
                break;
            }
        }
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);

    // No handler of ours may run in the child between fork and exec.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) run_child(command, p, report_write.get(), child_fds);
    int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(os_error(fork_err));

    report_write.reset();
    for (auto& fd : owned) fd.reset();

    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // The child failed before exec and has exited: reap it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error(child_err));
    }

    Child child;
    child.state_ = std::make_shared<detail::ChildState>();
    child.state_->pid = pid;
    // The child is not reaped yet, so its id cannot name another process.
    child.state_->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.stdin_fd = std::move(parent_end[0]);
    child.stdout_fd = std::move(parent_end[1]);
    child.stderr_fd = std::move(parent_end[2]);
    return child;
}

}  // namespace kelto::process
