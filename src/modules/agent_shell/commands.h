// Command bodies of the shell module.
#pragma once

#include "core/command.h"

namespace kelto::agent_shell {

// Each body reads its arguments from the invocation and answers either at once or later from a
// worker.
Answer shell_run_command(Invocation& inv);
Answer shell_session_open(Invocation& inv);
Answer shell_session_run(Invocation& inv);
Answer shell_session_close(Invocation& inv);
Answer shell_bg_spawn(Invocation& inv);
Answer shell_bg_logs(Invocation& inv);
Answer shell_bg_kill(Invocation& inv);
Answer shell_bg_list(Invocation& inv);

}  // namespace kelto::agent_shell
