#include "modules/providers/commands.h"

namespace kelto::providers {

Answer providers_catalog(Invocation& inv) { return unavailable(inv); }
Answer providers_key_status(Invocation& inv) { return unavailable(inv); }
Answer provider_list_models(Invocation& inv) { return unavailable(inv); }
Answer providers_test_all(Invocation& inv) { return unavailable(inv); }
Answer secrets_import_from_env(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::providers
