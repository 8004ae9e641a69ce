// Command bodies of the tool_use module.
#pragma once

#include "core/command.h"

namespace kelto::tool_use {

Answer tool_use_record(Invocation& inv);
Answer tool_use_list_sessions(Invocation& inv);
Answer tool_use_read_session(Invocation& inv);
Answer tool_use_purge_session(Invocation& inv);

}  // namespace kelto::tool_use
