// Running a child to its end: both pipes drained together, and a time
// limit that ends the child's whole group.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/os_error.h"
#include "platform/process/capture.h"
#include "support/host_client.h"

namespace kelto::process {
namespace {

Command shell(const std::string& script) {
    Command c("/bin/sh");
    c.args = {"-c", script};
    return c;
}

TEST(RunCaptured, BothStreamsInFullAndTheStatus) {
    // Each stream alone is far larger than a pipe: reading one to its end
    // before the other would never finish.
    auto r = run_captured(shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero; "
                                "read line; echo \"[$line]\" >&2; exit 7"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, std::string(3000000, '\0'));
    EXPECT_EQ(r->err, std::string(3000000, 'e') + "[]\n");  // standard input is empty
    EXPECT_EQ(r->status.code, 7);
    EXPECT_FALSE(r->timed_out);

    r = run_captured(shell("kill -TERM $$"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, std::nullopt);
    EXPECT_EQ(r->status.signal, SIGTERM);

    auto missing = run_captured(Command("/nonexistent/program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error(ENOENT));
}

TEST(RunCaptured, TimeLimitEndsTheWholeGroup) {
    testing::TempDir tmp;
    const std::string pid_file = tmp / "helper.pid";
    const auto begun = std::chrono::steady_clock::now();
    // The helper keeps the pipes open after its parent would have ended.
    auto r = run_captured(shell("echo partial; sleep 60 & echo $! > " + pid_file + "; wait"),
                          std::chrono::milliseconds(300));
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->out, "partial\n");
    EXPECT_EQ(r->status.code, std::nullopt);

    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_GT(helper, 0);
    // Killed with the group: gone, or a zombie waiting for its new parent.
    auto running = [&] {
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z" && state != "X";
    };
    for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running());
}

}  // namespace
}  // namespace kelto::process
