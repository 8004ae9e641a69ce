// Thread names: the full name is kept for the program's own diagnostics;
// the OS gets it cut to the 15 bytes Linux holds.
#pragma once

#include <string>
#include <string_view>

namespace kelto::threads {

// Names the calling thread. With `tell_os` false only the program's own
// record changes (the main thread: renaming it would rename the process).
void set_current_name(std::string_view name, bool tell_os = true);

// The full name given to the calling thread, empty when it has none.
const std::string& current_name();

}  // namespace kelto::threads
