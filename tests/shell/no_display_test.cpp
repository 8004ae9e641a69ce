// The program started where there is no display to open.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/host_client.h"

extern char** environ;

namespace {

// Runs the app with DISPLAY, WAYLAND_DISPLAY, HOME and every XDG_ variable removed and HOME
// pointing at a fresh folder, then expects exit status 1 and an error naming the display on
// stderr.
TEST(Program, WithoutADisplayExitsWithStatusOneAndSaysWhy) {
    kelto::testing::TempDir home;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
            v.rfind("XDG_", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("HOME=" + home.path());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stderr becomes the pipe's write end, and the child closes its copy of the read
    // end so only the parent reads.
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    char app[] = KELTO_DESK_APP;
    char* argv[] = {app, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, app, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    std::string text;
    char buf[4096];
    // Stderr is drained to end of file before waitpid, so a child that fills the pipe cannot stall
    // the test.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("fatal: error while building the application shell: "), std::string::npos) << text;
    EXPECT_NE(text.find("display"), std::string::npos) << text;
}

}  // namespace
