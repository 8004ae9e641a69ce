// Child processes: argv, environment, working directory, standard
// descriptors, grouping, signal state, and a wait raced by kills.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/process.h"
#include "support/host_client.h"

namespace kelto::process {
namespace {

// Reads until end of file or an error. End of file comes only once every copy of the write end is
// closed, which for a child means it has exited or closed the stream.
std::string read_all(UniqueFd& fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Returns the value of a /proc status field. The "+ 2" skips the colon and the one tab after it,
// and an absent field gives an empty string.
std::string status_line(const std::string& text, const std::string& field) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
    }
    return "";
}

TEST(Spawn, GivesArgumentsEnvironmentAndWorkingDirectory) {
    kelto::testing::TempDir dir;
    Environment env;
    env.set("FOO", "bar");
    // Setting a name twice keeps only the later value.
    env.set("FOO", "baz");  // replaces
    Command command("/bin/sh", env);
    // After the script, "sh" becomes $0 and "one two" reaches the child as a single $1.
    command.args = {"-c", "printf '%s|%s|%s' \"$1\" \"$FOO\" \"$(pwd)\"; echo oops >&2; exit 7", "sh", "one two"};
    command.cwd = dir.path();
    command.stdout_ = Stdio::piped();
    command.stderr_ = Stdio::piped();
    auto child = spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    // Reading stdout fully before stderr works here only because both outputs are far smaller than
    // a pipe.
    EXPECT_EQ(read_all(child->stdout_fd), "one two|baz|" + dir.path());
    EXPECT_EQ(read_all(child->stderr_fd), "oops\n");
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 7);
    EXPECT_FALSE(status->signal);
}

// "env" is looked up in the command's own PATH. The first entry is skipped because dir/env is a
// folder, and the nonexistent entry is skipped too, until /usr/bin/env is found. Its output lists
// exactly the two set names, so nothing is inherited from the test process.
TEST(Spawn, TheEnvironmentIsExactlyTheCommandsAndNamesAreFoundInItsPath) {
    kelto::testing::TempDir dir;
    std::filesystem::create_directory(dir / "env");  // a folder, not the program
    std::string path = dir.path() + ":/nonexistent:/usr/bin:/bin";
    Environment env;
    env.set("PATH", path);
    env.set("ONLY", "this");
    Command command("env", env);
    command.stdout_ = Stdio::piped();
    auto child = spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(read_all(child->stdout_fd), "PATH=" + path + "\nONLY=this\n");
    EXPECT_EQ(child->wait()->code, 0);
    // Environment::current reflects the test process's own environment, with nullopt for an unset
    // name.
    EXPECT_EQ(Environment::current().get("HOME"), std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME"))
                                                                        : std::nullopt);
}

TEST(Spawn, PipedStdinReachesTheChild) {
    Command command("/bin/cat");
    command.stdin_ = Stdio::piped();
    command.stdout_ = Stdio::piped();
    auto child = spawn(command);
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(::write(child->stdin_fd.get(), "hello", 5), 5);
    // Closing the write end gives cat end of file, so it exits and its output can be read to the
    // end.
    child->stdin_fd.reset();
    EXPECT_EQ(read_all(child->stdout_fd), "hello");
    EXPECT_EQ(child->wait()->code, 0);
}

// Start failures carry the system's text and errno. A program that cannot be found and a working
// directory that does not exist both give ENOENT, and a file without execute permission gives
// EACCES.
TEST(Spawn, FailuresToStartAreReportedWithTheSystemsText) {
    kelto::testing::TempDir dir;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    struct Case {
        std::string program;
        std::optional<std::string> cwd;
        std::string error;
    } cases[] = {
        {"/nonexistent/program", std::nullopt, "No such file or directory (os error 2)"},
        {"no-such-program-anywhere", std::nullopt, "No such file or directory (os error 2)"},
        {dir / "not-executable", std::nullopt, "Permission denied (os error 13)"},
        {"/bin/true", dir / "missing", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Command command(c.program);
        if (c.cwd) command.cwd = *c.cwd;
        auto child = spawn(command);
        ASSERT_FALSE(child.ok()) << c.program;
        EXPECT_EQ(child.error(), c.error) << c.program;
    }
}

// The parent ignores SIGPIPE and blocks every signal during the spawn. The child's status must
// still show an empty blocked mask and no ignored signals. Both settings are restored before any
// check on the child.
TEST(Spawn, TheChildHasDefaultSignalsAnEmptyMaskAndOnlyItsOwnDescriptors) {
    // As in the program: SIGPIPE ignored, and this thread blocking signals.
    struct sigaction ignore{}, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    ::sigfillset(&block);
    ::pthread_sigmask(SIG_SETMASK, &block, &old_mask);
    int leaked_pipe[2];
    ASSERT_EQ(::pipe(leaked_pipe), 0);  // deliberately without close-on-exec
    // The symlink target of the pipe's /proc entry identifies it, and each descriptor of the
    // sleeper is compared against it.
    std::string leaked = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leaked_pipe[0]));

    Command command("/bin/cat");
    command.args = {"/proc/self/status"};
    command.stdout_ = Stdio::piped();
    auto child = spawn(command);
    Command sleeper("/bin/sleep");
    sleeper.args = {"30"};
    auto asleep = spawn(sleeper);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);

    ASSERT_TRUE(child.ok());
    std::string status = read_all(child->stdout_fd);
    EXPECT_EQ(status_line(status, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_line(status, "SigIgn"), "0000000000000000");
    (void)child->wait();

    ASSERT_TRUE(asleep.ok());
    // (The program may open files of its own while it starts; none is ours.)
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(asleep->pid()) + "/fd")) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), leaked) << e.path();
    }
    // Its own process group, not ours.
    EXPECT_EQ(::getpgid(asleep->pid()), asleep->pid());
    (void)asleep->killer().signal(SIGKILL);
    (void)asleep->wait();
}

