// Command bodies of the pty module.
#pragma once

#include "core/command.h"

namespace kelto::pty {

Answer pty_open(Invocation& inv);
Answer pty_write(Invocation& inv);
Answer pty_resize(Invocation& inv);
Answer pty_close(Invocation& inv);

class PtyState;
// Ends a session as `pty_close` does (also when its page's channel closes).
void close_pty_session(PtyState& state, std::uint32_t id);

}  // namespace kelto::pty
