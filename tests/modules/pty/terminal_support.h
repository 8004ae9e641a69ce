// Drives terminal sessions of the test host: real shells on real
// pseudo-terminals, each with a throw-away home folder.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/host_client.h"

namespace kelto::testing {

using namespace std::chrono_literals;

// The host's environment for a shell: HOME (also its runtime folder), SHELL and LANG=C.UTF-8, with
// the variables that would leak the developer's own set-up removed.
HostOptions shell_host(const std::string& home, const std::string& shell);

// A shell's binary by kind name ("bash", "zsh", "fish").
std::string shell_path(const std::string& name);

class Terminal {
public:
    Terminal(HostClient& host, int channel) : host_(host), channel_(channel) {}

    // pty_open; the reply as the host gave it.
    SortedJson open(int cols = 80, int rows = 24, std::optional<std::string> cwd = std::nullopt);
    int id() const { return id_; }

    SortedJson write(const std::string& data);
    SortedJson resize(int cols, int rows);
    SortedJson close();

    // Reads channel messages until `done(output)` holds, the session exits
    // or the time-out passes; the final value of `done`.
    bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 30s);
    bool read_until_contains(std::string_view text, std::chrono::milliseconds timeout = 30s);
    // Runs a command line and waits for "MARK-<n>" printed after it.
    bool run(const std::string& line, std::chrono::milliseconds timeout = 30s);
    bool wait_exit(std::chrono::milliseconds timeout = 30s);

    const std::string& output() const { return output_; }
    const std::vector<SortedJson>& messages() const { return messages_; }
    std::optional<int> exit_code() const { return exit_code_; }
    // Output from `from` on.
    std::string output_since(std::size_t from) const { return output_.substr(from); }

private:
    void take(const SortedJson& message);

    HostClient& host_;
    int channel_;
    int id_ = 0;
    int marks_ = 0;
    std::string output_;
    std::vector<SortedJson> messages_;
    std::optional<int> exit_code_;
};

// The bytes of an OSC sequence: ESC ] body ESC backslash.
std::string osc(std::string_view body);

// Byte-wise URL encoding with the integration's kept set.
std::string url_encode(std::string_view path);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& content);

// Names of the host's threads (as the OS holds them) and its open descriptors' targets.
std::vector<std::string> thread_names(int pid);
std::vector<std::string> fd_targets(int pid);
// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
long status_kb(int pid, const std::string& field);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

}  // namespace kelto::testing
