// Command bodies of the net module.
#pragma once

#include "app/command.h"

namespace kelto::net {

Answer http_ping(Invocation& inv);

}  // namespace kelto::net
