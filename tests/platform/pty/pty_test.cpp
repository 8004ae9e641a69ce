// Pseudo-terminal pairs: size and resize, the child on the slave, the
// reader's stop, the bounded write, close-on-exec handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>

#include <regex>
#include <thread>

#include "platform/pty/pty.h"

namespace kelto::pty {
namespace {

// Reads until the reader reports an error or zero bytes, collecting everything the child wrote.
std::string read_until_end(Reader& reader) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = reader.read(buf, sizeof buf);
        if (!n || *n == 0) break;  // EIO once the slave side is gone
        out.append(buf, *n);
    }
    return out;
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The pair opens at 24x80 and is resized to 33x100 before the child starts, so stty size must
// print the new size.
TEST(Pty, TheChildSeesItsTerminalAndItsSize) {
    auto pair = open_pair(24, 80);
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_TRUE(cloexec(pair->master.fd()));
    EXPECT_TRUE(cloexec(pair->slave.get()));
    ASSERT_TRUE(pair->master.resize(33, 100).ok());
    process::Command command("/bin/sh");
    command.args = {"-c", "stty size; tty; test -t 0 && echo interactive"};
    auto child = spawn_on(std::move(command), pair->slave);
    ASSERT_TRUE(child.ok()) << child.error();
    // Drops this process's slave handle. Once the child exits, no slave descriptor stays open, so
    // the master's read ends instead of blocking.
    pair->slave.reset();
    auto reader = pair->master.try_clone_reader();
    ASSERT_TRUE(reader.ok());
    std::string out = read_until_end(*reader);
    // The terminal turns each \n into \r\n, so stty's line ends in \r\n and is followed by tty's
    // path under /dev/pts/.
    EXPECT_EQ(out.rfind("33 100\r\n/dev/pts/", 0), 0u) << out;
    // test -t 0 succeeds only because the child's standard input is the slave.
    EXPECT_NE(out.find("\r\ninteractive\r\n"), std::string::npos) << out;
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(exit_code_of(*status), 0);
}

TEST(Pty, ExitCodeIsTheStatusOrOneForASignal) {
    EXPECT_EQ(exit_code_of({5, std::nullopt}), 5);
    // Any signal, whatever its number, maps to 1.
    EXPECT_EQ(exit_code_of({std::nullopt, SIGHUP}), 1);
    EXPECT_EQ(exit_code_of({std::nullopt, SIGKILL}), 1);
}

TEST(Pty, AStoppedReaderReturnsWhileTheTerminalIsStillHeld) {
    auto pair = open_pair(24, 80);
    ASSERT_TRUE(pair.ok());
    process::Command command("/bin/sleep");
    command.args = {"1000"};
    // sleep keeps the slave open, so the read gets no EIO and would block until stopped.
    auto child = spawn_on(std::move(command), pair->slave);
    ASSERT_TRUE(child.ok());
    pair->slave.reset();
    auto reader = pair->master.try_clone_reader();
    ASSERT_TRUE(reader.ok());
    ReadStop stop;
    // Starts at 99 so a read that never assigns cannot pass as 0.
    Result<std::size_t> got = std::size_t{99};
    std::thread reading([&] {
        char buf[64];
        got = reader->read(buf, sizeof buf, &stop);
    });
    // The trigger may come before or after the thread enters read; either way the read must return
    // 0.
    stop.trigger();
    reading.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);
    (void)child->killer().signal(SIGKILL);
    EXPECT_EQ(exit_code_of(*child->wait()), 1);
}

TEST(Pty, AWriteNobodyReadsFailsAfterItsTimeout) {
    auto pair = open_pair(24, 80);
    ASSERT_TRUE(pair.ok());
    termios raw{};
    ASSERT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(writer.ok());
    EXPECT_TRUE(writer->write_all("small", std::chrono::milliseconds(200)).ok());
    // 1 << 20 is 1048576 bytes, more than the terminal queues with nobody reading, so the write
    // runs into its 200 ms limit.
    auto st = writer->write_all(std::string(1 << 20, 'a'), std::chrono::milliseconds(200));
    ASSERT_FALSE(st.ok());
    // The answer counts what the terminal took, and what it took is there
    // once, after what came before.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(st.error(), m,
                                 std::regex(R"(the terminal did not take the input in time \(200 ms\): (\d+) of 1048576 bytes were written)")))
        << st.error();
    const std::size_t written = std::stoul(m[1].str());
    EXPECT_GT(written, 0u);
    // Non-blocking, so the drain loop ends when the queue is empty instead of waiting.
    ASSERT_EQ(::fcntl(pair->slave.get(), F_SETFL, O_NONBLOCK), 0);
    std::string queued;
    char buf[4096];
    for (ssize_t n; (n = ::read(pair->slave.get(), buf, sizeof buf)) > 0;) queued.append(buf, static_cast<std::size_t>(n));
    // The queue must hold the earlier small write, then exactly as many bytes as the error
    // reported.
    EXPECT_EQ(queued, "small" + std::string(written, 'a'));
}

}  // namespace
}  // namespace kelto::pty
