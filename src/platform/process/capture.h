// Running a child to its end with both output pipes read at the same time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/process/process.h"

namespace kelto::process {

struct Captured {
    std::string out;
    std::string err;
    ExitStatus status;
    bool timed_out = false;  // killed (with its process group) at the time limit
};

// Starts `command` with empty standard input and piped output and error,
// drains both pipes together (so a child filling one never stalls on the
// other) and reaps it. With a time limit, the child's process group is
// killed when it passes; what was read so far is kept. Only a failure to
// start is an error.
Result<Captured> run_captured(Command command, std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace kelto::process
