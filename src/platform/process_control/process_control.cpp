/*
 * Keeps a process-wide list of exit hooks and ends or restarts the program after running them.
 * Exit and restart both run the hooks through run_exit_hooks. restart first gathers the executable
 * path and the arguments from /proc/self/cmdline, then runs the hooks, then hands the path and
 * arguments to respawn, which double-forks so the new instance is detached. Only once respawn
 * succeeds does restart call exit_process. Exit codes asked for by a page are checked to fit 32
 * bits before use.
 */
#include "platform/process_control/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "platform/dirs/dirs.h"
#include "platform/log/log.h"

namespace kelto::process_control {
namespace {

constexpr const char* kTarget = "kelto_lib::process";

struct Hooks {
    std::mutex mutex;  // held while hooks run, so a second caller waits
    std::vector<std::function<void()>> list;
};

Hooks& hooks() {
    // The object is never destroyed, so calls made during static destruction still find a live
    // list and mutex.
    static Hooks* h = new Hooks;
    return *h;
}

}  // namespace

void add_exit_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().list.push_back(std::move(hook));
}

void run_exit_hooks() {
    // Holding the lock across every hook is what makes a second caller wait; a hook that called
    // add_exit_hook would lock the same non-recursive mutex again.
    std::lock_guard lock(hooks().mutex);
    for (auto& hook : hooks().list) {
        // Each hook's exception is logged and the loop goes on, so one failing hook never skips
        // the ones after it.
        try {
            hook();
        } catch (const std::exception& e) {
            log::error(kTarget, "an exit hook failed: {}", e.what());
        } catch (...) {
            log::error(kTarget, "an exit hook failed");
        }
    }
}

// Example: "a\0b\0" gives "a", "b" (the block is empty after the last NUL), "a\0\0b" gives "a",
// "", "b", and an empty block gives an empty vector.
std::vector<std::string> split_arguments(std::string_view block) {
    std::vector<std::string> out;
    while (!block.empty()) {
        auto nul = block.find('\0');
        out.emplace_back(block.substr(0, nul));
        // A last piece with no NUL after it is kept whole.
        if (nul == std::string_view::npos) break;
        block.remove_prefix(nul + 1);
    }
    return out;
}

Result<std::vector<std::string>> launch_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return fail("cannot read the program's arguments: " + os_error(errno));
    std::stringstream buf;
    buf << in.rdbuf();
    auto args = split_arguments(buf.str());
    // An empty list fails here, so respawn is never handed an argv without a program name.
    if (args.empty()) return fail("cannot read the program's arguments: the list is empty");
    return args;
}

Status respawn(const std::string& executable, const std::vector<std::string>& argv) {
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls are allowed in a threaded process.
    std::vector<char*> args;
    // The pointers stay valid while argv is untouched; the cast only satisfies execv's char*
    // const[] parameter.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    // With O_CLOEXEC, a successful execv closes the write end and the parent reads end-of-file; a
    // failing one writes its errno instead.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(os_error(err));
    }
    if (pid == 0) {
        // A grandchild, so the new instance is not our child and is never
        // left a zombie of a process that is about to end.
        pid_t inner = ::fork();
        // The middle process exits at once, 0 if the grandchild was forked and 1 if not; the
        // parent's waitpid below reaps it.
        if (inner != 0) ::_exit(inner < 0 ? 1 : 0);
        ::setsid();
        // The new program starts with no blocked signals and the default SIGPIPE. Every descriptor
        // from 3 up is closed except the report pipe's write end, which closes itself on exec.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1]) - 1, 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(report[1]) + 1, ~0u, 0u);
        ::execv(executable.c_str(), args.data());
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    // The middle process has already exited, so this read waits only on the grandchild's write
    // end: 0 bytes once execv succeeds, a full errno if it failed.
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) return fail(fmt::format("cannot start {}: {}", executable, os_error(err)));
    // A non-zero status means the second fork failed or the middle process was killed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("cannot start " + executable);
    return {};
}

Result<int> exit_code_argument(const SortedJson& args) {
    if (!args.is_object()) return fail("invalid arguments: expected an object");
    auto it = args.find("code");
    // An absent or null code is 0.
    if (it == args.end() || it->is_null()) return 0;
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        // Unsigned values are compared as uint64_t before any signed conversion can bring them
        // into range. Example: 4294967295 fails here, -5 passes, and 3.5 is a float and fails with
        // a type error.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX))
            return fail(fmt::format("invalid value: integer `{}`, expected i32", it->dump()));
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return static_cast<int>(v);
        return fail(fmt::format("invalid value: integer `{}`, expected i32", it->dump()));
    }
    return fail(fmt::format("invalid type: {}, expected i32", describe_json_value(*it)));
}

// Hooks run before the log closes, so their failures are still written. stdio is flushed by hand
// because _exit skips atexit handlers and buffered output.
void exit_process(int code) {
    run_exit_hooks();
    log::info(kTarget, "exiting with status {}", code);
    log::close_file();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// Path and arguments are fetched before the hooks run, so a failure there leaves the hooks unrun.
// On success, exit_process runs them a second time; on failure they have run once and the process
// goes on.
Status restart() {
    auto exe = dirs::own_executable();
    if (!exe) return std::move(exe).take_error();
    auto args = launch_arguments();
    if (!args) return std::move(args).take_error();
    run_exit_hooks();
    if (auto started = respawn(*exe, *args); !started) {
        log::error(kTarget, "restart failed: {}", started.error());
        return started;
    }
    exit_process(0);
}

}  // namespace kelto::process_control
