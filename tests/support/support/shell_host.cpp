/*
 * Builds the environment of a test host that runs one shell in a throw-away home, and finds a
 * shell's binary by name.
 */
#include "support/shell_host.h"

#include <unistd.h>

namespace kelto::testing {

// XDG_RUNTIME_DIR is set to the home folder, so fish's notifier pipe stays inside the throw-away
// folder.
HostOptions shell_host(const std::string& home, const std::string& shell) {
    HostOptions o;
    o.env = {{"HOME", home},
             {"SHELL", shell},
             {"LANG", "C.UTF-8"},
             {"LC_ALL", std::nullopt},
             {"ZDOTDIR", std::nullopt},
             {"KELTO_USER_ZDOTDIR", std::nullopt},
             {"PROMPT_COMMAND", std::nullopt},
             {"PS1", std::nullopt},
             {"ENV", std::nullopt},
             {"BASH_ENV", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt},
             {"fish_history", std::nullopt},
             // fish keeps its notifier pipe there, else in $TMPDIR/fish.$USER.
             {"XDG_RUNTIME_DIR", home}};
    return o;
}

// Looks in /usr/bin, then /bin, for an executable; "zsh" gives "/usr/bin/zsh" when that is
// executable, and "/usr/bin/zsh" is returned even when neither exists.
std::string shell_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "/usr/bin/" + name;
}

}  // namespace kelto::testing
