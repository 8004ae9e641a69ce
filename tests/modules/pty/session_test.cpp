// Terminal sessions through the test host: real shells on real
// pseudo-terminals, output on the page's channel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "modules/pty/session.h"
#include "support/channel_stream.h"
#include "terminal_support.h"

namespace kelto::testing {
namespace {

// True when any thread of the process has a name starting with "kelto-pty"; `rfind(prefix, 0) ==
// 0` is a prefix test, because a search that starts at position 0 can only match there.
bool has_pty_thread(int pid) {
    auto names = thread_names(pid);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("kelto-pty", 0) == 0; });
}

// True while the process holds a descriptor on the pseudo-terminal multiplexer or on any slave
// under /dev/pts/. Once it turns false after a close, the host has let go of both ends of every
// terminal.
bool has_terminal_fd(int pid) {
    auto targets = fd_targets(pid);
    return std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
        return t == "/dev/ptmx" || t.rfind("/dev/pts/", 0) == 0;
    });
}

// Reads the host's stderr file whole on each call, so a check sees every line logged up to that
// moment.
std::string host_log(const HostClient& host) { return read_text(host.stderr_path()); }

// Members initialise in declaration order: home exists before host is built on it, and host exists
// before term binds to channel 1 of it.
class BashSession : public ::testing::Test {
protected:
    TempDir home;
    HostClient host{shell_host(home.path(), shell_path("bash"))};
    Terminal term{host, 1};
};

class EveryShell : public ::testing::TestWithParam<std::string> {};

// The payload is about 3000 numbered lines, which is large enough to need many data messages.
TEST_P(EveryShell, TypedCommandOutputArrivesDecodedAndInOrder) {
    TempDir home;
    HostClient host(shell_host(home.path(), shell_path(GetParam())));
    Terminal term(host, 1);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("seq 1 3000 | sed 's/^/line-/'")) << term.output();
    // at moves past each match, so every line must appear after the one before it. For example, if
    // "line-1\r\n" is found at 100, the search for "line-2\r\n" starts at 108. The \r comes from
    // the terminal turning each \n into \r\n.
    std::size_t at = 0;
    for (int i = 1; i <= 3000; ++i) {
        std::string line = "line-" + std::to_string(i) + "\r\n";
        std::size_t found = term.output().find(line, at);
        ASSERT_NE(found, std::string::npos) << "line " << i << " missing or out of order";
        at = found + line.size();
    }
    // Every message before the exit is a data message whose Base64 decodes to at least one byte,
    // so no empty chunk is ever sent.
    for (const auto& m : term.messages()) {
        ASSERT_EQ(m["type"], "data");
        auto bytes = base64_decode(m["data"].get<std::string>());
        ASSERT_TRUE(bytes.has_value());
        ASSERT_FALSE(bytes->empty());
    }
    term.write("exit 0\n");
    ASSERT_TRUE(term.wait_exit());
    EXPECT_EQ(term.exit_code(), 0);
}

// shell_name turns each parameter into the instance's name.
INSTANTIATE_TEST_SUITE_P(Shells, EveryShell, ::testing::Values("bash", "zsh", "fish"), shell_name);

TEST_F(BashSession, Utf8SplitAcrossReadsArrivesIntact) {
    std::string text;
    while (text.size() < 300000) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
    write_text(home / "utf8.txt", text);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("cat utf8.txt")) << term.output().substr(0, 400);
    EXPECT_NE(term.output().find(text), std::string::npos);
}

TEST_F(BashSession, ExitCodeIsTheLastMessageAndTheSessionStaysOpen) {
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("echo bye"));
    term.write("exit 3\n");
    ASSERT_TRUE(term.wait_exit());
    // After the shell exits, the exit message carrying its code is the newest message on the
    // channel.
    EXPECT_EQ(term.messages().back(), (SortedJson{{"type", "exit"}, {"code", 3}}));
    // Still in the table: the master side resizes, writes answer.
    EXPECT_EQ(term.resize(100, 30), (SortedJson{{"id", 4}, {"ok", nullptr}}));
    // Either answer is accepted; the check is only that a write to an exited session still gets a
    // reply.
    auto written = term.write("x");
    EXPECT_TRUE(written.contains("ok") || written.contains("err"));
    // Nothing follows the exit message.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The 100 ms pause gives any late message time to arrive before the channel is checked for
    // being empty.
    EXPECT_TRUE(host.take_channel(1).empty());
    EXPECT_EQ(term.close()["ok"], nullptr);
}

