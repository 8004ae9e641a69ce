#include "modules/fs/commands.h"

namespace kelto::fs {

Answer fs_stat(Invocation& inv) { return unavailable(inv); }
Answer fs_read_dir(Invocation& inv) { return unavailable(inv); }
Answer list_subdirs(Invocation& inv) { return unavailable(inv); }
Answer fs_read_file(Invocation& inv) { return unavailable(inv); }
Answer fs_write_file(Invocation& inv) { return unavailable(inv); }
Answer fs_create_file(Invocation& inv) { return unavailable(inv); }
Answer fs_create_dir(Invocation& inv) { return unavailable(inv); }
Answer fs_rename(Invocation& inv) { return unavailable(inv); }
Answer fs_delete(Invocation& inv) { return unavailable(inv); }
Answer fs_search(Invocation& inv) { return unavailable(inv); }
Answer fs_glob(Invocation& inv) { return unavailable(inv); }
Answer fs_grep(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::fs
