// How an operating-system error reaches a caller: the system's description
// followed by the error number, "No such file or directory (os error 2)".
#pragma once

#include <cerrno>
#include <string>

namespace kelto {

std::string os_error_text(int error_number);

// The text of the current errno.
inline std::string last_os_error() { return os_error_text(errno); }

}  // namespace kelto