// /bin/true prints nothing and exits at once, so the only message is the exit. It is also not one
// of the known shells, which the log reports.
TEST(SilentShell, GivesExactlyOneExitMessageAndNoFirstByteRecord) {
    TempDir home;
    HostClient host(shell_host(home.path(), "/bin/true"));
    Terminal term(host, 1);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.wait_exit());
    EXPECT_EQ(term.messages(), (std::vector<SortedJson>{{{"type", "exit"}, {"code", 0}}}));
    std::string log = host_log(host);
    EXPECT_NE(log.find("unsupported shell '/bin/true', spawning without integration"), std::string::npos) << log;
    // No output byte ever arrived, so there is nothing for a first-byte record to time.
    EXPECT_EQ(log.find("pty first byte"), std::string::npos) << log;
}

TEST_F(BashSession, StalledConsumerGetsTheNoticeAndMemoryStaysBounded) {
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("true"));
    // VmRSS taken now is the baseline; the VmHWM read later is the peak resident size, both in kB.
    long before = status_kb(host.pid(), "VmRSS");
    // While this test reads nothing the host's output pipe fills and its
    // sends block; the reader goes on draining the terminal under the cap.
    term.write("yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 40000000; touch flood-done\n");
    // The file appears only after head has ended, so the whole 40000000-byte flood has been
    // produced by then.
    ASSERT_TRUE(eventually([&] { return ::access((home / "flood-done").c_str(), F_OK) == 0; }, 120s));
    // A marked run afterwards makes the test read everything queued up to now, the notice
    // included.
    ASSERT_TRUE(term.run("true", 120s));
    long peak = status_kb(host.pid(), "VmHWM");
    const std::string notice =
        "\x1b"
        "c\x1b[2m[kelto: dropped output due to backpressure]\x1b[0m\r\n";
    // 2 bytes for ESC c, 4 for each of the two SGR sequences, 43 for the bracketed text and 2 for
    // \r\n: 2+4+43+4+2 = 55.
    ASSERT_EQ(notice.size(), 55u);
    EXPECT_NE(term.output().find(notice), std::string::npos);
    // 40 MB went through; what stayed in memory is bounded by the cap
    // (4 MiB) and the copies of one message on its way out.
    EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " kB, before " << before << " kB";
    term.write("exit\n");
    ASSERT_TRUE(term.wait_exit());
    EXPECT_TRUE(eventually([&] { return host_log(host).find("pty backpressure: dropped ") != std::string::npos; }));
    // 4194304 bytes is 4 MiB, the cap.
    EXPECT_NE(host_log(host).find(" bytes (cap 4194304)"), std::string::npos);
}

