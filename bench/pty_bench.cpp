// Terminal pipeline benchmark, run by bench/pty.sh.
//
//   throughput: `cat` of a 256 MiB file on a pseudo-terminal, drained by a
//   minimal blocking read loop, then by the session's reader, flusher and
//   Base64 into a channel that drops every message; side by side, with the
//   process's peak memory growth during the session run.
//
//   echo: 1000 one-byte `pty_write` calls through the test host (the real
//   dispatcher) to a bash session, each timed until the first `data`
//   message after it, which carries the echo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/pty/session.h"
#include "platform/log/log.h"
#include "platform/pty/pty.h"
#include "support/host_client.h"

using namespace kelto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTotal = 256u << 20;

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

Started start_cat(const std::string& file) {
    auto pair = pty::open_pair(24, 80);
    if (!pair) throw std::runtime_error(pair.error());
    process::Command command("/bin/cat");
    command.args = {file};
    auto child = pty::spawn_on(std::move(command), pair->slave);
    if (!child) throw std::runtime_error(child.error());
    pair->slave.reset();
    return {std::move(pair->master), std::move(*child)};
}

double raw_loop(const std::string& file) {
    auto s = start_cat(file);
    // A plain blocking read loop on its own descriptor.
    int fd = ::fcntl(s.master.fd(), F_DUPFD_CLOEXEC, 3);
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::vector<char> buf(pty::kReadSize);
    std::size_t total = 0;
    auto t0 = Clock::now();
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    s.child.wait();
    std::printf("raw read loop:     %7.1f MiB/s  (%zu bytes in %.2f s)\n", total / secs / 1048576.0, total, secs);
    return total / secs;
}

double session_pipeline(const std::string& file) {
    auto s = start_cat(file);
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
    if (mode == "all" || mode == "throughput") {
        std::string file = dir / "payload";
        {
            std::string block(1 << 20, 'x');
            for (std::size_t i = 0; i < block.size(); i += 80) block[i] = '\n';
            std::ofstream out(file, std::ios::binary);
            for (std::size_t i = 0; i < kTotal; i += block.size()) out.write(block.data(), block.size());
        }
        // Alternating rounds; the median of each side, so a busy moment of
        // the machine does not decide the ratio.
        long before = status_kb("VmHWM:");
        std::vector<double> ours, raw;
        for (int round = 0; round < 5; ++round) {
            ours.push_back(session_pipeline(file));
            raw.push_back(raw_loop(file));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(raw.begin(), raw.end());
        std::printf("median: session %.1f MiB/s, raw %.1f MiB/s, ratio session/raw: %.2f\n", ours[2] / 1048576.0,
                    raw[2] / 1048576.0, ours[2] / raw[2]);
        std::printf("peak memory growth over all rounds: %ld kB\n", status_kb("VmHWM:") - before);
    }
    if (mode == "all" || mode == "echo") echo_latency(dir.path());
    return 0;
}
