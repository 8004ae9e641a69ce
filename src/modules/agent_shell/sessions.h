// Shell sessions: a remembered working directory, carried from one run to
// the next by a marker line that each run prints at its end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "modules/agent_shell/runner.h"
#include "modules/agent_shell/state.h"

namespace kelto::agent_shell {

inline constexpr std::string_view kCwdMarker = "__KELTO_CWD__";

// The command followed by lines that save its status, print a line feed,
// the marker and the shell's directory and a line feed, and exit with the
// saved status. Under fish the command goes through `eval`, so that a
// command fish cannot parse fails instead of the whole script.
std::string cwd_sentinel_script(std::string_view command, bool fish);

struct MarkerSplit {
    std::string stdout_text;  // the output before the marker, without its final line feeds
    std::string dir;          // the rest of the marker's line, trimmed
};

// Splits at the last occurrence of the marker; nullopt without one.
std::optional<MarkerSplit> split_at_marker(std::string_view stdout_text);

struct SessionRunResult {
    ShellRunResult run;
    std::string cwd_after;
};

Json session_result_json(const SessionRunResult& result);

// One run of a session, on the calling thread.
Result<SessionRunResult> session_run(ShellSession& session, std::string_view command,
                                     const std::optional<std::string>& cwd, std::chrono::seconds timeout);

}  // namespace kelto::agent_shell
