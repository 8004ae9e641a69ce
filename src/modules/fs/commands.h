// Command bodies of the fs module.
#pragma once

#include "core/command.h"

namespace kelto::fs {

// Each command reads its arguments from the invocation and returns an Answer; fs_read_file instead
// replies through the invocation's deferred handle.
Answer fs_stat(Invocation& inv);
Answer fs_read_dir(Invocation& inv);
Answer list_subdirs(Invocation& inv);
Answer fs_read_file(Invocation& inv);
Answer fs_write_file(Invocation& inv);
Answer fs_create_file(Invocation& inv);
Answer fs_create_dir(Invocation& inv);
Answer fs_rename(Invocation& inv);
Answer fs_delete(Invocation& inv);
Answer fs_search(Invocation& inv);
Answer fs_glob(Invocation& inv);
Answer fs_grep(Invocation& inv);

}  // namespace kelto::fs
