#include "modules/tool_use/commands.h"

namespace kelto::tool_use {

Answer tool_use_record(Invocation& inv) { return unavailable(inv); }
Answer tool_use_list_sessions(Invocation& inv) { return unavailable(inv); }
Answer tool_use_read_session(Invocation& inv) { return unavailable(inv); }
Answer tool_use_purge_session(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::tool_use
