// Terminal pipeline benchmark, run by bench/pty.sh.
//
//   throughput: `cat` of a 256 MiB file on a pseudo-terminal, drained by a
//   minimal blocking read loop, then by the session's reader, flusher and
//   Base64 into a channel that drops every message; side by side, raw (stty
//   -onlcr -echo) and default, with the process's peak memory growth.
//
//   host: the same `cat` through the test host (pty_open with the real
//   dispatcher, JSON lines out) to a consumer that reads as fast as it can
//   and measures the Base64 of each message, against a C read loop of the
//   same program on a terminal with the same settings, and against that loop
//   again while a pipe beside it carries a stream of the host's shape; raw
//   (stty -onlcr -echo) and default; drop notices counted, the host's peak
//   memory growth.
//
//   echo: 1000 one-byte `pty_write` calls through the test host (the real
//   dispatcher) to a bash session, each timed until the first `data`
//   message after it, which carries the echo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/pty/session.h"
#include "platform/log/log.h"
#include "platform/pty/pty.h"
#include "support/channel_stream.h"
#include "support/host_client.h"
#include "support/line_writer.h"

using namespace kelto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTotal = 256u << 20;

long status_kb_of(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
    return -1;
}

double median_of(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
    return -1;
}

class NullChannel : public Channel {
public:
    std::uint32_t id() const override { return 1; }
    Status send(const Json& message) override {
        std::lock_guard lock(mutex_);
        if (message["type"] == "exit") {
            exited_ = true;
            cv_.notify_all();
        }
        return {};
    }
    Status send_text(std::string message) override {
        std::lock_guard lock(mutex_);
        encoded_ += message.size() - std::string_view(R"({"type":"data","data":""})").size();
        return {};
    }
    void on_closed(std::function<void()>) override {}
    void wait_exit() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return exited_; });
    }
    std::size_t encoded() const { return encoded_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool exited_ = false;
    std::size_t encoded_ = 0;
};

struct Started {
    pty::Master master;
    process::Child child;
};

Started start_on_pty(process::Command command) {
    auto pair = pty::open_pair(24, 80);
    if (!pair) throw std::runtime_error(pair.error());
    auto child = pty::spawn_on(std::move(command), pair->slave);
    if (!child) throw std::runtime_error(child.error());
    pair->slave.reset();
    return {std::move(pair->master), std::move(*child)};
}

// `raw`: the terminal set to stty -onlcr -echo first.
Started start_cat(const std::string& file, bool raw) {
    if (!raw) {
        process::Command command("/bin/cat");
        command.args = {file};
        return start_on_pty(std::move(command));
    }
    process::Command command("/bin/sh");
    command.args = {"-c", "stty -onlcr -echo && exec cat \"$1\"", "sh", file};
    return start_on_pty(std::move(command));
}

// A plain blocking read loop on its own descriptor, to the end; the bytes
// read, also kept in `progress` as they come when given.
std::size_t drain(Started& s, std::atomic<std::size_t>* progress = nullptr) {
    int fd = ::fcntl(s.master.fd(), F_DUPFD_CLOEXEC, 3);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<char> buf(pty::kReadSize);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        if (progress) progress->store(total, std::memory_order_relaxed);
    }
    ::close(fd);
    (void)s.child.wait();
    return total;
}

double raw_loop(const std::string& file, bool raw) {
    auto s = start_cat(file, raw);
    auto t0 = Clock::now();
    std::size_t total = drain(s);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("read loop:         %7.1f MiB/s  (%zu bytes in %.2f s)\n", total / secs / 1048576.0, total, secs);
    return total / secs;
}

double session_pipeline(const std::string& file, bool raw) {
    auto s = start_cat(file, raw);
    auto reader = s.master.try_clone_reader();
    auto pending = std::make_shared<pty::PendingOutput>();
    auto channel = std::make_shared<NullChannel>();
    auto stop = std::make_shared<pty::ReadStop>();
    auto t0 = Clock::now();
    std::thread r([&] { pty::pty_reader_loop(std::move(*reader), pending, t0, stop); });
    std::thread f([&] { pty::pty_flusher_loop(pending, channel); });
    std::thread w(
        [&] { pty::pty_waiter_loop(std::move(s.child), std::move(r), std::move(f), pending, channel); });
    channel->wait_exit();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    w.join();
    std::size_t raw_bytes = channel->encoded() / 4 * 3;
    std::printf("session pipeline:  %7.1f MiB/s  (%zu Base64 chars, ~%zu bytes, in %.2f s)\n",
                raw_bytes / secs / 1048576.0, channel->encoded(), raw_bytes, secs);
    return raw_bytes / secs;
}

