// Reading and writing a descriptor to the end.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Returned by write_all when the descriptor took no bytes at all.
inline constexpr int kWroteNothing = -1;

// Writes all of `data`, retrying after signals. 0 when done, the errno of a
// failed write, or kWroteNothing.
int write_all(int fd, std::string_view data);

// Appends what remains to be read to `out`, retrying after signals. 0 at
// the end, or the errno of a failed read (what was read stays in `out`).
int read_all(int fd, std::string& out);

// The same, stopping once `out` has grown by `cap` bytes: a caller that
// asks for one byte more than it accepts learns that there was more.
int read_at_most(int fd, std::size_t cap, std::string& out);

}  // namespace kelto
