// Background processes: the bounded log and its offsets, and spawn, logs,
// kill and list through the test host under every shell.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "modules/agent_shell/state.h"
#include "shell_support.h"

namespace kelto::testing {
namespace {
namespace fs = std::filesystem;
using agent_shell::LogRing;

TEST(LogRing, KeepsTheLastCapBytesWithTheirOffsets) {
    // Against a plain string of every byte, with a small cap and room so
    // that the buffer grows, wraps and evicts.
    LogRing ring(100, 8);
    std::string all;
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::size_t n = rng() % (i % 50 == 0 ? 250 : 40);
        std::string chunk;
        for (std::size_t k = 0; k < n; ++k) chunk += static_cast<char>('a' + rng() % 26);
        ring.push(chunk);
        all += chunk;
        ASSERT_EQ(ring.total(), all.size());
        std::size_t kept = std::min<std::size_t>(all.size(), 100);
        ASSERT_EQ(ring.size(), kept);
        ASSERT_EQ(ring.dropped(), all.size() - kept);
        std::uint64_t oldest = all.size() - kept;
        ASSERT_EQ(ring.copy_since(std::nullopt), all.substr(oldest));
        std::uint64_t since = rng() % (all.size() + 20);
        std::string expected = since < oldest ? all.substr(oldest) : since >= all.size() ? "" : all.substr(since);
        ASSERT_EQ(ring.copy_since(since), expected) << "since " << since;
    }
}

TEST(LogRing, FiveMillionBytesLeaveTheLastFourMebibytes) {
    LogRing ring;
    std::string chunk(8192, 'x');
    std::uint64_t pushed = 0;
    while (pushed < 5000000) {
        std::size_t n = std::min<std::uint64_t>(chunk.size(), 5000000 - pushed);
        ring.push(std::string_view(chunk).substr(0, n));
        pushed += n;
    }
    EXPECT_EQ(ring.total(), 5000000u);
    EXPECT_EQ(ring.dropped(), 805696u);
    EXPECT_EQ(ring.size(), 4194304u);
    // A chunk of the cap or more replaces everything with its own tail.
    std::string huge(4194304 + 10, 'y');
    huge.back() = 'z';
    ring.push(huge);
    EXPECT_EQ(ring.dropped(), 805696u + 4194304u + 10u);
    EXPECT_EQ(ring.copy_since(std::nullopt), huge.substr(10));
}

SortedJson logs(HostClient& host, int handle, std::optional<std::uint64_t> since = std::nullopt) {
    SortedJson args = {{"handle", handle}};
    if (since) args["sinceOffset"] = *since;
    return host.call("shell_bg_logs", args)["ok"];
}

// Polls until the job has ended and its readers have drained `bytes`.
SortedJson wait_ended(HostClient& host, int handle, std::uint64_t bytes = 0) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    SortedJson last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = logs(host, handle, std::numeric_limits<std::int64_t>::max());  // the state, without the bytes
        if (last["exited"] == true && last["next_offset"].get<std::uint64_t>() >= bytes) break;
        std::this_thread::sleep_for(20ms);
    }
    return last;
}

TEST(Background, LogsFromAnOffsetAcrossTheDropBoundary) {
    TempDir home;
    HostClient host(shell_run_host(home.path(), "/bin/sh"));
    std::string expected;
    for (int i = 1; i <= 700000; ++i) expected += std::to_string(i) + "\n";
    ASSERT_GT(expected.size(), agent_shell::kLogCap);
    int handle = host.call("shell_bg_spawn", {{"command", "seq 1 700000"}})["ok"];
    auto ended = wait_ended(host, handle, expected.size());
    EXPECT_EQ(ended["bytes"], "");
    auto all = logs(host, handle);
    std::uint64_t total = expected.size(), oldest = total - agent_shell::kLogCap;
    EXPECT_EQ(all["next_offset"], total);
    EXPECT_EQ(all["dropped"], oldest);
    EXPECT_EQ(all["exit_code"], 0);
    EXPECT_TRUE(all["bytes"] == expected.substr(oldest));
    struct Case {
        std::uint64_t since;
        std::string bytes;
    } cases[] = {
        // (Older offsets give all that is kept: the ring's own test has them.)
        {oldest + 4194000, expected.substr(oldest + 4194000)},
        {total - 7, expected.substr(total - 7)},
        {total, ""},
        {total + 100, ""},
    };
    for (const auto& c : cases) {
        auto got = logs(host, handle, c.since);
        EXPECT_TRUE(got["bytes"] == c.bytes) << "since " << c.since;
        EXPECT_EQ(got["next_offset"], total);
    }
}

