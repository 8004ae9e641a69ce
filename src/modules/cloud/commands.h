// Command bodies of the cloud module.
#pragma once

#include "core/command.h"

namespace kelto::cloud {

Answer keltocloud_workspaces(Invocation& inv);
Answer keltocloud_recents_list(Invocation& inv);
Answer keltocloud_recents_push(Invocation& inv);
Answer keltocloud_recents_clear(Invocation& inv);

}  // namespace kelto::cloud
