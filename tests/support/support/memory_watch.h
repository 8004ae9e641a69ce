// Waits for a test host's reply while watching its memory, so that a
// command reading without a bound fails its test instead of filling the
// machine.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "support/host_client.h"

namespace kelto::testing {

// The peak a test host stays under while it reads what it must bound. A
// sanitizer build keeps freed memory in quarantine (up to 256 MiB) and
// starts near 90 MiB, so it is given more room; a read without a bound
// still passes either.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kHostPeakBoundKb = 600 * 1024;
#else
inline constexpr long kHostPeakBoundKb = 200 * 1024;
#endif

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when absent.
inline long proc_status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

struct WatchedReply {
    std::optional<SortedJson> reply;  // none when the host was killed or gave none in time
    long peak_kb = -1;                // the host's VmHWM when the reply came (or it was killed)
    bool over_limit = false;
};

// The reply of call `id`; the host is killed once its resident memory
// passes `limit_kb`.
inline WatchedReply reply_watching_memory(HostClient& host, int id, long limit_kb,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    WatchedReply out;
    const auto is_reply = [id](const SortedJson& j) {
        return j.is_object() && j.contains("id") && j["id"] == id && (j.contains("ok") || j.contains("err"));
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto r = host.wait_for(is_reply, std::chrono::milliseconds(20))) {
            out.reply = std::move(*r);
            break;
        }
        if (proc_status_kb(host.pid(), "VmRSS") > limit_kb) {
            out.over_limit = true;
            out.peak_kb = proc_status_kb(host.pid(), "VmHWM");
            ::kill(host.pid(), SIGKILL);
            return out;
        }
    }
    out.peak_kb = proc_status_kb(host.pid(), "VmHWM");
    return out;
}

}  // namespace kelto::testing
