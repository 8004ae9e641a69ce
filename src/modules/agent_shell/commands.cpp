#include "modules/agent_shell/commands.h"

namespace kelto::agent_shell {

Answer shell_run_command(Invocation& inv) { return unavailable(inv); }
Answer shell_session_open(Invocation& inv) { return unavailable(inv); }
Answer shell_session_run(Invocation& inv) { return unavailable(inv); }
Answer shell_session_close(Invocation& inv) { return unavailable(inv); }
Answer shell_bg_spawn(Invocation& inv) { return unavailable(inv); }
Answer shell_bg_logs(Invocation& inv) { return unavailable(inv); }
Answer shell_bg_kill(Invocation& inv) { return unavailable(inv); }
Answer shell_bg_list(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::agent_shell
