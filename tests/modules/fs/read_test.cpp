// fs_read_file through the test host: the size limit, the binary probe,
// and files that are no regular files.
#include <sys/stat.h>

#include <vector>

#include "support/fs_fixture.h"

namespace kelto::fs_test {
namespace {

// Files larger than this get "toolarge"; a file of exactly this size is still read.
constexpr std::uint64_t kLimit = 10485760;

class ReadFileTest : public HostTest {};

// ftruncate gives the file its size without writing data, and it reads back as zero bytes. ASSERT
// in a void function just returns early.
void make_sparse(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST_F(ReadFileTest, AnswersTextBinaryOrTooLarge) {
    // The NUL sits at index 8192, one byte past the probe that nul_in_probe's NUL at index 8191
    // falls into. So only the first 8192 bytes are probed for NUL, while UTF-8 is checked over the
    // whole file (bad_utf8_after_probe).
    const std::string utf8_tail = std::string(8192, 'a') + std::string(1, '\0') + "caf\xC3\xA9";
    write_file(tmp_ / "empty", "");
    write_file(tmp_ / "hello", "h\xC3\xA9llo\r\n");
    write_file(tmp_ / "nul_in_probe", std::string(8191, 'a') + std::string(1, '\0'));
    write_file(tmp_ / "nul_after_probe", utf8_tail);
    // The bytes are not valid UTF-8, so the file is binary with size 10.
    write_file(tmp_ / "latin1", "caf\xE9 cr\xE8me");
    write_file(tmp_ / "bad_utf8_after_probe", std::string(9000, 'a') + "\xFF");
    // At the limit, the file is read; its zero bytes put a NUL in the probe, so it is binary.
    make_sparse(tmp_ / "at_limit", kLimit);
    make_sparse(tmp_ / "over_limit", kLimit + 1);
    make_link("hello", tmp_ / "link");

    struct Case {
        std::string name;
        SortedJson expected;
    };
    // Binary replies carry no content. toolarge replies carry the limit instead.
    const std::vector<Case> cases = {
        {"empty", {{"kind", "text"}, {"content", ""}, {"size", 0}}},
        {"hello", {{"kind", "text"}, {"content", "h\xC3\xA9llo\r\n"}, {"size", 8}}},
        {"link", {{"kind", "text"}, {"content", "h\xC3\xA9llo\r\n"}, {"size", 8}}},
        {"nul_in_probe", {{"kind", "binary"}, {"size", 8192}}},
        {"nul_after_probe", {{"kind", "text"}, {"content", utf8_tail}, {"size", utf8_tail.size()}}},
        {"latin1", {{"kind", "binary"}, {"size", 10}}},
        {"bad_utf8_after_probe", {{"kind", "binary"}, {"size", 9001}}},
        {"at_limit", {{"kind", "binary"}, {"size", kLimit}}},  // read: all zero bytes
        {"over_limit", {{"kind", "toolarge"}, {"size", kLimit + 1}, {"limit", kLimit}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ok("fs_read_file", {{"path", tmp_ / c.name}}), c.expected);
    }
}

TEST_F(ReadFileTest, RecordKeysInOrder) {
    write_file(tmp_ / "a", "x");
    const int id = host().send("fs_read_file", {{"path", tmp_ / "a"}});
    EXPECT_EQ(host().reply_line(id),
              "{\"id\":" + std::to_string(id) + ",\"ok\":{\"kind\":\"text\",\"content\":\"x\",\"size\":1}}");
    make_sparse(tmp_ / "big", kLimit + 1);
    const int id2 = host().send("fs_read_file", {{"path", tmp_ / "big"}});
    // The toolarge reply's keys come as kind, size, limit.
    EXPECT_EQ(host().reply_line(id2), "{\"id\":" + std::to_string(id2) +
                                          ",\"ok\":{\"kind\":\"toolarge\",\"size\":10485761,\"limit\":10485760}}");
}

TEST_F(ReadFileTest, FailuresGiveTheSystemText) {
    make_link("nowhere", tmp_ / "dangling");
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {tmp_.path(), os_text(EISDIR)},
        {tmp_ / "missing", os_text(ENOENT)},
        {tmp_ / "dangling", os_text(ENOENT)},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(err("fs_read_file", {{"path", c.path}}), c.expected);
    }
}

// A FIFO without a writer, or one with a writer that sends nothing, must not
// hold the thread; an endless device is never read past the limit.
TEST_F(ReadFileTest, NeverBlocksOrReadsPastTheLimit) {
    const std::string fifo = tmp_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer reads as empty text instead of blocking.
    EXPECT_EQ(ok("fs_read_file", {{"path", fifo}}), SortedJson({{"kind", "text"}, {"content", ""}, {"size", 0}}));

    // Under POSIX, a non-blocking open for writing fails unless some reader has the FIFO open, so
    // this read end is opened first.
    const int writer_keeper = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // With a writer that sends nothing, the read fails with EAGAIN instead of waiting.
    EXPECT_EQ(err("fs_read_file", {{"path", fifo}}), os_text(EAGAIN));
    ::close(writer);
    ::close(writer_keeper);

    // /dev/zero reports size 0 but never ends. Reading stops at the limit, so it is toolarge with
    // the reported size 0.
    EXPECT_EQ(ok("fs_read_file", {{"path", "/dev/zero"}}),
              SortedJson({{"kind", "toolarge"}, {"size", 0}, {"limit", kLimit}}));
}

}  // namespace
}  // namespace kelto::fs_test
