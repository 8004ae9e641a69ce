// fs_write_file through the test host: what it writes, what it keeps, and
// what it never touches.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "support/fs_fixture.h"
#include "modules/fs/files.h"

namespace kelto::fs_test {
namespace {

class WriteFileTest : public HostTest {
protected:
    // Sorted, so the checks do not depend on the order the folder lists its entries.
    static std::vector<std::string> entries(const std::string& dir) {
        auto out = listing_order(dir);
        std::sort(out.begin(), out.end());
        return out;
    }
    // umask can only be read by setting it, so it is set to 0 and put back; with a mask of 022 the
    // result is 0644, the mode a new file gets.
    static mode_t creation_mode() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666 & ~mask;
    }
};

TEST_F(WriteFileTest, WritesBytesUnchangedAndKeepsPermissionBits) {
    // CRLF, a NUL and non-ASCII bytes, so any translation of the content would show.
    const std::string content = std::string("line\r\nnul:") + '\0' + "\xC3\xA9";
    // These existing files must keep 0600 and 0755 after being replaced, while new.md gets the
    // umask-derived mode.
    write_file(tmp_ / "private", "old secret", 0600);
    write_file(tmp_ / "script", "#!/bin/sh\n", 0755);
    struct Case {
        std::string name;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"new.md", creation_mode()},
        {"private", 0600},
        {"script", 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful write replies with null.
        EXPECT_EQ(ok("fs_write_file", {{"path", tmp_ / c.name}, {"content", content}}), SortedJson());
        EXPECT_EQ(read_file(tmp_ / c.name), content);
        EXPECT_EQ(mode_of(tmp_ / c.name) & 07777, c.mode);
    }
    // No temporary file is left beside the written ones.
    EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"new.md", "private", "script"}));
}

TEST_F(WriteFileTest, ReplacesALinkNotItsTarget) {
    write_file(tmp_ / "target", "target content");
    make_link("target", tmp_ / "link");
    ok("fs_write_file", {{"path", tmp_ / "link"}, {"content", "new"}});
    // The link itself became a regular file holding the new text.
    EXPECT_TRUE(S_ISREG(mode_of(tmp_ / "link")));
    EXPECT_EQ(read_file(tmp_ / "link"), "new");
    EXPECT_EQ(read_file(tmp_ / "target"), "target content");
}

// Whatever waits at the temporary name (a link or a hard link planted to
// redirect the write, or a file a crash left) is replaced, never written
// through.
TEST_F(WriteFileTest, NeverWritesThroughThePlacedTemporaryName) {
    make_dir(tmp_ / "outside");
    write_file(tmp_ / "outside/victim", "victim");
    struct Case {
        std::string name;
        void (*plant)(const std::string& victim, const std::string& tmp);
    };
    const std::vector<Case> cases = {
        {"symlink", [](const std::string& v, const std::string& t) { make_link(v, t); }},
        {"dangling symlink", [](const std::string& v, const std::string& t) { make_link(v + ".missing", t); }},
        {"hard link", [](const std::string& v, const std::string& t) { ASSERT_EQ(::link(v.c_str(), t.c_str()), 0); }},
        {"leftover file", [](const std::string&, const std::string& t) { write_file(t, "half written"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // The temporary name is the file name with a leading dot and ".kelto.tmp" added, in the
        // same folder.
        c.plant(tmp_ / "outside/victim", dir / ".notes.md.kelto.tmp");
        EXPECT_EQ(ok("fs_write_file", {{"path", dir / "notes.md"}, {"content", "mine"}}), SortedJson());
        EXPECT_EQ(read_file(dir / "notes.md"), "mine");
        EXPECT_EQ(read_file(tmp_ / "outside/victim"), "victim");
        // In the dangling case the write must not create the link's missing target.
        EXPECT_FALSE(exists(tmp_ / "outside/victim.missing"));
        // The planted entry is gone too; only the written file remains.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"notes.md"});
    }
}

TEST_F(WriteFileTest, RefusesPathsWithoutAFileName) {
    make_dir(tmp_ / "x");
    struct Case {
        std::string path, expected;
    };
    // "/" and "" have no parent, a path ending in ".." has no file name, a missing parent folder
    // fails with ENOENT's text, and an embedded NUL is refused.
    const std::vector<Case> cases = {
        {"/", "path has no parent"},
        {"", "path has no parent"},
        {tmp_ / "x/..", "path has no file name"},
        {"..", "path has no file name"},
        {tmp_ / "missing/new.md", os_text(ENOENT)},
        {tmp_ / "x" + std::string("/a\0b", 4), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(err("fs_write_file", {{"path", c.path}, {"content", "x"}}), c.expected);
    }
    // None of the refused paths left anything behind.
    EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"x"});
    EXPECT_EQ(entries(tmp_ / "x"), std::vector<std::string>{});
}

// Only native callers can pass such a name: page arguments are JSON text.
TEST_F(WriteFileTest, RefusesAFileNameThatIsNotUtf8) {
    // Called directly rather than through the host; the name's non-UTF-8 byte gives the same error
    // as a path ending in "..".
    const auto status = fs::atomic_write_file(tmp_ / "bad\xFF", "x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "path has no file name");
    EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{});
}

TEST_F(WriteFileTest, OntoAFolderFailsAtTheRenameAndCleansUp) {
    make_dir(tmp_ / "folder");
    // The rename onto a folder fails with EISDIR's text, and the temporary file is removed.
    EXPECT_EQ(err("fs_write_file", {{"path", tmp_ / "folder"}, {"content", "x"}}), os_text(EISDIR));
    EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"folder"});
    const std::string expected_log = "[kelto_lib::modules::fs::file][WARN] fs_write_file rename(" + tmp_ /
                                     ".folder.kelto.tmp -> " + tmp_ / "folder) failed: " + os_text(EISDIR);
    ok("fs_stat", {{"path", "/"}});  // the log line is written before the reply
    EXPECT_NE(read_file(host().stderr_path()).value_or("").find(expected_log), std::string::npos) << expected_log;
}

TEST_F(WriteFileTest, RelativePathGoesToTheWorkingFolder) {
    testing::HostOptions options;
    options.cwd = tmp_.path();
    // A separate host started in tmp_, so its first request carries id 1.
    testing::HostClient in_tmp(options);
    EXPECT_EQ(in_tmp.call("fs_write_file", {{"path", "rel.txt"}, {"content", "r"}}), SortedJson({{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(read_file(tmp_ / "rel.txt"), "r");
    EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"rel.txt"});
}

}  // namespace
}  // namespace kelto::fs_test
