// Exit and restart: the hooks, the original arguments, a clean new process
// and the exit code a page may ask for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process_control/process_control.h"
#include "support/host_client.h"

namespace kelto::process_control {
namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls every 10 ms for up to 30 seconds. If the file never appears it still reads, so the caller
// gets an empty string and its checks fail instead of hanging.
std::string wait_for_file(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The writer may still be finishing its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_file(path);
}

// The block is NUL-separated, so the views carry explicit lengths, since a literal turned into a
// string_view stops at its first NUL. A trailing NUL ends the last argument without adding an
// empty one, two NULs in a row give an empty argument, and a last argument with no NUL is still
// kept.
TEST(Arguments, SplitsTheKernelsBlock) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_arguments(std::string_view("kelto\0--x\0", 10)), (V{"kelto", "--x"}));
    EXPECT_EQ(split_arguments(std::string_view("kelto\0\0a b\0", 11)), (V{"kelto", "", "a b"}));
    EXPECT_EQ(split_arguments(""), V{});
    EXPECT_EQ(split_arguments("kelto"), V{"kelto"});
}

TEST(Arguments, AreThoseThisProcessWasStartedWith) {
    auto args = launch_arguments();
    ASSERT_TRUE(args) << args.error();
    // gtest's recorded argv is the reference, so the two must agree element by element, program
    // name included.
    EXPECT_EQ(*args, ::testing::internal::GetArgvs());
}

TEST(Respawn, StartsAFreshProcessWithTheArgumentsAndNothingInherited) {
    kelto::testing::TempDir dir;
    // What the parent holds must not reach the new process.
    int leaked = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
    // Opened without close-on-exec, so only respawn itself keeps it from the child; 3 or more
    // means it is not one of the standard streams.
    ASSERT_GE(leaked, 3);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked SIGUSR1 and an ignored SIGPIPE are state the child would otherwise start with.
    // Both stay in place until respawn has returned.
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    std::string out = dir / "out";
    // With sh -c, the words after the script become $0, $1 and $2, so zero and first arg are
    // echoed and out is the path. The script writes a .tmp name and renames it, so the file
    // appears complete: descriptor targets, a -- separator, then the SigBlk and SigIgn lines.
    Status started = respawn("/bin/sh", {"kelto desk", "-c",
                                    "{ echo \"$0|$1\"; readlink /proc/$$/fd/* 2>/dev/null; echo --;"
                                    " grep -E '^(SigBlk|SigIgn)' /proc/$$/status; } > \"$2.tmp\"; "
                                    "mv \"$2.tmp\" \"$2\"",
                                    "zero", "first arg", out});
    ASSERT_TRUE(started) << started.error();
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(leaked);

    std::istringstream lines(wait_for_file(out));
    std::string args, blocked, ignored;
    std::getline(lines, args);
    EXPECT_EQ(args, "zero|first arg");
    // What the shell's descriptors refer to. Those it opens itself for its
    // redirections and pipes come and go, and their numbers can be the one
    // the parent held; only an inherited one refers to the held file.
    const std::string held = std::filesystem::canonical(dir / "held").string();
    std::string targets;
    for (std::string line; std::getline(lines, line) && line != "--";) targets += line + "\n";
    // The group's output is redirected to out.tmp, so that target must be in the listing.
    EXPECT_NE(targets.find("/out.tmp\n"), std::string::npos) << targets;  // the listing is real
    EXPECT_EQ(targets.find(held + "\n"), std::string::npos) << targets;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    // Sixteen hex zeros mean no signal is blocked, so the SIGUSR1 block did not carry over.
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u);
    // The mask is hex after the eight characters of SigIgn and a tab. Signal n is bit n-1, so
    // SIGPIPE, 13 on Linux, is 0x1000.
    unsigned long long mask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Respawn, AMissingProgramIsAnError) {
    auto r = respawn("/nonexistent/kelto-desk", {"kelto-desk"});
    ASSERT_FALSE(r);
    // The message names the path and the OS error; errno 2 is ENOENT.
    EXPECT_EQ(r.error(), "cannot start /nonexistent/kelto-desk: No such file or directory (os error 2)");
}

// Absent and null both mean 0. Anything else must be a JSON integer within int32: 2147483647
// passes, one more or one below -2147483648 is refused, and so are strings, fractions and a
// non-object.
TEST(ExitCode, AbsentNullOrA32BitInteger) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"{}", 0},           {"{\"code\":null}", 0},        {"{\"code\":3}", 3},
        {"{\"code\":-1}", -1}, {"{\"code\":2147483647}", 2147483647},
        {"{\"code\":2147483648}", std::nullopt},  {"{\"code\":-2147483649}", std::nullopt},
        {"{\"code\":\"1\"}", std::nullopt},        {"{\"code\":1.5}", std::nullopt},
        {"[]", std::nullopt},
    };
    for (auto [text, expected] : cases) {
        auto r = exit_code_argument(*parse_json(text));
        // An error becomes nullopt, so one comparison covers both accepted and refused input.
        EXPECT_EQ(r ? std::optional<int>(*r) : std::nullopt, expected) << text;
    }
    EXPECT_EQ(exit_code_argument(*parse_json("{\"code\":\"1\"}")).error(),
              "invalid type: string \"1\", expected i32");
}

TEST(ExitHooks, RunInOrderEachTimeAndBeforeTheProcessEnds) {
    kelto::testing::TempDir dir;
    std::string file = dir / "hooks";
    // EXPECT_EXIT runs the block in a child process, so the hooks are registered there only.
    EXPECT_EXIT(
        {
            add_exit_hook([file] { std::ofstream(file, std::ios::app) << "window-state;"; });
            add_exit_hook([] { throw std::runtime_error("a failing hook stops no other"); });
            add_exit_hook([file] { std::ofstream(file, std::ios::app) << "last;"; });
            run_exit_hooks();
            exit_process(7);
        },
        ::testing::ExitedWithCode(7), "");
    // There are two passes: run_exit_hooks runs the list once and exit_process runs it again, in
    // registration order each time. The throwing hook keeps neither pass from writing last.
    EXPECT_EQ(read_file(file), "window-state;last;window-state;last;");
}

}  // namespace
}  // namespace kelto::process_control
