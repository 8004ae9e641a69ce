// The process entry started with standard descriptors closed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/host_client.h"

namespace kelto {
namespace {

// Runs the entry probe in a forked child after closing chosen standard descriptors, waits for it,
// and returns the report file it wrote. The test then expects each closed descriptor to be
// reported on /dev/null, SIGPIPE ignored, and a write to a broken pipe failing with -1 and EPIPE.
std::string run_probe_with_closed(std::vector<int> closed, const std::string& report) {
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : closed) ::close(fd);
        execl(KELTO_ENTRY_PROBE, KELTO_ENTRY_PROBE, report.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; exit code 127 makes the status check below fail.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(report);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Entry, ClosedStandardDescriptorsLeadToDevNull) {
    testing::TempDir dir;
    // All three closed, stdout alone, two with a gap, and stderr alone.
    for (const auto& closed : std::vector<std::vector<int>>{{0, 1, 2}, {1}, {0, 2}, {2}}) {
        std::string report = run_probe_with_closed(closed, dir / "report");
        for (int fd : closed) {
            EXPECT_NE(report.find(std::to_string(fd) + "=/dev/null\n"), std::string::npos) << report;
        }
        EXPECT_NE(report.find("sigpipe=ignored\n"), std::string::npos) << report;
        EXPECT_NE(report.find("write=-1 EPIPE\n"), std::string::npos) << report;
    }
}

}  // namespace
}  // namespace kelto
