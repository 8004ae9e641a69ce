// Command bodies of the secrets module.
#pragma once

#include "core/command.h"

namespace kelto::secrets {

Answer secrets_get(Invocation& inv);
Answer secrets_get_all(Invocation& inv);
Answer secrets_set(Invocation& inv);
Answer secrets_delete(Invocation& inv);

}  // namespace kelto::secrets
