/*
 * Starts the test host as a child process, with pipes for its standard input and output and a
 * temporary file for its standard error, then trades JSON lines with it. send writes one call with
 * a fresh id. The reading calls gather complete output lines into lines_, take out replies,
 * matched lines or channel messages, and leave the rest queued. Before the host goes away, the
 * destructor and wait_exit collect its descendant processes from /proc, then wait until those have
 * ended. TempDir makes and removes a temporary folder, and args builds a JSON object.
 */
#include "support/host_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/base64.h"

// The process environment, copied as the base of the host's environment.
extern char** environ;

namespace kelto::testing {

namespace {

// A fresh name under the temporary folder ($TMPDIR, else /tmp) for mkstemp
// or mkdtemp.
std::string temp_template(const std::string& prefix) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // mkstemp and mkdtemp replace the trailing six X's in place.
    return (dir / (prefix + "XXXXXX")).string();
}

// The state letter and parent of a process, from /proc/<pid>/stat.
bool process_state(pid_t pid, char& state, pid_t& parent) {
    // Plain reads: a process that ends meanwhile fails the read, never throws.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    std::string text(buf, static_cast<std::size_t>(n));
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // searched for. In "42 (a b) S 1 …" the state is at close+2 and the parent starts at close+4.
    auto close = text.rfind(')');
    if (close == std::string::npos || text.size() < close + 4) return false;
    state = text[close + 2];
    parent = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
    return true;
}

// Every process below `root`.
std::vector<pid_t> descendants(pid_t root) {
    // Maps each parent to its children from every numeric /proc entry. Non-numeric names give atoi
    // 0 and are skipped.
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        char state;
        pid_t parent;
        if (pid > 0 && process_state(pid, state, parent)) children.emplace(parent, pid);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo = {root};
    // A depth-first walk. The result holds every descendant but not the root, and a process
    // started after the scan is missed.
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [first, last] = children.equal_range(p);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

// Waits until the processes have ended (a zombie has), killing any still
// there after a few seconds: a shell saving its history or a web process
// writing its caches must be done before the test removes their folders.
void wait_ended(const std::vector<pid_t>& pids) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : pids) {
        char state;
        pid_t parent;
        // The wait for one process ends when its stat can no longer be read or it is a zombie. The
        // ten seconds are shared by the whole list. Past the deadline, SIGKILL is sent again each
        // second.
        while (process_state(pid, state, parent) && state != 'Z') {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace

HostClient::HostClient(HostOptions options) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the host. The copies that dup2 makes onto
    // 0, 1 and 2 in the child do not have the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string tmpl = temp_template("kelto-host-stderr-");
    int err_fd = ::mkstemp(tmpl.data());
    // Kept so the destructor can unlink the file.
    stderr_path_ = tmpl;

    // The environment goes into a map so that option entries can override or remove variables.
    // Entries without '=' are dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {options.program.empty() ? std::string(KELTO_TEST_HOST) : options.program};
    for (const auto& a : options.extra_args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // posix_spawn takes a path and does no PATH search. It returns an error number instead of
    // setting errno, hence strerror(rc).
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err_fd);
    // The child's ends are closed first, so reading the output sees the end of the stream once
    // every holder of the write end has closed it.
    if (rc != 0) throw std::runtime_error(std::string("cannot start the test host: ") + std::strerror(rc));
    in_fd_ = in[1];
    out_fd_ = out[0];
}

HostClient::~HostClient() {
    // Taken while the host still runs: at the end of its input it may exit.
    std::vector<pid_t> below = pid_ > 0 ? descendants(pid_) : std::vector<pid_t>{};
    // Processes added with also_wait_for are waited for along with their own descendants.
    for (pid_t other : others_) {
        below.push_back(other);
        for (pid_t p : descendants(other)) below.push_back(p);
    }
    if (in_fd_ >= 0) ::close(in_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The list was collected before the kill: once the host has ended, its children are reparented
    // and descendants(pid_) would no longer find them.
    wait_ended(below);
    if (out_fd_ >= 0) ::close(out_fd_);
    ::unlink(stderr_path_.c_str());
}

// Appends the newline, retries partial writes and EINTR, and throws on any other write error.
void HostClient::send_raw(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(in_fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the test host's input is closed");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int HostClient::send(const std::string& cmd, const SortedJson& args, const std::string& window) {
    // Ids start at 1 and increase with each call on this client.
    int id = next_id_++;
    SortedJson msg = {{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}};
    send_raw(dump_compact(msg));
    return id;
}

int HostClient::send_bytes(const std::string& cmd, const std::string& bytes) {
    // Raw bytes travel as an object whose "$bytes" member holds their Base64 text.
    return send(cmd, SortedJson{{"$bytes", base64_encode(bytes)}});
}

// One poll and one read. It returns false at the deadline, on an error or at the end of the
// stream. Complete lines move to lines_, and a partial line stays in buffer_.
bool HostClient::read_more(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline of now still polls with a zero time-out; take_channel uses this to drain without
    // waiting.
    if (left.count() < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = buffer_.find('\n')) != std::string::npos) {
        lines_.push_back(buffer_.substr(0, pos));
        buffer_.erase(0, pos + 1);
    }
    return true;
}

std::optional<std::string> HostClient::take_line_matching(const std::function<bool(const SortedJson&)>& match) {
    // Lines are searched oldest first. Unparsable or unmatched lines stay queued.
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        auto parsed = parse_json(*it);
        if (parsed && match(*parsed)) {
            std::string line = *it;
            lines_.erase(it);
            return line;
        }
    }
    return std::nullopt;
}

std::optional<SortedJson> HostClient::wait_for(const std::function<bool(const SortedJson&)>& match,
                                               std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Queued lines are checked before reading, so a line that arrived during an earlier wait
        // is still found.
        if (auto line = take_line_matching(match)) return *parse_json(*line);
        if (!read_more(deadline)) return std::nullopt;
    }
}

std::string HostClient::reply_line(int id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto is_reply = [id](const SortedJson& j) {
        // Requiring "ok" or "err" keeps other lines that carry the same id from being taken as the
        // reply.
        return j.is_object() && j.contains("id") && j["id"] == id && (j.contains("ok") || j.contains("err"));
    };
    for (;;) {
        if (auto line = take_line_matching(is_reply)) return *line;
        // Unlike wait_for, a missing reply throws instead of returning nullopt.
        if (!read_more(deadline)) throw std::runtime_error("no reply for call " + std::to_string(id));
    }
}

SortedJson HostClient::reply(int id, std::chrono::milliseconds timeout) {
    return *parse_json(reply_line(id, timeout));
}

SortedJson HostClient::call(const std::string& cmd, const SortedJson& args, std::chrono::milliseconds timeout) {
    return reply(send(cmd, args), timeout);
}

std::vector<SortedJson> HostClient::take_channel(int channel) {
    // Drains only what is already readable; messages still in transit are not waited for.
    while (read_more(std::chrono::steady_clock::now())) {
    }
    std::vector<SortedJson> out;
    for (auto it = lines_.begin(); it != lines_.end();) {
        auto parsed = parse_json(*it);
        if (parsed && parsed->is_object() && parsed->contains("channel") && (*parsed)["channel"] == channel) {
            // Only the "message" member is returned, in arrival order, and each line is removed
            // from the queue.
            out.push_back((*parsed)["message"]);
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// Written as a raw line, with no id and no reply awaited.
void HostClient::close_channel(int channel) { send_raw("{\"closeChannel\":" + std::to_string(channel) + "}"); }

void HostClient::close_input() {
    // Marked closed, so a second call or the destructor does not close the descriptor again.
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

int HostClient::wait_exit() {
    // Collected before the input closes, because the host may exit at end of input. pid_ is set to
    // -1 afterwards, so the destructor neither kills nor waits again.
    std::vector<pid_t> below = descendants(pid_);
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    wait_ended(below);
    // The raw waitpid status, to be read with the W* macros.
    return status;
}

TempDir::TempDir() {
    std::string tmpl = temp_template("kelto-test-");
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal errors go into ec and are ignored.
    std::filesystem::remove_all(path_, ec);
}

SortedJson args(std::initializer_list<std::pair<std::string, SortedJson>> members) {
    SortedJson out = SortedJson::object();
    // A name given twice keeps its last value.
    for (const auto& [k, v] : members) out[k] = v;
    return out;
}

}  // namespace kelto::testing