// A page that reads as fast as output comes loses nothing: every byte
// arrives, in order, with no notice, on a raw terminal and on a default one
// (and the benchmark's way of only measuring the messages counts them all).
// Whether this test reads fast enough is up to the machine: a loaded one can
// hold its reading thread for longer than the cap lasts at full speed (some
// 30 ms on a raw terminal), and then the drop is right. So a round that got
// the notice is tried again, up to three rounds a case; a round without one
// must be exact.
TEST(FastConsumer, GetsEveryByteOfAFloodUnderEitherTermios) {
    TempDir home;
    std::string file;
    // Each line is "line N", 70 dots and \n, about 80 bytes; lines are added until the file
    // reaches 16 MiB.
    for (int i = 0; file.size() < (16u << 20); ++i) file += "line " + std::to_string(i) + std::string(70, '.') + "\n";
    write_text(home / "flood.txt", file);
    // cooked is what a default terminal emits, with each \n sent as \r\n. The extra reserve of one
    // byte per 40 covers the one \r per line of about 80 bytes.
    std::string cooked;
    cooked.reserve(file.size() + file.size() / 40);
    for (char c : file) {
        if (c == '\n') cooked += '\r';
        cooked += c;
    }
    struct Case {
        const char* name;
        const char* stty;
        // A reference to file or cooked, both of which outlive the array.
        const std::string& expected;
        // With keep false the stream only counts the bytes and discards them, which is the
        // benchmark's way of measuring.
        bool keep;
    } cases[] = {{"raw", "stty -onlcr -echo", file, true},
                 {"default", ":", cooked, true},
                 {"raw, measured only", "stty -onlcr -echo", file, false}};
    constexpr int kRounds = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // &c - cases is the index of the case, so each case gets its own script.
        std::string shell = home / ("case-" + std::to_string(&c - cases) + ".sh");
        // exec makes cat take over the shell's process, so cat's status becomes the session's exit
        // code.
        write_text(shell, std::string("#!/bin/sh\n") + c.stty + "\nexec cat flood.txt\n");
        ::chmod(shell.c_str(), 0755);
        bool clean = false;
        // A clean round ends the loop early; a round with a drop leads to another, up to three in
        // all.
        for (int round = 0; round < kRounds && !clean; ++round) {
            // Each round gets a fresh host, so no drop or log line carries over from an earlier
            // round.
            HostClient host(shell_host(home.path(), shell));
            // The session is opened by a raw request rather than through Terminal, so that
            // ChannelStream alone reads the host's output for channel 1.
            host.send("pty_open", {{"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}});
            ChannelStream stream(host.output_fd(), 1, c.keep, pty::kBackpressureNotice);
            ASSERT_TRUE(stream.read_to_exit(120s));
            EXPECT_EQ(stream.exit_code(), 0);
            // A round that got the notice checks nothing more and goes on to the next round.
            if (stream.notices() > 0) continue;
            clean = true;
            EXPECT_EQ(stream.bytes(), c.expected.size());
            if (c.keep) {
                EXPECT_TRUE(stream.output() == c.expected);
            }
            // In a clean round the host also never logged a drop.
            EXPECT_EQ(host_log(host).find("pty backpressure"), std::string::npos);
        }
        EXPECT_TRUE(clean) << "a drop in each of " << kRounds << " rounds";
    }
}

TEST_F(BashSession, ResizeIsSeenByStty) {
    ASSERT_EQ(term.open(80, 24)["ok"], 1);
    ASSERT_TRUE(term.run("stty size"));
    // stty size prints rows then columns, so 80×24 reads "24 80". MARK- ties the match to the end
    // of this command's output.
    EXPECT_NE(term.output().find("24 80\r\nMARK-"), std::string::npos);
    // from marks where the output stood, so the next check sees only what came after the resize.
    auto from = term.output().size();
    EXPECT_EQ(term.resize(100, 33)["ok"], nullptr);
    ASSERT_TRUE(term.run("stty size"));
    EXPECT_NE(term.output_since(from).find("33 100\r\nMARK-"), std::string::npos);
}

TEST_F(BashSession, CloseEndsEveryThreadAndDescriptorDespiteAJobIgnoringHangup) {
    ASSERT_EQ(term.open()["ok"], 1);
    // SIGHUP stays ignored across exec, so sleep inherits the ignore. disown removes the job from
    // bash's table, so bash will not forward a hang-up to it when it exits.
    ASSERT_TRUE(term.run("(trap '' HUP; exec sleep 1000) & echo $! > sleep.pid; disown"));
    int sleeper = std::stoi(read_text(home / "sleep.pid"));
    // The destructor kills the sleeper even when an assertion ends the test early.
    struct Reap {
        int pid;
        ~Reap() { ::kill(pid, SIGKILL); }
    } reap{sleeper};
    // The job holds the terminal.
    ASSERT_EQ(fd_targets(sleeper).at(0).rfind("/dev/pts/", 0), 0u);
    ASSERT_TRUE(has_pty_thread(host.pid()));

    EXPECT_EQ(term.close()["ok"], nullptr);
    ASSERT_TRUE(term.wait_exit());
    EXPECT_EQ(term.exit_code(), 1);  // ended by SIGHUP
    // eventually polls, because threads and descriptors go away some time after the close answers.
    EXPECT_TRUE(eventually([&] { return !has_pty_thread(host.pid()); }))
        << ::testing::PrintToString(thread_names(host.pid()));
    EXPECT_TRUE(eventually([&] { return !has_terminal_fd(host.pid()); }))
        << ::testing::PrintToString(fd_targets(host.pid()));
    EXPECT_EQ(::kill(sleeper, 0), 0);  // it ignores HUP and lives on, hung up
    std::string log = host_log(host);
    // One line is logged for the close request and another for when the session is dropped, and
    // both must appear.
    EXPECT_NE(log.find("[kelto_lib::modules::pty][INFO] pty closed id=1"), std::string::npos) << log;
    EXPECT_NE(log.find("[kelto_lib::modules::pty][INFO] pty session id=1 dropped in "), std::string::npos) << log;
    EXPECT_EQ(term.write("x")["err"], "no session");
}

// The script traps HUP before it prints "ready", so the close happens only once the trap is in
// place. The short sleeps keep the loop from spinning.
TEST(StubbornShell, CloseEndsAShellThatIgnoresHangups) {
    TempDir home;
    std::string shell = home / "stubborn";
    write_text(shell, "#!/bin/sh\ntrap '' HUP\necho ready\nwhile :; do sleep 0.05; done\n");
    ::chmod(shell.c_str(), 0755);
    HostClient host(shell_host(home.path(), shell));
    Terminal term(host, 1);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.read_until_contains("ready"));
    EXPECT_EQ(term.close()["ok"], nullptr);
    ASSERT_TRUE(term.wait_exit());
    EXPECT_EQ(term.exit_code(), 1);  // killed once it ignored both hang-ups
    EXPECT_TRUE(eventually([&] { return !has_pty_thread(host.pid()) && !has_terminal_fd(host.pid()); }));
}

TEST_F(BashSession, SigpipeIsDefaultInTheShell) {
    ASSERT_EQ(term.open()["ok"], 1);
    // yes dies of SIGPIPE once head quits, and 128+13 gives 141. If SIGPIPE were ignored, the
    // ignore would be inherited and yes would not die of the signal.
    ASSERT_TRUE(term.run("yes | head -1; echo \"rc=${PIPESTATUS[*]}\""));
    EXPECT_NE(term.output().find("y\r\nrc=141 0\r\nMARK-"), std::string::npos) << term.output();
}

TEST_F(BashSession, UnknownAndClosedIdsAnswerNoSession) {
    // Id 7 was never opened. A write or resize to it answers "no session", while a close to it
    // answers ok. Closing twice also answers ok each time, and only the write after the close is
    // refused and logged as unknown id=1.
    EXPECT_EQ(host.call("pty_write", {{"id", 7}, {"data", "x"}})["err"], "no session");
    EXPECT_EQ(host.call("pty_resize", {{"id", 7}, {"cols", 10}, {"rows", 10}})["err"], "no session");
    EXPECT_EQ(host.call("pty_close", {{"id", 7}})["ok"], nullptr);
    ASSERT_EQ(term.open()["ok"], 1);
    EXPECT_EQ(term.close()["ok"], nullptr);
    EXPECT_EQ(term.close()["ok"], nullptr);
    EXPECT_EQ(term.write("x")["err"], "no session");
    std::string log = host_log(host);
    EXPECT_NE(log.find("[kelto_lib::modules::pty][WARN] pty_write: unknown id=7"), std::string::npos) << log;
    EXPECT_NE(log.find("[kelto_lib::modules::pty][WARN] pty_resize: unknown id=7"), std::string::npos) << log;
    EXPECT_NE(log.find("[kelto_lib::modules::pty][WARN] pty_write: unknown id=1"), std::string::npos) << log;
}

TEST(SessionIds, StartAtOneAndAFailedOpenUsesNoId) {
    TempDir dir;
    // The shell path does not exist when the first open runs.
    std::string shell = dir / "bin/bash";  // missing at first
    HostClient host(shell_host(dir.path(), shell));
    Terminal first(host, 1);
    // The failed open sends back the system error text as the answer.
    EXPECT_EQ(first.open()["err"], "No such file or directory (os error 2)");
    EXPECT_NE(host_log(host).find("[kelto_lib::modules::pty][ERROR] pty_open failed: No such file or directory (os error 2)"),
              std::string::npos);
    std::filesystem::create_directory(dir / "bin");
    // Creating the link after the host has started lets later opens succeed, so the path is looked
    // up again at each open.
    std::filesystem::create_symlink(shell_path("bash"), shell);
    Terminal a(host, 2), b(host, 3);
    EXPECT_EQ(a.open()["ok"], 1);
    // The failed open used no id, so the next two opens get ids 1 and 2.
    EXPECT_EQ(b.open(120, 40)["ok"], 2);
    EXPECT_NE(host_log(host).find("pty opened id=2 cols=120 rows=40"), std::string::npos);
}

TEST(SessionCwd, UsesAGivenDirectoryAndPassesOverAnythingElse) {
    TempDir home;
    std::filesystem::create_directory(home / "work dir");
    write_text(home / "a-file", "x");
    struct Case {
        std::optional<std::string> cwd;
        std::string expected;
    } cases[] = {
        {home / "work dir", home / "work dir"},
        {home / "a-file", home.path()},
        {home / "missing", home.path()},
        {std::nullopt, home.path()},
    };
    HostClient host(shell_host(home.path(), shell_path("bash")));
    int channel = 1;
    for (const auto& c : cases) {
        // Each case gets a fresh channel number.
        Terminal term(host, channel++);
        ASSERT_TRUE(term.open(80, 24, c.cwd).contains("ok"));
        ASSERT_TRUE(term.run("pwd"));
        EXPECT_NE(term.output().find(c.expected + "\r\nMARK-"), std::string::npos) << c.expected;
        EXPECT_NE(host_log(host).find("[kelto_lib::modules::pty::shell_init][INFO] pty cwd: " + c.expected),
                  std::string::npos);
        term.close();
    }
}

TEST_F(BashSession, AClosedChannelClosesTheSessionsStreamingToIt) {
    // term, from the fixture, and second both stream to channel 1; other streams to channel 2.
    Terminal second(host, 1), other(host, 2);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_EQ(second.open()["ok"], 2);
    ASSERT_EQ(other.open()["ok"], 3);
    // Closing channel 1 must end sessions 1 and 2 and leave session 3 running.
    host.close_channel(1);
    EXPECT_TRUE(eventually([&] {
        std::string log = host_log(host);
        return log.find("pty closed id=1") != std::string::npos && log.find("pty closed id=2") != std::string::npos;
    }));
    EXPECT_EQ(term.write("x")["err"], "no session");
    EXPECT_EQ(second.write("x")["err"], "no session");
    ASSERT_TRUE(other.run("echo still here"));
    EXPECT_EQ(other.close()["ok"], nullptr);
    // Once the last session closes, the host keeps no terminal thread.
    EXPECT_TRUE(eventually([&] { return !has_pty_thread(host.pid()); }));
}

TEST_F(BashSession, AWriteTheShellDoesNotTakeFailsInsteadOfBlocking) {
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("true"));
    // Without canonical input the terminal queues what nobody reads until
    // its buffers are full; then the write can go no further.
    term.write("stty -icanon -echo; sleep 1000\n");
    // 1 MiB, more than the terminal can queue while nothing reads it.
    std::string big(1 << 20, 'a');
    auto reply = term.write(big);
    // The answer says how much of the input the terminal took before the time ran out.
    const std::string text = reply.value("err", "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m, std::regex(R"(the terminal did not take the input in time \(2000 ms\): (\d+) of 1048576 bytes were written)")))
        << text;
    const auto written = std::stoul(m[1].str());
    // Some of the input was taken and some was not, so the reply reports a partial write, not all
    // or nothing.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(term.resize(90, 20)["ok"], nullptr);  // the main thread is free again
    EXPECT_EQ(term.close()["ok"], nullptr);
    ASSERT_TRUE(term.wait_exit());
}

}  // namespace
}  // namespace kelto::testing
