// The one-shot runner: a command line in the user's login shell, waited
// for with a time-out, its output kept up to a cap per stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/process/process.h"

namespace kelto::agent_shell {

inline constexpr const char* kTarget = "kelto_lib::modules::shell";
inline constexpr std::string_view kDefaultShell = "/bin/sh";
inline constexpr std::string_view kShellFlags = "-lc";
inline constexpr std::size_t kKeptPerStream = 262144;
inline constexpr std::size_t kReadSize = 8192;
inline constexpr std::chrono::milliseconds kPollPeriod{50};
// How long the output of a run may still be read after its time-out, for a
// process that left the run's process group and keeps the pipes open.
inline constexpr std::chrono::seconds kReaderGrace{1};
// How long a reader at its deadline still looks for the end of its stream.
inline constexpr std::chrono::milliseconds kLastLook{1};
inline constexpr std::uint64_t kDefaultTimeoutSecs = 30;
inline constexpr std::uint64_t kMaxTimeoutSecs = 300;
inline constexpr std::string_view kClosedChannel = "receiving on a closed channel";

struct ShellRunResult {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;
    bool timed_out = false;
    bool truncated = false;
};

Json run_result_json(const ShellRunResult& result);

// JSON null, or the exit status as an integer.
Json exit_code_json(std::optional<int> code);

// `timeoutSecs` as a run takes it: 30 when absent, 0 as 1, at most 300.
std::chrono::seconds run_timeout(std::optional<std::uint64_t> secs);

bool is_directory(const std::string& path);

// The user's shell: SHELL when it is set, not empty and valid UTF-8, else "/bin/sh".
std::string user_shell();

// The command language of a shell program, told by its name after links
// are followed (a version after the name, as in "fish3" or "bash-5.2",
// does not count). A program that cannot be found counts as sh-like.
enum class ShellKind { posix, fish, other };
ShellKind shell_kind(const std::string& program);

// The program a command runs under and the language it is written for. A
// shell that is neither sh-like nor fish (nu, elvish, xonsh, csh ...) would
// take a command line in a language of its own: /bin/sh runs it instead.
struct RunShell {
    std::string program;
    bool fish = false;
};
RunShell run_shell(const std::string& shell = user_shell());

// `shell` -lc `text`, with the program's environment.
process::Command shell_command(std::string_view text, const RunShell& shell);

// The process of a run or a job: `shell_command` of the command, which
// under fish goes through `eval`, since fish answers 0 to a -c text it
// cannot parse.
process::Command one_shot_command(std::string_view command, const RunShell& shell = run_shell());

// A fish single-quoted string: only \ and ' need a backslash there.
std::string fish_quote(std::string_view text);

// Sets up `command` as every shell run starts: in `cwd` when given, standard
// input from the null device, both outputs piped, in a process group of its
// own (dash and fish fork even the last command of -lc, so a kill has to
// reach the shell's children too).
void pipe_and_group(process::Command& command, const std::optional<std::string>& cwd);

// Fails, killing and reaping the child, when one of its pipes is missing.
Status check_pipes(process::Child& child);

struct CappedOutput {
    std::string bytes;
    bool truncated = false;
};

// Reads the pipe to its end, or until `deadline`, keeping the first
// 262144 bytes; closes it. Truncated when bytes beyond those were read or
// the deadline came before the end of the stream.
CappedOutput read_pipe_capped(UniqueFd pipe, std::chrono::steady_clock::time_point deadline);

// Runs the command as `pipe_and_group` sets it up; at the time-out the whole
// group is killed. Blocks the calling thread for the whole run.
Result<ShellRunResult> run_with_timeout(process::Command command, const std::optional<std::string>& cwd,
                                        std::chrono::seconds timeout);

// Answers `responder` from a plain thread of its own that runs `work`, so
// that no thread of the asynchronous pool waits on the process.
void answer_from_worker(std::shared_ptr<Responder> responder, std::function<Result<Json>()> work);

}  // namespace kelto::agent_shell
