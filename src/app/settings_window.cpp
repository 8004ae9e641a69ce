#include "app/commands.h"

namespace kelto {

Answer open_settings_window(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto
