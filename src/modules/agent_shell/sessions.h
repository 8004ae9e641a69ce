// Shell sessions: a remembered working directory, carried from one run to
// the next. Each run's script writes the shell's directory, at its end,
// into a file of the run's own, and ends the command's output on standard
// output with a marker line that holds a random token.
#pragma once

#include <chrono>
#include <filesystem>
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

// What one run's script writes besides the command's output.
struct RunMarker {
    std::string line;                // kCwdMarker and a token drawn for the run
    std::filesystem::path dir_file;  // receives the shell's directory and a line feed
};

// The command (fenced by `eval`, so that a trailing backslash or an open
// here-document cannot reach the lines after it), then lines that save its
// status, write the directory, print a line feed, the marker and a line
// feed, and exit with the saved status.
std::string cwd_sentinel_script(std::string_view command, bool fish, const RunMarker& marker);

// The command's own standard output: the text before the last marker line
// without its final line feeds. When the cap cut the output before the
// marker and the script reached its end (`ended`), the marker's start that
// was kept goes too. nullopt when the script did not reach its end.
std::optional<std::string> output_before_marker(std::string_view stdout_text, std::string_view marker, bool ended);

struct SessionRunResult {
    ShellRunResult run;
    std::string cwd_after;
};

Json session_result_json(const SessionRunResult& result);

// One run of a session, on the calling thread.
Result<SessionRunResult> session_run(ShellSession& session, std::string_view command,
                                     const std::optional<std::string>& cwd, std::chrono::seconds timeout);

}  // namespace kelto::agent_shell
