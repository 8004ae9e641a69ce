// Whole-file replacement: the permission bits each option gives, and what a
// failure leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/files/atomic_write.h"
#include "support/host_client.h"

namespace kelto::files {
namespace {

namespace fs = std::filesystem;
using kelto::testing::TempDir;

// Keeps only the permission, setuid, setgid and sticky bits and masks off the file-type bits. If
// stat fails, the zeroed struct makes the result 0.
mode_t bits(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set after the file is created because the creation mode passes through the umask.
void plain(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "old";
    ::chmod(p.c_str(), mode);
}

TEST(AtomicWrite, PermissionBitsFollowTheOptions) {
    TempDir dir;
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // mask of 022, for example, a new file expects 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        std::optional<mode_t> old_mode;  // none: no file yet
        std::optional<mode_t> option;
        mode_t expected;
    };
    // With no option, an existing file keeps its bits and a new file gets 0666 less the umask. A
    // given option overrides both, and on a new file it ignores the umask, as "fixed-new" expects
    // 0644.
    const Case cases[] = {
        {"kept", 0755, std::nullopt, 0755},
        {"kept-private", 0600, std::nullopt, 0600},
        {"new", std::nullopt, std::nullopt, static_cast<mode_t>(0666 & ~mask)},
        {"fixed-over-old", 0644, 0600, 0600},
        {"fixed-new", std::nullopt, 0644, 0644},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / c.name;
        if (c.old_mode) plain(file, *c.old_mode);
        WriteOptions options;
        options.mode = c.option;
        ASSERT_EQ(write_atomically(file, "new", options), std::nullopt) << c.name;
        EXPECT_EQ(read(file), "new") << c.name;
        EXPECT_EQ(bits(file), c.expected) << c.name;
    }
    // Five cases made five files, so no temporary file was left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 5);
}

TEST(AtomicWrite, AFailureNamesItsStepAndLeavesNoTemporaryFile) {
    TempDir dir;
    // "taken" is a non-empty folder, so creating the temporary works and only the rename onto it
    // fails. This is checked with both a unique and a fixed temporary name.
    fs::create_directories(dir / "taken/inside");
    for (bool unique : {true, false}) {
        WriteOptions options;
        options.unique_temp = unique;
        auto failure = write_atomically(dir / "taken", "x", options);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, Step::rename);
        EXPECT_EQ(failure->error, EISDIR);
        // Using rfind from position 0 makes this a prefix test: the path reported is the
        // temporary's name, beginning "taken.tmp-".
        EXPECT_EQ(failure->path.rfind(dir / "taken.tmp-", 0), 0u) << failure->path;
        // Only "taken" remains, which shows the temporary was removed after the failed rename.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
    }
    auto missing = write_atomically(dir / "no/such/file", "x");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->step, Step::create);
    // With the parent folder missing, the very first step fails, and the path reported is exactly
    // "file.tmp-" in that folder.
    EXPECT_EQ(missing->path, dir / "no/such/file.tmp-");
    // write_file_atomically reports the same failure as text that joins the system's error message
    // with its number.
    EXPECT_EQ(write_file_atomically(dir / "no/such/file", "x").error(), "No such file or directory (os error 2)");
}

TEST(AtomicWrite, AFixedTemporaryNameIsNeverOpenedThroughALink) {
    TempDir dir;
    std::ofstream(dir / "victim") << "victim";
    // The fixed temporary name is a symbolic link to another file, whose contents must survive the
    // write.
    fs::create_symlink(dir / "victim", dir / "file.part");
    WriteOptions options;
    options.temp_name = dir / "file.part";
    options.unique_temp = false;
    ASSERT_EQ(write_atomically(dir / "file", "new", options), std::nullopt);
    EXPECT_EQ(read(dir / "victim"), "victim");
    EXPECT_EQ(read(dir / "file"), "new");
    // symlink_status does not follow links, so this shows the link itself is gone and was not
    // merely left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file.part")));
}

// A clean-up after killed writes takes their leftovers but passes over the
// temporary a write still under way holds, in this program or another.
TEST(AtomicWrite, ACleanUpOfLeftoversPassesOverATemporaryAWriteStillHolds) {
    TempDir dir;
    const fs::path folder = dir.path(), file = folder / "s.json";
    // Both names use the "s.json.tmp-" prefix that a clean-up of s.json looks for.
    const fs::path writing = folder / "s.json.tmp-Writin", leftover = folder / "s.json.tmp-Leftov";
    std::ofstream(writing) << "half";
    std::ofstream(leftover) << "half";
    const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An exclusive flock on an open descriptor marks the temporary as held by a write in progress.
    // The clean-up is expected to skip it and remove only the other leftover.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(remove_leftover_temporaries(file), 1);
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_FALSE(fs::exists(leftover));
    ::close(held);
    EXPECT_EQ(remove_leftover_temporaries(file), 1);
    EXPECT_FALSE(fs::exists(writing));

    // Writes while clean-ups run beside them all succeed, whole.
    std::atomic<bool> done{false};
    // The cleaner loops until done is set, so every one of the 300 writes races against a
    // clean-up.
    std::thread cleaner([&] {
        while (!done) remove_leftover_temporaries(file);
    });
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string content(4096, static_cast<char>('a' + i % 26));
        if (!write_file_atomically(file, content)) ++failed;
    }
    done = true;
    cleaner.join();
    EXPECT_EQ(failed, 0);
    // The last write used i = 299, and 299 % 26 is 13, so the file should be 4096 copies of 'n'.
    EXPECT_EQ(read(file), std::string(4096, static_cast<char>('a' + 299 % 26)));
    // Zero here shows that none of the writes left a temporary behind.
    EXPECT_EQ(remove_leftover_temporaries(file), 0);
}

}  // namespace
}  // namespace kelto::files