// The shell the host starts: the terminal set up, then cat of the file
// named in `which`, so one host can warm up on a small file first.
std::string cat_script(const std::string& dir, bool raw) {
    std::string path = dir + (raw ? "/cat-raw.sh" : "/cat-default.sh");
    std::ofstream(path) << "#!/bin/sh\n" << (raw ? "stty -onlcr -echo\n" : "") << "exec cat \"$(cat '" << dir
                        << "/which')\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

void cat_next(const std::string& dir, const std::string& file) { std::ofstream(dir + "/which") << file; }

// A C read loop on the script's terminal: what the host is measured against.
double script_read_loop(const std::string& script, std::atomic<std::size_t>* progress = nullptr) {
    auto t0 = Clock::now();  // from the start, as for the host's pty_open
    auto s = start_on_pty(process::Command(script));
    std::size_t total = drain(s, progress);
    return total / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same loop while a pipe beside it carries what the host would send
// for that output: every 8 ms one message of 4/3 of the bytes read since
// (Base64's size), written as the host writes its lines to a 1 MiB pipe
// that a thread reads to the end.
// No byte of it goes to the terminal: it shows what a stream of the host's
// shape costs the loop on this machine.
double script_read_loop_beside_pipe(const std::string& script) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    (void)::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    std::atomic<std::size_t> progress{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        std::vector<char> area(1 << 20);
        while (::read(p[0], area.data(), area.size()) > 0) {
        }
    });
    // As the host writes its lines; it holds the texts the consumer may still
    // be reading, so it lives until the consumer has ended.
    testing::LineWriter writer(p[1]);
    std::thread producer([&] {
        std::size_t sent = 0;
        while (!done.load()) {
            std::this_thread::sleep_for(pty::kFlushPeriod);
            std::size_t now = progress.load(std::memory_order_relaxed);
            if (now == sent) continue;
            std::string message((now - sent + 2) / 3 * 4, 'A');
            sent = now;
            if (!writer.owned_line({}, std::move(message), {})) break;
        }
        ::close(p[1]);
    });
    double rate = script_read_loop(script, &progress);
    done = true;
    producer.join();
    consumer.join();
    ::close(p[0]);
    return rate;
}

struct HostRound {
    double rate;
    std::size_t bytes, notices, longest;
};

