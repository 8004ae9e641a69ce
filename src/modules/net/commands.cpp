#include "modules/net/commands.h"

namespace kelto::net {

Answer http_ping(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::net
