// Drives the headless test host over JSON lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kelto::testing {

struct HostOptions {
    // Variables set (or, with an empty optional, removed) for the host.
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> extra_args;  // e.g. {"--workers", "2"}
    std::string cwd;
    std::string program;  // another program speaking JSON lines; empty: the test host
};

// A call's arguments: a JSON object of the given members.
SortedJson args(std::initializer_list<std::pair<std::string, SortedJson>> members);

class HostClient {
public:
    explicit HostClient(HostOptions options = {});
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    // Sends one call and returns its id.
    int send(const std::string& cmd, const SortedJson& args = SortedJson::object(), const std::string& window = "main");
    int send_bytes(const std::string& cmd, const std::string& bytes);
    void send_raw(const std::string& line);

    // Waits for the reply line of `id`: {"id":N,"ok":…} or {"id":N,"err":…}.
    SortedJson reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // send + reply.
    SortedJson call(const std::string& cmd, const SortedJson& args = SortedJson::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The reply's raw line as the host wrote it (for byte-exact checks).
    std::string reply_line(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Waits for the next line that satisfies `match` (lines that do not are
    // kept for later); nullopt at the time-out.
    std::optional<SortedJson> wait_for(const std::function<bool(const SortedJson&)>& match,
                                       std::chrono::milliseconds timeout);
    // All channel messages of `channel` received so far, in order, taken.
    std::vector<SortedJson> take_channel(int channel);

    void close_channel(int channel);
    void close_input();     // the host exits at end of input
    // Another process on the same lines (the host restarted): it and what it
    // started are waited for at the end too.
    void also_wait_for(pid_t pid) { others_.push_back(pid); }
    int wait_exit();        // exit status
    pid_t pid() const { return pid_; }
    // The host's output, for a reader that takes the stream itself (then
    // without the reading calls above).
    int output_fd() const { return out_fd_; }
    const std::string& stderr_path() const { return stderr_path_; }

private:
    bool read_more(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> take_line_matching(const std::function<bool(const SortedJson&)>& match);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int next_id_ = 1;
    std::string buffer_;
    std::deque<std::string> lines_;
    std::string stderr_path_;
    std::vector<pid_t> others_;
};

// A fresh folder removed with its contents at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kelto::testing