HostRound through_host(testing::HostClient& host, int channel) {
    auto t0 = Clock::now();
    host.send("pty_open", {{"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    testing::ChannelStream stream(host.output_fd(), channel, false, pty::kBackpressureNotice);
    if (!stream.read_to_exit(std::chrono::minutes(5))) throw std::runtime_error("the session did not end");
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return {stream.bytes() / secs, stream.bytes(), stream.notices(), stream.longest_line()};
}

void host_throughput(const std::string& dir, const std::string& file, std::size_t lines) {
    struct Side {
        bool raw;
        std::string program;  // empty: this build's host
        std::size_t expected;
        std::vector<double> host, loop, beside;
        std::size_t dropped_rounds = 0, notices = 0, short_bytes = 0, longest = 0;
        long growth = 0;
        std::string name() const {
            return std::string(raw ? "raw" : "default") + (program.empty() ? "" : " (" + program.substr(program.rfind('/') + 1) + ")");
        }
    };
    std::vector<Side> sides;
    // Other builds' hosts beside this one's (paths split by ':'), to compare
    // builds in one run.
    std::vector<std::string> others;
    if (const char* list = std::getenv("KELTO_BENCH_HOST")) {
        std::string_view rest = list;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            if (colon) others.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (bool raw : {true, false}) {
        sides.push_back({raw, "", raw ? kTotal : kTotal + lines, {}, {}, {}});
        for (const auto& other : others) sides.push_back({raw, other, raw ? kTotal : kTotal + lines, {}, {}, {}});
    }
    std::string small = dir + "/small";
    std::ofstream(small) << std::string(1 << 20, 'x') << "\n";
    // One host per side, warmed up by one small session; then the rounds,
    // the sides and each host and its C loop alternating.
    std::vector<std::unique_ptr<testing::HostClient>> hosts;
    int channel = 1;
    for (auto& side : sides) {
        testing::HostOptions options;
        options.env = {{"HOME", dir}, {"SHELL", cat_script(dir, side.raw)}, {"LANG", "C.UTF-8"}};
        options.program = side.program;
        hosts.push_back(std::make_unique<testing::HostClient>(options));
        cat_next(dir, small);
        through_host(*hosts.back(), channel++);
    }
    cat_next(dir, file);
    for (int round = 0; round < 5; ++round) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            auto& side = sides[k];
            // The peak of this round alone: the kernel's record starts again.
            long before = status_kb_of(hosts[k]->pid(), "VmRSS");
            std::ofstream("/proc/" + std::to_string(hosts[k]->pid()) + "/clear_refs") << "5";
            auto r = through_host(*hosts[k], channel++);
            side.growth = std::max(side.growth, status_kb_of(hosts[k]->pid(), "VmHWM") - before);
            double loop = script_read_loop(cat_script(dir, side.raw));
            side.host.push_back(r.rate);
            side.loop.push_back(loop);
            if (side.program.empty()) side.beside.push_back(script_read_loop_beside_pipe(cat_script(dir, side.raw)));
            std::size_t missing = side.expected > r.bytes ? side.expected - r.bytes : 0;
            if (r.notices || missing) ++side.dropped_rounds;
            side.notices += r.notices;
            side.short_bytes += missing;
            side.longest = std::max(side.longest, r.longest);
            std::printf("%-26s round %d: host %7.1f MiB/s (%zu bytes, %zu notices, %zu short), C loop %7.1f MiB/s",
                        side.name().c_str(), round, r.rate / 1048576.0, r.bytes, r.notices, missing, loop / 1048576.0);
            if (!side.beside.empty()) std::printf(", beside a pipe stream %7.1f MiB/s", side.beside.back() / 1048576.0);
            std::printf("\n");
        }
    }
    for (auto& side : sides) {
        double h = median_of(side.host), l = median_of(side.loop);
        std::printf("%-26s median: host %.1f MiB/s, C loop %.1f MiB/s, host/loop %.2f; rounds with a drop: %zu of 5 "
                    "(%zu notices, %zu bytes short)\n",
                    side.name().c_str(), h / 1048576.0, l / 1048576.0, h / l, side.dropped_rounds, side.notices,
                    side.short_bytes);
        if (!side.beside.empty()) {
            double b = median_of(side.beside);
            std::printf("%-26s C loop beside a pipe stream of the host's shape %.1f MiB/s: %.2f of the C loop alone; "
                        "host / that loop %.2f\n",
                        side.name().c_str(), b / 1048576.0, b / l, h / b);
        }
        std::printf("%-26s host peak memory growth in a round, the most of 5: %ld kB; cap plus two of its longest "
                    "messages (%zu bytes): %zu kB\n",
                    side.name().c_str(), side.growth, side.longest, (pty::kBackpressureCap + 2 * side.longest) / 1024);
    }
}

void echo_latency(const std::string& home) {
    testing::HostOptions options;
    options.env = {{"HOME", home}, {"SHELL", "/bin/bash"}, {"LANG", "C.UTF-8"}, {"PROMPT_COMMAND", std::nullopt}};
    testing::HostClient host(options);
    auto opened = host.call("pty_open", {{"cols", 200}, {"rows", 50}, {"onEvent", "__CHANNEL__:1"}});
    int id = opened["ok"].get<int>();
    auto is_data = [](const SortedJson& j) { return j.contains("channel"); };
    // Let the shell settle at its prompt.
    while (host.wait_for(is_data, std::chrono::milliseconds(500))) {
    }
    std::vector<double> ms;
    for (int i = 0; i < 1000; ++i) {
        std::string key = i % 2 == 0 ? "a" : "\x7f";  // type and rub out, so the line stays short
        auto t0 = Clock::now();
        int call = host.send("pty_write", {{"id", id}, {"data", key}});
        auto echo = host.wait_for(is_data, std::chrono::seconds(5));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        host.reply(call);
        if (!echo) {
            std::printf("no echo for keystroke %d\n", i);
            return;
        }
        // Drop any further pieces of this echo.
        while (host.wait_for(is_data, std::chrono::milliseconds(2))) {
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("echo latency over %zu keystrokes: median %.2f ms, p90 %.2f ms, max %.2f ms\n", ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
    host.call("pty_close", {{"id", id}});
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "all";
    log::set_console(-1);
    testing::TempDir dir;
    std::string file = dir / "payload";
    std::size_t lines = 0;
    if (mode == "all" || mode == "throughput" || mode == "host") {
        std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < block.size(); i += 80) block[i] = '\n';
        lines = std::count(block.begin(), block.end(), '\n') * (kTotal / block.size());
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < kTotal; i += block.size()) out.write(block.data(), block.size());
    }
    if (mode == "all" || mode == "host") host_throughput(dir.path(), file, lines);
    if (mode == "all" || mode == "throughput") {
        // Alternating rounds; the median of each side, so a busy moment of
        // the machine does not decide the ratio.
        for (bool raw : {true, false}) {
            // The peak of these rounds alone: the kernel's record starts again.
            long before = status_kb("VmRSS:");
            std::ofstream("/proc/self/clear_refs") << "5";
            std::vector<double> ours, plain;
            for (int round = 0; round < 5; ++round) {
                ours.push_back(session_pipeline(file, raw));
                plain.push_back(raw_loop(file, raw));
            }
            std::sort(ours.begin(), ours.end());
            std::sort(plain.begin(), plain.end());
            const char* name = raw ? "raw" : "default";
            std::printf("%-8s median: session %.1f MiB/s, read loop %.1f MiB/s, ratio session/loop: %.2f\n", name,
                        ours[2] / 1048576.0, plain[2] / 1048576.0, ours[2] / plain[2]);
            std::printf("%-8s peak memory growth over all rounds: %ld kB\n", name, status_kb("VmHWM:") - before);
        }
    }
    if (mode == "all" || mode == "echo") echo_latency(dir.path());
    return 0;
}
