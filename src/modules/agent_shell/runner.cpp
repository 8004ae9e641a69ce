/*
 * Runs shell commands to completion under a time-out, and holds the helpers the background module
 * shares. These helpers choose a shell, build its command line, pipe and group a child and check
 * its pipes. run_with_timeout spawns the child and starts one reader thread per pipe, each with a
 * deadline a grace period past the time-out. It polls the child until it ends or the time-out
 * passes, kills the group if needed, joins both readers and builds the result. answer_from_worker
 * runs such work on its own thread and replies with the result or a closed-channel error.
 */
#include "modules/agent_shell/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>

#include "core/runtime.h"
#include "common/text.h"
#include "platform/log/log.h"

namespace kelto::agent_shell {

Json exit_code_json(std::optional<int> code) { return code ? Json(*code) : Json(nullptr); }

Json run_result_json(const ShellRunResult& result) {
    Json out = Json::object();
    out["stdout"] = result.stdout_text;
    out["stderr"] = result.stderr_text;
    out["exit_code"] = exit_code_json(result.exit_code);
    out["timed_out"] = result.timed_out;
    out["truncated"] = result.truncated;
    return out;
}

// A missing value takes the default, 0 becomes 1, and anything above the maximum becomes the
// maximum.
std::chrono::seconds run_timeout(std::optional<std::uint64_t> secs) {
    std::uint64_t s = secs.value_or(kDefaultTimeoutSecs);
    s = std::clamp<std::uint64_t>(s, 1, kMaxTimeoutSecs);
    return std::chrono::seconds(s);
}

bool is_directory(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a directory counts. A path that cannot be examined
    // counts as not a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string user_shell() {
    // An empty SHELL names no program; it counts as unset.
    const char* shell = std::getenv("SHELL");
    // A value that is not valid UTF-8 also falls back to the default shell.
    if (shell && *shell && is_valid_utf8(shell)) return shell;
    return std::string(kDefaultShell);
}

namespace {

// `program` as the system finds it: a name without a slash in PATH.
std::filesystem::path locate(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    // This fallback list is searched only when PATH is unset.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::filesystem::path dir(std::string(dirs.substr(0, colon)));
        // An empty entry, as in "a::b", means the current directory, so that PATH checks a, then
        // ".", then b.
        if (dir.empty()) dir = ".";
        if (::access((dir / program).c_str(), X_OK) == 0) return dir / program;
        // When no entry has an executable match, the bare name is returned and left for the start
        // to resolve or reject.
        if (colon == std::string_view::npos) return program;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

ShellKind shell_kind(const std::string& program) {
    std::error_code ec;
    auto found = locate(program);
    // canonical resolves links, so a /bin/sh that points at dash is classified by dash's name.
    auto real = std::filesystem::canonical(found, ec);
    // A program that is not there is started all the same, so that its
    // start fails with the system's text.
    if (ec) return ShellKind::posix;
    std::string name = real.filename().string();
    // "fish3", "fish-3.6", "bash5.2": the name without its version.
    auto end = name.find_last_not_of("0123456789.-_");
    // For "bash5.2" the last kept character is 'h' at index 3, so the name becomes "bash". A name
    // made only of digits and those marks becomes empty and is classed as other.
    name.erase(end == std::string::npos ? 0 : end + 1);
    if (name == "fish") return ShellKind::fish;
    static const std::set<std::string, std::less<>> posix = {"sh",   "dash",  "bash", "rbash", "zsh",  "ksh",
                                                             "mksh", "pdksh", "oksh", "lksh",  "ash",  "yash",
                                                             "posh", "busybox"};
    return posix.count(name) ? ShellKind::posix : ShellKind::other;
}

RunShell run_shell(const std::string& shell) {
    switch (shell_kind(shell)) {
        case ShellKind::posix: return {shell, false};
        case ShellKind::fish: return {shell, true};
        case ShellKind::other: break;
    }
    // Shells that are neither POSIX nor fish are replaced by the default shell.
    return {std::string(kDefaultShell), false};
}

std::string fish_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Inside fish single quotes only backslash and the quote need escaping: it's becomes
        // 'it\'s'.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

process::Command shell_command(std::string_view text, const RunShell& shell) {
    process::Command command(shell.program);
    command.args = {std::string(kShellFlags), std::string(text)};
    return command;
}

process::Command one_shot_command(std::string_view command, const RunShell& shell) {
    // fish receives eval followed by the quoted text; other shells receive the text itself.
    return shell_command(shell.fish ? "eval " + fish_quote(command) : std::string(command), shell);
}

void pipe_and_group(process::Command& command, const std::optional<std::string>& cwd) {
    if (cwd) command.cwd = *cwd;
    command.stdin_ = process::Stdio::null();
    command.stdout_ = process::Stdio::piped();
    command.stderr_ = process::Stdio::piped();
    // Its own group lets signal_group reach everything the shell started, not only the shell.
    command.grouping = process::Grouping::own_group;
}

Status check_pipes(process::Child& child) {
    // Only the first missing pipe is named. The child is killed and reaped before the error is
    // returned.
    const char* missing = !child.stdout_fd ? "no stdout pipe" : !child.stderr_fd ? "no stderr pipe" : nullptr;
    if (!missing) return {};
    (void)child.killer().signal_group(SIGKILL);
    (void)child.wait();
    return fail(missing);
}

// read_before yields an empty result on error, an empty inner value at the deadline, and 0 at end
// of stream. Bytes past kKeptPerStream are discarded, but reading goes on, so the pipe keeps
// draining.
CappedOutput read_pipe_capped(UniqueFd pipe, std::chrono::steady_clock::time_point deadline) {
    CappedOutput out;
    char buf[kReadSize];
    auto keep = [&](std::size_t got) {
        std::size_t room = kKeptPerStream - out.bytes.size();
        if (got > room) out.truncated = true;
        out.bytes.append(buf, std::min(got, room));
    };
    for (;;) {
        auto n = process::read_before(pipe.get(), buf, sizeof buf, deadline);
        // The end or a read error: what was kept stands.
        if (!n || (*n && **n == 0)) break;
        if (*n) {
            keep(**n);
            continue;
        }
        // The deadline: unless the stream ended just then, output was cut.
        auto last = process::read_before(pipe.get(), buf, sizeof buf, std::chrono::steady_clock::now() + kLastLook);
        if (last && *last && **last == 0) break;
        if (last && *last) keep(**last);
        out.truncated = true;
        break;
    }
    pipe.reset();
    return out;
}

namespace {

// A reader thread's result; a reader that failed leaves it empty.
struct Reading {
    // The thread writes output through a reference, so a Reading must stay in place until it is
    // joined.
    std::thread thread;
    CappedOutput output;
};

// A thread the system refuses becomes a failure. An exception inside the reader leaves the output
// empty.
Status start_reader(Reading& reading, UniqueFd pipe, std::chrono::steady_clock::time_point deadline) {
    try {
        reading.thread = std::thread([&out = reading.output, pipe = std::move(pipe), deadline]() mutable {
            try {
                out = read_pipe_capped(std::move(pipe), deadline);
            } catch (...) {
                out = {};
            }
        });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return {};
}

void join(Reading& reading) {
    if (reading.thread.joinable()) reading.thread.join();
}

}  // namespace

Result<ShellRunResult> run_with_timeout(process::Command command, const std::optional<std::string>& cwd,
                                        std::chrono::seconds timeout) {
    pipe_and_group(command, cwd);
    auto child = process::spawn(command);
    if (!child) {
        log::warn(kTarget, "shell_run_command spawn failed: {}", child.error());
        return std::move(child).take_error();
    }
    if (auto pipes = check_pipes(*child); !pipes) return std::move(pipes).take_error();
    process::Killer killer = child->killer();
    // Kills the whole group and reaps the shell, so an early failure leaves no process behind.
    auto abandon = [&](std::string text) -> Error {
        (void)killer.signal_group(SIGKILL);
        (void)child->wait();
        return fail(std::move(text));
    };

    const auto started = std::chrono::steady_clock::now();
    // Output is read until the time-out and a little beyond it; a process
    // that escaped the group does not hold the run past that.
    const auto read_deadline = started + timeout + kReaderGrace;
    Reading out, err;
    if (auto s = start_reader(out, std::move(child->stdout_fd), read_deadline); !s) return abandon(s.error());
    if (auto s = start_reader(err, std::move(child->stderr_fd), read_deadline); !s) {
        // The kill comes first, so the stdout reader sees its pipe end and the join can return.
        Error e = abandon(s.error());
        join(out);
        return e;
    }

    ShellRunResult result;
    auto status = child->try_wait();
    while (status && !*status) {
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= timeout) break;
        // Returns as soon as the shell ends, at the latest after one period.
        auto wait = std::min<std::chrono::steady_clock::duration>(kPollPeriod, timeout - elapsed);
        // Rounding up to whole milliseconds keeps a sub-millisecond remainder from becoming a zero
        // wait that spins.
        status = child->wait_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    }
    if (!status) {
        (void)killer.signal_group(SIGKILL);
        join(out);
        join(err);
        return std::move(status).take_error();
    }
    if (*status) {
        // The code may be absent, as after a signal, and then becomes null in the JSON.
        result.exit_code = (*status)->code;
    } else {
        (void)killer.signal_group(SIGKILL);
        (void)child->wait();
        result.timed_out = true;
    }

    join(out);
    join(err);
    result.stdout_text = utf8_lossy(out.output.bytes);
    result.stderr_text = utf8_lossy(err.output.bytes);
    result.truncated = out.output.truncated || err.output.truncated;
    return result;
}

// An exception from the work, or from the answer itself, replies with the closed-channel error. A
// thread that fails to start gets the same reply from the calling thread.
void answer_from_worker(std::shared_ptr<Responder> responder, std::function<Result<Json>()> work) {
    auto run = [responder, work = std::move(work)] {
        try {
            responder->answer(work());
        } catch (const std::exception& e) {
            log::error(kTarget, "shell worker failed: {}", e.what());
            responder->err(std::string(kClosedChannel));
        } catch (...) {
            log::error(kTarget, "shell worker failed");
            responder->err(std::string(kClosedChannel));
        }
    };
    try {
        Runtime::spawn_blocking(std::move(run));
    } catch (const std::exception& e) {
        log::error(kTarget, "shell worker did not start: {}", e.what());
        responder->err(std::string(kClosedChannel));
    }
}

}  // namespace kelto::agent_shell
