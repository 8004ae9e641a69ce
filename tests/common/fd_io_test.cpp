// Bounded reads of files the program does not own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/fd_io.h"
#include "support/fs_fixture.h"

namespace kelto {
namespace {

class ReadRegularFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh directory under TMPDIR, or /tmp if it is unset. mkdtemp replaces
        // the XXXXXX in place, so afterwards tmpl holds the real path.
        std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fdio-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // Removes the directory together with everything the test created in it.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string at(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
    fs_test::write_file(at("small"), "abc");
    fs_test::write_file(at("big"), std::string(11, 'x'));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", at("zero").c_str()), 0);
    ASSERT_EQ(::symlink("small", at("link").c_str()), 0);
    ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
    struct Case {
        const char* name;
        bool follow;
        FileRead::Outcome outcome;
        std::string text;
    };
    using O = FileRead::Outcome;
    // The limit is 10 bytes, so the 11-byte file is too_large. The FIFO and /dev/zero are
    // not_regular. The link is read through when follow is true and counts as not_regular
    // otherwise. A directory or a missing path is os_error, and no text is returned in any refused
    // case.
    for (const Case& c : {Case{"small", true, O::read, "abc"}, Case{"big", true, O::too_large, ""},
                          Case{"fifo", true, O::not_regular, ""}, Case{"zero", true, O::not_regular, ""},
                          Case{"link", true, O::read, "abc"}, Case{"link", false, O::not_regular, ""},
                          Case{"dir", true, O::os_error, ""}, Case{"missing", true, O::os_error, ""}}) {
        const FileRead r = read_regular_file(AT_FDCWD, at(c.name).c_str(), 10, c.follow);
        EXPECT_EQ(r.outcome, c.outcome) << c.name << " follow=" << c.follow;
        EXPECT_EQ(r.text, c.text) << c.name;
    }
    // An OS error yields the system's text, while the other refusals yield fixed sentences, the
    // size one naming the limit.
    EXPECT_EQ(read_refusal_text(read_regular_file(AT_FDCWD, at("dir").c_str(), 10), 10), fs_test::os_text(EISDIR));
    EXPECT_EQ(read_refusal_text(read_regular_file(AT_FDCWD, at("big").c_str(), 10), 10),
              "the file is larger than 10 bytes");
    EXPECT_EQ(read_refusal_text(read_regular_file(AT_FDCWD, at("fifo").c_str(), 10), 10), "not a regular file");
}

TEST_F(ReadRegularFile, TakesAPathRelativeToAFolder) {
    fs_test::write_file(at("small"), "abc");
    // The name is then resolved relative to this descriptor instead of the working directory.
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(read_regular_file(dir, "small", 3).text, "abc");
    // The 3-byte file fits a limit of 3 exactly and is refused with a limit of 2, so a file as
    // long as the limit is still read.
    EXPECT_EQ(read_regular_file(dir, "small", 2).outcome, FileRead::Outcome::too_large);
    ::close(dir);
}

}  // namespace
}  // namespace kelto
