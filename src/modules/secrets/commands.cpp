#include "modules/secrets/commands.h"

namespace kelto::secrets {

Answer secrets_get(Invocation& inv) { return unavailable(inv); }
Answer secrets_get_all(Invocation& inv) { return unavailable(inv); }
Answer secrets_set(Invocation& inv) { return unavailable(inv); }
Answer secrets_delete(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::secrets
