// The shell runner's tests: the test host on a given SHELL with a
// throw-away home folder, quiet or with start-up files that print.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/host_client.h"
#include "support/shell_host.h"

namespace kelto::testing {

using namespace std::chrono_literals;

// The shells every behaviour is checked under.
inline const std::vector<std::string> kShells = {"/bin/sh", "bash", "zsh", "fish"};

std::string shell_label(const std::string& name);  // for test names: "sh", "bash", ...

// What the noisy start-up files print before every command and, for the
// shells that read a file at exit, after it.
inline const std::string kRcNoise = "rc-noise\n";
std::string logout_noise(const std::string& shell);

// Writes start-up files into `home` that print kRcNoise (and the logout noise).
void write_noisy_rc_files(const std::string& home, const std::string& shell);

// The test host on `shell` with `home` as its home folder (made ready for fish).
HostOptions shell_run_host(const std::string& home, const std::string& shell);

// The shell's own process id, as its command language spells it.
std::string pid_expr(const std::string& shell);

struct Timed {
    SortedJson reply;
    std::chrono::milliseconds elapsed;  // from `since` to the reply
};

// Waits for the replies of `ids`, each stamped with its arrival time.
std::map<int, Timed> collect(HostClient& host, const std::vector<int>& ids, std::chrono::steady_clock::time_point since,
                             std::chrono::milliseconds timeout = 30s);

void write_file(const std::string& path, const std::string& bytes);

}  // namespace kelto::testing
