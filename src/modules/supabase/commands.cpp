#include "modules/supabase/commands.h"

namespace kelto::supabase {

Answer supabase_rpc(Invocation& inv) { return unavailable(inv); }
Answer supabase_table(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::supabase