TEST(Background, ArgumentsStatusesOffsetsAndTheList) {
    TempDir home, work;
    write_file(work / "file", "");
    HostClient host(shell_run_host(home.path(), "/bin/sh"));
    EXPECT_EQ(host.call("shell_bg_list")["ok"], SortedJson::array());
    struct Case {
        SortedJson args;
        std::string err;
    } errors[] = {
        {{{"command", " \t\xe3\x80\x80"}}, "empty command"},
        {{{"command", "true"}, {"cwd", ""}}, "cwd is not a directory: "},
        {{{"command", "true"}, {"cwd", work / "file"}}, "cwd is not a directory: " + work / "file"},
    };
    for (const auto& c : errors) EXPECT_EQ(host.call("shell_bg_spawn", c.args)["err"], c.err) << c.args.dump();
    EXPECT_EQ(host.call("shell_bg_logs", {{"handle", 1}})["err"], "no background handle");
    EXPECT_EQ(host.call("shell_bg_kill", {{"handle", 1}})["ok"], nullptr);

    // The failures used up no handle.
    EXPECT_EQ(host.call("shell_bg_spawn", {{"command", " printf 'a\\303\\251b'; pwd >&2; exit 7 "}, {"cwd", work.path()}})["ok"], 1);
    EXPECT_EQ(host.call("shell_bg_spawn", {{"command", "kill -TERM $$"}})["ok"], 2);
    wait_ended(host, 1, 4 + work.path().size() + 1);
    auto first = logs(host, 1);
    EXPECT_EQ(first["exit_code"], 7);
    // A chunk is never split, so stdout's bytes come whole, before or after stderr's line.
    std::string out = first["bytes"];
    EXPECT_TRUE(out == "a\xc3\xa9" "b" + work.path() + "\n" || out == work.path() + "\na\xc3\xa9" "b") << out;
    if (out.rfind("a", 0) == 0) {
        EXPECT_EQ(logs(host, 1, 2)["bytes"].get<std::string>().substr(0, 4), "\xef\xbf\xbd" "b");
    }
    EXPECT_EQ(logs(host, 1, first["next_offset"].get<std::uint64_t>())["bytes"], "");
    auto second = wait_ended(host, 2);
    EXPECT_EQ(second["exited"], true);
    EXPECT_EQ(second["exit_code"], nullptr);

    auto list = host.call("shell_bg_list")["ok"];
    ASSERT_EQ(list.size(), 2u);
    std::string line = host.reply_line(host.send("shell_bg_list"));
    std::string started = std::to_string(list[0]["started_at_ms"].get<std::uint64_t>());
    EXPECT_NE(line.find("[{\"handle\":1,\"command\":\"printf 'a\\\\303\\\\251b'; pwd >&2; exit 7\",\"cwd\":\"" +
                        work.path() + "\",\"started_at_ms\":" + started + ",\"exited\":true,\"exit_code\":7},"),
              std::string::npos)
        << line;
    EXPECT_EQ(list[1]["handle"], 2);
    EXPECT_EQ(list[1]["cwd"], nullptr);
    EXPECT_EQ(list[1]["exit_code"], nullptr);
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(list[0]["started_at_ms"].get<long long>(), now_ms);
    EXPECT_GT(list[0]["started_at_ms"].get<long long>(), now_ms - 60000);
}

// A /proc file, or "" once its process is gone (the read then fails with ESRCH).
std::string read_proc(const fs::path& file) {
    std::string out;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : out;
}

std::vector<fs::path> process_dirs() {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator("/proc")) {
        if (e.path().filename().string().find_first_not_of("0123456789") == std::string::npos) dirs.push_back(e.path());
    }
    return dirs;
}

// The process groups of the processes whose command line holds `needle`.
std::vector<pid_t> groups_of(const std::string& needle) {
    std::vector<pid_t> groups;
    for (const auto& dir : process_dirs()) {
        if (read_proc(dir / "cmdline").find(needle) != std::string::npos)
            groups.push_back(::getpgid(std::stoi(dir.filename().string())));
    }
    return groups;
}

// Whether a process of `group` still runs (zombies waiting for their reaper do not count).
bool group_alive(pid_t group) {
    for (const auto& dir : process_dirs()) {
        std::string stat = read_proc(dir / "stat");
        auto paren = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (paren == std::string::npos || std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == group && state != 'Z') return true;
    }
    return false;
}

