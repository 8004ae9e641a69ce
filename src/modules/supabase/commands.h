// Command bodies of the supabase module.
#pragma once

#include "core/command.h"

namespace kelto::supabase {

Answer supabase_rpc(Invocation& inv);
Answer supabase_table(Invocation& inv);

}  // namespace kelto::supabase
