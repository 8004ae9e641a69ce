/*
 * Tests of the logging module: how a line is formatted, stamping in UTC whatever TZ says, rotation
 * of the log file when it is opened and before a write, dropping of debug and trace records,
 * repair of bytes that are not UTF-8, and falling back to the console when the log folder cannot
 * be made. Console output is steered with set_console. The fixture passes -1 so that normal tests
 * print nothing, and tests that check the console pass the write end of a pipe. Each test opens
 * its own file inside a fresh temporary folder, and TearDown closes it again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/log/log.h"
#include "support/host_client.h"

namespace kelto::log {
namespace {

// Reads in binary mode, so the bytes written by the logger, including any multi-byte sequences,
// are compared exactly as stored.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public ::testing::Test {
protected:
    // Passing -1 detaches the console for every test. Only tests that install a pipe of their own
    // ever see console lines.
    void SetUp() override { set_console(-1); }
    // The file is closed so the next test can open a different path. The console goes back to
    // standard output so later test output is not lost.
    void TearDown() override {
        close_file();
        set_console(STDOUT_FILENO);
    }
    testing::TempDir dir;
};

TEST_F(LogTest, LineFormatIsUtcWithCapitalLevels) {
    // Stamp 0 formats as the Unix epoch, which shows the stamp is read as seconds since the epoch
    // in UTC. The line is bracketed date, time, target and upper-case level, then a space and the
    // message.
    EXPECT_EQ(format_line(0, Level::info, "kelto_lib::modules::pty", "hello"),
              "[1970-01-01][00:00:00][kelto_lib::modules::pty][INFO] hello");
    EXPECT_EQ(format_line(1781589845, Level::warn, "t", "w"), "[2026-06-16][06:04:05][t][WARN] w");
    EXPECT_EQ(format_line(1781589845, Level::error, "t", "e"), "[2026-06-16][06:04:05][t][ERROR] e");
}

TEST_F(LogTest, TimeStampIsUtcWhateverTzSays) {
    // A zone far from UTC makes any use of local time show up as a different date or hour.
    setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the date differs from UTC most of the day
    tzset();
    // The "logs" folder does not exist yet, so this also checks that open_file creates the missing
    // folder and accepts a space in the name.
    std::string file = dir / "logs/Kelto Desk.log";
    open_file(file);
    // The clock may tick during the write, so the seconds just before and just after it bracket
    // the stamp, and either line is accepted.
    std::time_t before = std::time(nullptr);
    info("kelto_lib::test", "stamped");
    std::time_t after = std::time(nullptr);
    // TZ is restored before any assertion runs, so a failure cannot leave the zone changed for
    // later tests.
    unsetenv("TZ");
    tzset();
    std::string text = read_file(file);
    std::string a = format_line(before, Level::info, "kelto_lib::test", "stamped") + "\n";
    std::string b = format_line(after, Level::info, "kelto_lib::test", "stamped") + "\n";
    EXPECT_TRUE(text == a || text == b) << text;
}

TEST_F(LogTest, RotationAtStartUpAndBeforeABatchThatWouldPassTheLimit) {
    // One rotation scenario: how many bytes an earlier run left in the file, and the size the file
    // must have right after open_file.
    struct Case {
        std::size_t left_by_earlier_run;
        std::size_t size_after_open;
    };
    // The 40000 and 40001 cases are emptied on open while the 39999 and 100 cases are kept, so the
    // start-up threshold lies between 39999 and 40000 bytes.
    for (const auto& c : std::vector<Case>{{40000, 0}, {40001, 0}, {39999, 39999}, {100, 100}}) {
        std::string file = dir / "rot.log";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.left_by_earlier_run, 'x');
        open_file(file);
        EXPECT_EQ(std::filesystem::file_size(file), c.size_after_open) << c.left_by_earlier_run;
        info("t", "next");
        std::string text = read_file(file);
        // Only the length of this line is used. The stamp has a fixed width, so a tick since the
        // write does not change the size.
        const std::string line = format_line(std::time(nullptr), Level::info, "t", "next") + "\n";
        // When the kept bytes plus the new line would pass kFileLimit, the write must start the
        // file afresh and leave only that line. Otherwise the line is simply appended.
        if (c.size_after_open + line.size() > kFileLimit) {
            EXPECT_EQ(text.size(), line.size()) << "begun afresh";
        } else {
            EXPECT_EQ(text.size(), c.size_after_open + line.size());
        }
        // Closing before the next case lets open_file reopen the same path and apply the start-up
        // check again.
        close_file();
    }
}

TEST_F(LogTest, DebugRecordsGoNowhere) {
    std::string file = dir / "d.log";
    int fds[2];
    // A non-blocking pipe makes an empty console show up as read returning -1 instead of hanging
    // the test.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    set_console(fds[1]);
    open_file(file);
    // The formatting overload and plain write are both tried at debug level, and trace as well.
    // None of them may reach the console or the file.
    debug("kelto_lib::modules::fs", "hidden {}", 1);
    write(Level::debug, "kelto_lib::modules::fs", "hidden");
    write(Level::trace, "kelto_lib::modules::fs", "hidden");
    char buf[64];
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), -1);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    // The console is detached before the pipe is closed, so the logger never keeps a descriptor
    // that has already been closed.
    set_console(-1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(LogTest, InvalidUtf8InARecordBecomesReplacementCharacters) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    set_console(fds[1]);
    std::string file = dir / "u.log";
    open_file(file);
    // The argument holds two bytes that are not UTF-8 between valid text. The expected line shows
    // each of them turned into one replacement character and the rest kept unchanged.
    info("t", "path {}", std::string("/tmp/a\xFF\xFE" "b/\xC3\xA9"));
    // A folder that cannot be made, named with bytes that are not UTF-8.
    std::ofstream(dir / "plain") << "x";
    // This path lies under a regular file, so creating the folder fails. The warning names the
    // path, and its invalid byte must be replaced too. The line logged before this call stays in
    // the file opened earlier.
    open_file(dir / "plain/\xFF/Kelto Desk.log");
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string console(buf, static_cast<std::size_t>(n));
    std::string text = read_file(file);
    EXPECT_NE(text.find("[t][INFO] path /tmp/a\xEF\xBF\xBD\xEF\xBF\xBD" "b/\xC3\xA9\n"), std::string::npos) << text;
    EXPECT_NE(console.find("[t][INFO] path /tmp/a\xEF\xBF\xBD\xEF\xBF\xBD" "b/\xC3\xA9\n"), std::string::npos);
    EXPECT_NE(console.find("cannot create the log folder " + dir.path() + "/plain/\xEF\xBF\xBD"), std::string::npos)
        << console;
    // No raw invalid byte may leak to the console, whether from the record or from the warning.
    EXPECT_EQ(console.find('\xFF'), std::string::npos);
    set_console(-1);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A regular file standing where a folder is needed makes the log folder impossible to create. The
// warning goes to the console under the kelto_lib::log target, and later records still reach the
// console.
TEST_F(LogTest, UnusableFolderMeansConsoleOnlyAndOneWarning) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    set_console(fds[1]);
    std::ofstream(dir / "plain-file") << "x";
    open_file(dir / "plain-file/sub/Kelto Desk.log");
    info("t", "still here");
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string out(buf, static_cast<std::size_t>(n));
    EXPECT_NE(out.find("[kelto_lib::log][WARN] cannot create the log folder"), std::string::npos) << out;
    EXPECT_NE(out.find("[t][INFO] still here"), std::string::npos);
    set_console(-1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kelto::log
