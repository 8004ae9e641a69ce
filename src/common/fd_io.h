// Writing to a descriptor to the end.
#pragma once

#include <string_view>

namespace kelto {

// Returned by write_all when the descriptor took no bytes at all.
inline constexpr int kWroteNothing = -1;

// Writes all of `data`, retrying after signals. 0 when done, the errno of a
// failed write, or kWroteNothing.
int write_all(int fd, std::string_view data);

}  // namespace kelto
