// The test host set up for one shell with a throw-away home folder.
#pragma once

#include <string>

#include "support/host_client.h"

namespace kelto::testing {

// The host's environment for a shell: HOME, SHELL and LANG=C.UTF-8, with
// the variables that would leak the developer's own set-up removed.
HostOptions shell_host(const std::string& home, const std::string& shell);

// A shell's binary by kind name ("bash", "zsh", "fish"); a path stays as it is.
std::string shell_path(const std::string& name);

}  // namespace kelto::testing
