// The docker runs behind the language-server runtime commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace kelto::lsp {

inline constexpr std::string_view kLogTarget = "kelto_lib::modules::lsp";

// A status check's docker calls are bounded: it holds the main thread, and
// a hung daemon must not freeze the window.
inline constexpr std::chrono::seconds kStatusLimit{15};

struct DockerOutput {
    std::vector<std::string> command;  // "docker" and the arguments
    std::string stdout_text;           // decoded, trimmed
    std::string stderr_text;
    std::optional<int> exit_code;  // null after a signal or the time limit
    bool timed_out = false;
    bool success() const { return exit_code == 0; }
};

// Runs docker from the PATH with empty input; only a failure to start is an
// error (logged at warn).
Result<DockerOutput> run_docker(const std::vector<std::string>& args,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

// What stands for a run's outcome in texts: its output, else its error
// output, else "exit code Some(3)" / "exit code None".
std::string command_error_text(const DockerOutput& output);

Json output_json(const DockerOutput& output);

// One status check: docker's version, then the image.
Json runtime_probe();

}  // namespace kelto::lsp
