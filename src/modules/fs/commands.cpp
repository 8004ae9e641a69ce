#include "modules/fs/commands.h"

// The searches; the other file commands are in listing.cpp and files.cpp.

namespace kelto::fs {

Answer fs_search(Invocation& inv) { return unavailable(inv); }
Answer fs_glob(Invocation& inv) { return unavailable(inv); }
Answer fs_grep(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::fs
