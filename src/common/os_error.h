// How an operating-system error reaches a caller: the system's description
// followed by the error number, "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace kelto {

// Thread-safe (strerror_r).
std::string os_error(int error_number);

}  // namespace kelto
