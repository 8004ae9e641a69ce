#include "modules/pty/commands.h"

namespace kelto::pty {

Answer pty_open(Invocation& inv) { return unavailable(inv); }
Answer pty_write(Invocation& inv) { return unavailable(inv); }
Answer pty_resize(Invocation& inv) { return unavailable(inv); }
Answer pty_close(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::pty
