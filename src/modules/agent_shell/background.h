// Background processes: started without waiting, their combined output
// kept in a bounded log, ended on request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "modules/agent_shell/state.h"

namespace kelto::agent_shell {

// Starts `command` (already trimmed) with its readers and waiter.
Result<std::shared_ptr<BackgroundJob>> start_background_job(const std::string& command,
                                                            const std::optional<std::string>& cwd);

Json background_logs_json(BackgroundJob& job, std::optional<std::uint64_t> since);
Json background_info_json(std::uint32_t handle, const BackgroundJob& job);

// SIGKILL to the job's process group while its shell has not been reaped.
void kill_background_job(BackgroundJob& job);

}  // namespace kelto::agent_shell
