// Command bodies of the net module.
#pragma once

#include "core/command.h"

namespace kelto::net {

Answer http_ping(Invocation& inv);

}  // namespace kelto::net
