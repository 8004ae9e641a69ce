// Command bodies of the application core.
#pragma once

#include "core/command.h"

namespace kelto {

Answer app_about(Invocation& inv);
Answer native_capabilities_catalog(Invocation& inv);
Answer open_settings_window(Invocation& inv);

// The records behind the first two, as they are written.
Json about_info();
Json capability_catalog();

}  // namespace kelto
