#include "common/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace kelto {

std::string os_error(int error_number) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace kelto
