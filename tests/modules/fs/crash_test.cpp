// A writer killed at any point leaves the target wholly old or wholly new.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/fs_fixture.h"
#include "modules/fs/files.h"

namespace kelto::fs_test {
namespace {

// A sanitized child takes far longer to start and end; fewer runs there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRuns = 25;
#else
constexpr int kRuns = 300;
#endif

std::string version(int n) {
    std::string line = "version " + std::to_string(n) + " of the file\n";
    std::string out;
    while (out.size() < 256 * 1024) out += line;
    return out;
}

// The writer is a forked child running the command's write step, on tmpfs
// where there is one (a killed process loses nothing of the page cache, so
// what readers see is the same), so that a few hundred kills stay quick.
TEST(WriteCrash, KilledWriterNeverLeavesATornFile) {
    char shm[] = "/dev/shm/kelto-crash-XXXXXX";
    const bool on_shm = ::mkdtemp(shm) != nullptr;
    testing::TempDir fallback;
    const std::string dir = on_shm ? std::string(shm) : fallback.path();
    const std::string target = dir + "/target.txt";
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } cleanup{on_shm ? dir : ""};
    write_file(target, version(0));

    // The child reports on `done` when its write has finished.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const auto write_in_child = [&](int n) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const bool ok = fs::atomic_write_file(target, version(n)).ok();
            (void)!::write(done[1], ok ? "1" : "0", 1);
            _exit(0);
        }
        return pid;
    };
    // Kill points are spread over about one write, from the fork on.
    const auto start = std::chrono::steady_clock::now();
    const pid_t first = write_in_child(0);
    char result = 0;
    ASSERT_EQ(::read(done[0], &result, 1), 1);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(result, '1');
    int status = 0;
    ::waitpid(first, &status, 0);
    ::close(done[1]);
    ::close(done[0]);
    ASSERT_EQ(::pipe(done), 0);  // later children's reports are not read

    std::mt19937 rng(12345);
    int current = 0, replaced = 0;
    for (int run = 1; run <= kRuns; ++run) {
        const pid_t pid = write_in_child(run);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() * 3 / 2 + 1)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);

        const auto now = read_file(target);
        ASSERT_TRUE(now.has_value());
        if (*now == version(run)) {
            current = run;
            ++replaced;
        } else {
            ASSERT_EQ(*now, version(current)) << "torn file after run " << run;
        }
    }
    ::close(done[0]);
    ::close(done[1]);
    RecordProperty("replaced", replaced);
    RecordProperty("kept", kRuns - replaced);
}

}  // namespace
}  // namespace kelto::fs_test