TEST(Spawn, ASessionOfItsOwn) {
    Command command("/bin/sleep");
    command.args = {"30"};
    // With own_session the child leads a new session, so its session id equals its pid, and
    // signal_group reaches it.
    command.grouping = Grouping::own_session;
    auto child = spawn(command);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(::getsid(child->pid()), child->pid());
    EXPECT_TRUE(child->killer().signal_group(SIGTERM).ok());
    EXPECT_EQ(child->wait()->signal, SIGTERM);
}

// One thread reaps the child with wait while the Killer kept by the test sends SIGTERM. After
// reaping, reaped and wait_reaped(0) report true, and further signals to the process or its group
// are not sent but still succeed.
TEST(Wait, OneThreadWaitsWhileAnotherKillsAndNoSignalFollowsTheReaping) {
    Command command("/bin/sleep");
    command.args = {"1000"};
    auto child = spawn(command);
    ASSERT_TRUE(child.ok());
    Killer killer = child->killer();
    std::optional<ExitStatus> status;
    std::thread waiter([&] { status = *child->wait(); });
    EXPECT_FALSE(killer.reaped());
    EXPECT_TRUE(killer.signal(SIGTERM).ok());
    waiter.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_FALSE(status->code);
    EXPECT_TRUE(killer.reaped());
    EXPECT_TRUE(killer.wait_reaped(std::chrono::milliseconds(0)));
    // A kill() of the reaped id would fail with ESRCH (or hit a stranger);
    // the killer sends nothing and reports success.
    EXPECT_TRUE(killer.signal(SIGKILL).ok());
    EXPECT_TRUE(killer.signal_group(SIGKILL).ok());
}

// signal(0) only probes for the process. It is called without pause while wait reaps the child and
// must never fail, and 20 rounds raise the chance of hitting the race.
TEST(Wait, ManyKillsRacingTheReapingNeverFail) {
    for (int round = 0; round < 20; ++round) {
        Command command("/bin/true");
        auto child = spawn(command);
        ASSERT_TRUE(child.ok());
        Killer killer = child->killer();
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        std::thread killing([&] {
            while (!stop) {
                if (!killer.signal(0).ok()) ++failures;
            }
        });
        EXPECT_EQ(child->wait()->code, 0);
        stop = true;
        killing.join();
        EXPECT_EQ(failures, 0);
    }
}

TEST(Wait, WaitForReturnsAtTheEndOrAfterItsTimeOut) {
    Command command("/bin/sleep");
    command.args = {"1000"};
    auto child = spawn(command);
    ASSERT_TRUE(child.ok());
    // While the child runs, try_wait succeeds with an empty result, and wait_for returns empty
    // only after its full 100 milliseconds.
    auto still = child->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(*still);
    auto start = std::chrono::steady_clock::now();
    auto waited = child->wait_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(*waited);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // The thread gets its own copy of the Killer and signals after 50 milliseconds. wait_for must
    // then return the SIGTERM status well before its 20-second limit.
    std::thread killer([k = child->killer()]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)k.signal(SIGTERM);
    });
    start = std::chrono::steady_clock::now();
    auto ended = child->wait_for(std::chrono::seconds(20));
    killer.join();
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(*ended);
    EXPECT_EQ((*ended)->signal, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(child->killer().reaped());
    // Reaped once: a second poll finds no child.
    EXPECT_FALSE(child->try_wait().ok());
}

// read_before gives an empty result when no byte arrives before the deadline, the count when bytes
// are ready, and 0 at end of file once the write end is closed.
TEST(ReadBefore, GivesBytesTheEndOrNothingAtTheDeadline) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    char buf[16];
    auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    auto none = read_before(r.get(), buf, sizeof buf, soon());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    ASSERT_EQ(::write(w.get(), "abc", 3), 3);
    auto three = read_before(r.get(), buf, sizeof buf, soon());
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(*three, 3u);
    w.reset();
    auto end = read_before(r.get(), buf, sizeof buf, soon());
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
}

}  // namespace
}  // namespace kelto::process
