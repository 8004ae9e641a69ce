/*
 * Helpers for tests that drive shells through the host's pty commands and look into the host
 * process. A Terminal sends pty_open, pty_write, pty_resize and pty_close through a HostClient and
 * tags its session with its channel number. read_until pulls the host's messages for that channel,
 * and take appends the decoded data to the output buffer or records the exit code. Output
 * therefore grows only while read_until, run or wait_exit is waiting. open should come first,
 * because the other pty calls send the id it stores (0 until then). The free functions build shell
 * environments, form OSC and URL-encoded text, read and write files, and read /proc entries of a
 * process.
 */
#include "terminal_support.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"

namespace kelto::testing {

// Each variable given std::nullopt is removed, so the shell's start-up files and prompt come only
// from the throw-away home; that same home also serves as XDG_RUNTIME_DIR.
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

// Tries /usr/bin, then /bin, for an executable file, e.g. "zsh" gives /usr/bin/zsh if that is
// executable, else /bin/zsh if that is; when neither passes access(X_OK), /usr/bin/zsh is returned
// anyway.
std::string shell_path(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "/usr/bin/" + name;
}

SortedJson Terminal::open(int cols, int rows, std::optional<std::string> cwd) {
    // onEvent names this Terminal's channel, and read_until only takes lines whose channel field
    // equals the same number.
    SortedJson args = {{"cols", cols}, {"rows", rows}, {"onEvent", "__CHANNEL__:" + std::to_string(channel_)}};
    if (cwd) args["cwd"] = *cwd;
    SortedJson reply = host_.call("pty_open", args);
    // id_ changes only on a numeric ok; an error reply leaves the previous id, 0 for a fresh
    // Terminal, which write, resize and close then send.
    if (reply.contains("ok") && reply["ok"].is_number()) id_ = reply["ok"].get<int>();
    return reply;
}

SortedJson Terminal::write(const std::string& data) { return host_.call("pty_write", {{"id", id_}, {"data", data}}); }

SortedJson Terminal::resize(int cols, int rows) {
    return host_.call("pty_resize", {{"id", id_}, {"cols", cols}, {"rows", rows}});
}

SortedJson Terminal::close() { return host_.call("pty_close", {{"id", id_}}); }

// Every message is kept in messages_, even a data payload that fails base64 decoding and so adds
// nothing to output_. An exit without a code is stored as -2, which still makes exit_code() set.
void Terminal::take(const SortedJson& message) {
    messages_.push_back(message);
    if (message.value("type", "") == "data") {
        auto bytes = base64_decode(message.value("data", ""));
        if (bytes) output_ += *bytes;
    } else if (message.value("type", "") == "exit") {
        exit_code_ = message.value("code", -2);
    }
}

// done is checked before each wait, so output already gathered can succeed without reading
// anything. Each wait gets only the time left until the deadline. When wait_for returns nothing,
// the result is done applied to the output as it stands.
bool Terminal::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The channel is copied so the predicate captures a plain int by value.
    int channel = channel_;
    auto mine = [channel](const SortedJson& j) {
        return j.is_object() && j.contains("channel") && j["channel"] == channel;
    };
    while (!done(output_)) {
        // Once an exit is recorded the loop stops instead of waiting out the time-out, since done
        // has just failed on the current output.
        if (exit_code_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = host_.wait_for(mine, left);
        if (!line) return done(output_);
        take((*line)["message"]);
    }
    return true;
}

bool Terminal::read_until_contains(std::string_view text, std::chrono::milliseconds timeout) {
    std::string wanted(text);
    return read_until([&](const std::string& out) { return out.find(wanted) != std::string::npos; }, timeout);
}

bool Terminal::run(const std::string& line, std::chrono::milliseconds timeout) {
    // marks_ numbers each call, e.g. the third call run("ls") writes ls; printf 'MARK-%s-%s\n' 3
    // done and waits for MARK-3-done.
    int n = ++marks_;
    // printf works the same in bash, zsh and fish; the echoed command line
    // does not contain the expanded mark.
    write(line + "; printf 'MARK-%s-%s\\n' " + std::to_string(n) + " done\n");
    return read_until_contains("MARK-" + std::to_string(n) + "-done", timeout);
}

bool Terminal::wait_exit(std::chrono::milliseconds timeout) {
    // done never holds, so read_until ends only on an exit, the time-out or an empty wait; the
    // result is whether an exit arrived.
    read_until([](const std::string&) { return false; }, timeout);
    return exit_code_.has_value();
}

std::string osc(std::string_view body) { return "\x1b]" + std::string(body) + "\x1b\\"; }

// Each byte outside letters, digits and / . _ ~ - becomes %XY in upper-case hex, e.g. a space
// gives %20 and the UTF-8 bytes 0xC3 0xA9 give %C3%A9.
std::string url_encode(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '~' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

namespace {
// Skips . and ..; a folder that cannot be opened gives an empty list, and names come in readdir's
// order.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}
}  // namespace

// One name per entry of /proc/<pid>/task, each with comm's trailing newline cut.
std::vector<std::string> thread_names(int pid) {
    std::vector<std::string> names;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : entries(base)) {
        std::string comm = read_text(base + "/" + t + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
    }
    return names;
}

std::vector<std::string> fd_targets(int pid) {
    std::vector<std::string> targets;
    std::string base = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& f : entries(base)) {
        char buf[512];
        // readlink writes no terminating zero, so the returned length builds the string; a target
        // of 512 bytes or more comes back cut to 512, and a failed readlink is skipped.
        ssize_t n = ::readlink((base + "/" + f).c_str(), buf, sizeof buf);
        if (n > 0) targets.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return targets;
}

// Matches the field name plus a colon at line start, so "VmRSS" never matches a longer name. stol
// skips the blanks and stops at the unit, e.g. "VmHWM:    1234 kB" gives 1234. -1 means no such
// line was read.
long status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The condition is checked before each 20 ms sleep, so one that already holds returns at once; the
// deadline is tested only after a failed check.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kelto::testing
