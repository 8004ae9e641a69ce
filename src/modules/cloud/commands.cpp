#include "modules/cloud/commands.h"

namespace kelto::cloud {

Answer keltocloud_workspaces(Invocation& inv) { return unavailable(inv); }
Answer keltocloud_recents_list(Invocation& inv) { return unavailable(inv); }
Answer keltocloud_recents_push(Invocation& inv) { return unavailable(inv); }
Answer keltocloud_recents_clear(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::cloud