// Polls `done` for up to 10 s (a loaded machine starts login shells slowly).
bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The resident size of a process, in KiB, from its status file.
long resident_kib(pid_t pid) {
    std::string status = read_proc(fs::path("/proc") / std::to_string(pid) / "status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(Background, AJobsMemoryFollowsItsOutput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    TempDir home;
    HostClient host(shell_run_host(home.path(), "/bin/sh"));
    auto spawn_echoes = [&](int count) {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) ids.push_back(host.send("shell_bg_spawn", {{"command", "echo hi"}}));
        auto replies = collect(host, ids, std::chrono::steady_clock::now(), 120s);
        ASSERT_EQ(replies.size(), ids.size());
        for (int id : ids) ASSERT_EQ(wait_ended(host, replies[id].reply["ok"], 3)["next_offset"], 3);
    };
    // The first jobs bring in what any job needs once (thread stacks, the allocator's arenas).
    spawn_echoes(20);
    long before = resident_kib(host.pid());
    spawn_echoes(300);
    long after = resident_kib(host.pid());
    ASSERT_GT(before, 0);
    std::printf("300 finished jobs: resident %ld KiB -> %ld KiB (+%ld KiB)\n", before, after, after - before);
    // 64 KiB reserved per job would be 19 MB.
    EXPECT_LE(after - before, 6 * 1024);
}

class BackgroundShell : public ::testing::TestWithParam<std::string> {
protected:
    TempDir home, work;
    HostClient host{shell_run_host(home.path(), GetParam())};
};

TEST_P(BackgroundShell, KillEndsTheWholeCompoundCommand) {
    fs::create_directory(work / "x");
    // A distinct duration finds this test's sleep among every process.
    auto shell_index = std::find(kShells.begin(), kShells.end(), GetParam()) - kShells.begin();
    std::string duration = "100." + std::to_string(::getpid()) + std::to_string(shell_index);
    int handle = host.call("shell_bg_spawn", {{"command", "cd x && sleep " + duration + " && echo never"},
                                              {"cwd", work.path()}})["ok"];
    std::vector<pid_t> sleeping;
    eventually([&] { return !(sleeping = groups_of(std::string("sleep\0", 6) + duration)).empty(); });
    ASSERT_EQ(sleeping.size(), 1u);
    pid_t group = sleeping[0];
    EXPECT_NE(group, ::getpgid(0));
    EXPECT_EQ(logs(host, handle)["exited"], false);

    EXPECT_EQ(host.call("shell_bg_kill", {{"handle", handle}})["ok"], nullptr);
    auto ended = wait_ended(host, handle);
    EXPECT_EQ(ended["exited"], true);
    EXPECT_EQ(ended["exit_code"], nullptr);
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
    // Killing an ended job changes nothing; it stays listed.
    EXPECT_EQ(host.call("shell_bg_kill", {{"handle", handle}})["ok"], nullptr);
    auto list = host.call("shell_bg_list")["ok"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["exited"], true);
    EXPECT_EQ(list[0]["exit_code"], nullptr);
}

// A job's readers are not stopped at a deadline: output that a process left
// behind writes after the shell ended still reaches the log whole.
TEST_P(BackgroundShell, TheLogTakesOutputWrittenAfterTheShellEnded) {
    int handle = host.call("shell_bg_spawn", {{"command", "sh -c 'sleep 2; echo late' & echo started"}})["ok"];
    auto ended = wait_ended(host, handle, std::string("started\nlate\n").size());
    EXPECT_EQ(ended["exit_code"], 0);
    auto all = logs(host, handle);
    EXPECT_EQ(all["bytes"], "started\nlate\n");
    EXPECT_EQ(all["dropped"], 0);
}

INSTANTIATE_TEST_SUITE_P(Under, BackgroundShell, ::testing::ValuesIn(kShells),
                         [](const auto& info) { return shell_label(info.param); });

TEST(Background, AHundredSpawnsKillsAndListsAtOnce) {
    TempDir home;
    HostClient host(shell_run_host(home.path(), "/bin/sh"));
    // Sent without waiting, so kills and lists meet spawns in flight.
    std::vector<int> spawns, others;
    for (int i = 1; i <= 100; ++i) {
        spawns.push_back(host.send("shell_bg_spawn", {{"command", "echo " + std::to_string(i) + "; sleep 30"}}));
        if (i % 2 == 0) others.push_back(host.send("shell_bg_kill", {{"handle", i - 1}}));
        if (i % 10 == 0) others.push_back(host.send("shell_bg_list"));
    }
    for (int h = 2; h <= 100; h += 2) others.push_back(host.send("shell_bg_kill", {{"handle", h}}));
    std::vector<int> all = spawns;
    all.insert(all.end(), others.begin(), others.end());
    auto replies = collect(host, all, std::chrono::steady_clock::now());
    ASSERT_EQ(replies.size(), all.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(replies[spawns[i]].reply["ok"], i + 1);
    for (int h = 1; h <= 100; ++h) {
        auto ended = wait_ended(host, h);
        EXPECT_EQ(ended["exited"], true) << h;
        EXPECT_EQ(ended["exit_code"], nullptr) << h;
    }
    auto list = host.call("shell_bg_list")["ok"];
    ASSERT_EQ(list.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i]["handle"], i + 1);
}

}  // namespace
}  // namespace kelto::testing
