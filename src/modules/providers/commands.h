// Command bodies of the providers module.
#pragma once

#include "core/command.h"

namespace kelto::providers {

Answer providers_catalog(Invocation& inv);
Answer providers_key_status(Invocation& inv);
Answer provider_list_models(Invocation& inv);
Answer providers_test_all(Invocation& inv);
Answer secrets_import_from_env(Invocation& inv);

}  // namespace kelto::providers
