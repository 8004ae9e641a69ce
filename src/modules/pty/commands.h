// Command bodies of the pty module.
#pragma once

#include "app/command.h"

namespace kelto::pty {

Answer pty_open(Invocation& inv);
Answer pty_write(Invocation& inv);
Answer pty_resize(Invocation& inv);
Answer pty_close(Invocation& inv);

}  // namespace kelto::pty
