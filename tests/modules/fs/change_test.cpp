// fs_create_file, fs_create_dir, fs_rename and fs_delete through the test
// host, and the no-replace steps they act with.
#include <sys/stat.h>

#include <vector>

#include "support/fs_fixture.h"
#include "modules/fs/files.h"

namespace kelto::fs_test {
namespace {

// The HostTest fixture supplies tmp_ and the ok and err helpers that send a command and return one
// side of the reply.
class ChangeTest : public HostTest {};

// stat follows links, so a link to a folder also counts. Any stat failure gives false.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(ChangeTest, CreateFile) {
    write_file(tmp_ / "kept", "keep me");
    make_dir(tmp_ / "folder");
    // The link's target is relative to tmp_. Creating through the link must make that target and
    // leave the link a link, as the checks after the loop show.
    make_link("made-through-link", tmp_ / "dangling");
    struct Case {
        std::string path;
        std::optional<std::string> error;  // none: created empty
    };
    // An entry already at the path, whether file or folder, gives the command's own "already
    // exists" text. Path problems give the system's text: a missing parent gives ENOENT and a file
    // used as a parent gives ENOTDIR.
    const std::vector<Case> cases = {
        {tmp_ / "new", {}},
        {tmp_ / "dangling", {}},
        {tmp_ / "kept", "already exists: " + tmp_ / "kept"},
        {tmp_ / "folder", "already exists: " + tmp_ / "folder"},
        {tmp_ / "missing/new", os_text(ENOENT)},
        {tmp_ / "kept/new", os_text(ENOTDIR)},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.error) {
            EXPECT_EQ(err("fs_create_file", {{"path", c.path}}), *c.error);
        } else {
            EXPECT_EQ(ok("fs_create_file", {{"path", c.path}}), SortedJson());
            EXPECT_EQ(read_file(c.path), "");
        }
    }
    // The existing file was neither truncated nor rewritten.
    EXPECT_EQ(read_file(tmp_ / "kept"), "keep me");
    EXPECT_TRUE(S_ISLNK(mode_of(tmp_ / "dangling")));
    EXPECT_EQ(read_file(tmp_ / "made-through-link"), "");
    // Unlike fs_create_dir, creating a file never makes its missing parents.
    EXPECT_FALSE(exists(tmp_ / "missing"));
}

// Missing parents are made, and a trailing slash is accepted.
TEST_F(ChangeTest, CreateDir) {
    write_file(tmp_ / "file", "");
    make_dir(tmp_ / "folder");
    make_link("nowhere", tmp_ / "dangling");
    struct Case {
        std::string path;
        std::optional<std::string> error;  // none: created
    };
    const std::vector<Case> cases = {
        {tmp_ / "a/b/c", {}},
        {tmp_ / "folder/trailing/", {}},
        {tmp_ / "folder", "already exists: " + tmp_ / "folder"},
        {tmp_ / "file", "already exists: " + tmp_ / "file"},
        {tmp_ / "dangling", os_text(EEXIST)},
        {tmp_ / "file/sub", os_text(ENOTDIR)},
        {"", os_text(ENOENT)},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.error) {
            EXPECT_EQ(err("fs_create_dir", {{"path", c.path}}), *c.error);
        } else {
            EXPECT_EQ(ok("fs_create_dir", {{"path", c.path}}), SortedJson());
            EXPECT_TRUE(is_dir(c.path));
        }
    }
    // The intermediate folders of "a/b/c" were created too.
    EXPECT_TRUE(is_dir(tmp_ / "a") && is_dir(tmp_ / "a/b"));
    EXPECT_TRUE(S_ISLNK(mode_of(tmp_ / "dangling")));
}

TEST_F(ChangeTest, Rename) {
    write_file(tmp_ / "from", "from");
    write_file(tmp_ / "taken", "taken");
    make_dir(tmp_ / "dir");
    write_file(tmp_ / "dir/inside", "inside");
    make_link("nowhere", tmp_ / "dangling");
    struct Case {
        std::string from, to;
        std::optional<std::string> error;  // none: moved
    };
    // Cases run in order and depend on each other. "moved" and "dir2" exist only after the first
    // two cases have moved them there.
    const std::vector<Case> cases = {
        {tmp_ / "from", tmp_ / "moved", {}},
        {tmp_ / "dir", tmp_ / "dir2", {}},
        {tmp_ / "moved", tmp_ / "taken", "already exists: " + tmp_ / "taken"},
        {tmp_ / "moved", tmp_ / "dir2", "already exists: " + tmp_ / "dir2"},
        // A dangling link at the target is kept too, not silently replaced.
        {tmp_ / "moved", tmp_ / "dangling", "already exists: " + tmp_ / "dangling"},
        {tmp_ / "missing", tmp_ / "x", "not found: " + tmp_ / "missing"},
        {tmp_ / "dangling", tmp_ / "x", "not found: " + tmp_ / "dangling"},
        {tmp_ / "moved", tmp_ / "missing/x", os_text(ENOENT)},
        {tmp_ / "moved", std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        if (c.error) {
            EXPECT_EQ(err("fs_rename", {{"from", c.from}, {"to", c.to}}), *c.error);
        } else {
            EXPECT_EQ(ok("fs_rename", {{"from", c.from}, {"to", c.to}}), SortedJson());
            EXPECT_FALSE(exists(c.from));
            EXPECT_TRUE(exists(c.to));
        }
    }
    // After the refused moves, every file keeps its content and the dangling link is still a link.
    EXPECT_EQ(read_file(tmp_ / "moved"), "from");
    EXPECT_EQ(read_file(tmp_ / "taken"), "taken");
    EXPECT_EQ(read_file(tmp_ / "dir2/inside"), "inside");
    EXPECT_TRUE(S_ISLNK(mode_of(tmp_ / "dangling")));
}

// A move to another file system fails with EXDEV instead of copying. The test is skipped unless
// /dev/shm is on a different device from the temporary folder, which it checks by comparing
// st_dev.
TEST_F(ChangeTest, RenameAcrossFileSystemsCopiesNothing) {
    struct stat here {}, shm {};
    if (::stat(tmp_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
    write_file(tmp_ / "from", "x");
    // The process id keeps the name apart from other runs at the same time.
    const std::string to = "/dev/shm/kelto-rename-" + std::to_string(::getpid());
    EXPECT_EQ(err("fs_rename", {{"from", tmp_ / "from"}, {"to", to}}), os_text(EXDEV));
    EXPECT_FALSE(exists(to));
    EXPECT_EQ(read_file(tmp_ / "from"), "x");
}

// The commands check first and then act; these are the acting steps run as
// if a file had taken the name between the two: it survives.
TEST_F(ChangeTest, ActingStepsNeverReplaceANameTakenAfterTheCheck) {
    write_file(tmp_ / "appeared", "appeared");
    write_file(tmp_ / "from", "from");
    make_dir(tmp_ / "dir");
    // The acting steps return an errno value, EEXIST here, rather than a reply.
    EXPECT_EQ(fs::create_empty_file(tmp_ / "appeared"), EEXIST);
    struct Rename {
        const char* name;
        int (*fn)(const std::string&, const std::string&);
    };
    // Both rename steps must behave alike; the trace label tells them apart. They return 0 on
    // success.
    for (const auto& r : {Rename{"flag", fs::rename_no_replace}, Rename{"no flag", fs::rename_no_replace_without_flag}}) {
        SCOPED_TRACE(r.name);
        // Both a file and a folder are refused when the name is already taken.
        EXPECT_EQ(r.fn(tmp_ / "from", tmp_ / "appeared"), EEXIST);
        EXPECT_EQ(r.fn(tmp_ / "dir", tmp_ / "appeared"), EEXIST);
        EXPECT_EQ(read_file(tmp_ / "appeared"), "appeared");
        EXPECT_EQ(read_file(tmp_ / "from"), "from");
        // and they still move what they may
        EXPECT_EQ(r.fn(tmp_ / "from", tmp_ / "moved"), 0);
        EXPECT_EQ(r.fn(tmp_ / "dir", tmp_ / "dir2"), 0);
        EXPECT_EQ(read_file(tmp_ / "moved"), "from");
        EXPECT_TRUE(is_dir(tmp_ / "dir2"));
        // Moving both back restores the starting state, so the second step runs on the same tree.
        EXPECT_EQ(r.fn(tmp_ / "moved", tmp_ / "from"), 0);
        EXPECT_EQ(r.fn(tmp_ / "dir2", tmp_ / "dir"), 0);
    }
}

// The tree holds links out of it, a dangling link and a FIFO. Deleting it must remove the links
// themselves and never touch what they point to. A 200-level folder chain checks that deep trees
// are removed too.
TEST_F(ChangeTest, DeleteNeverFollowsLinks) {
    make_dir(tmp_ / "outside");
    write_file(tmp_ / "outside/precious", "precious");
    write_file(tmp_ / "outside.txt", "precious too");
    make_dir(tmp_ / "tree");
    make_dir(tmp_ / "tree/sub");
    write_file(tmp_ / "tree/sub/file", "x");
    make_link("../../outside", tmp_ / "tree/sub/to_outside");
    make_link("../outside.txt", tmp_ / "tree/to_file");
    make_link("nowhere", tmp_ / "tree/dangling");
    ASSERT_EQ(::mkfifo((tmp_ / "tree/fifo").c_str(), 0600), 0);
    make_link("outside", tmp_ / "link_to_dir");
    make_link("outside", tmp_ / "slash_link");
    make_link("outside", tmp_ / "dot_link");
    make_link("outside", tmp_ / "slashes_dot_link");
    make_dir(tmp_ / "slash_dir");
    write_file(tmp_ / "plain", "");
    std::string deep = tmp_ / "deep";
    make_dir(deep);
    // Each pass lengthens deep by "/d" before make_dir runs, so the folders are built one level
    // below the last.
    for (int i = 0; i < 200; ++i) make_dir(deep += "/d");

    struct Case {
        std::string path;
        std::optional<std::string> error;  // none: removed
        // The default copies path, which is declared earlier and so already set. The
        // trailing-separator cases override it with the bare name.
        std::string removed = path;        // the entry that must be gone
    };
    const std::vector<Case> cases = {
        {tmp_ / "tree", {}},
        {tmp_ / "link_to_dir", {}},
        // A trailing separator or "." still names the link itself.
        {tmp_ / "slash_link" + "/", {}, tmp_ / "slash_link"},
        {tmp_ / "dot_link" + "/.", {}, tmp_ / "dot_link"},
        {tmp_ / "slashes_dot_link" + "//.//", {}, tmp_ / "slashes_dot_link"},
        {tmp_ / "slash_dir" + "/", {}, tmp_ / "slash_dir"},
        {tmp_ / "plain", {}},
        {tmp_ / "deep", {}},
        {tmp_ / "missing", os_text(ENOENT)},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.error) {
            EXPECT_EQ(err("fs_delete", {{"path", c.path}}), *c.error);
        } else {
            EXPECT_EQ(ok("fs_delete", {{"path", c.path}}), SortedJson());
            EXPECT_FALSE(exists(c.removed));
        }
    }
    // The targets outside the tree, reached only through links, are untouched.
    EXPECT_EQ(read_file(tmp_ / "outside/precious"), "precious");
    EXPECT_EQ(read_file(tmp_ / "outside.txt"), "precious too");
}

// A path whose last component is ".." or "." names a folder's parent or the
// folder it is in, never an entry of its own: refused as rm refuses it,
// before anything is removed, also relative to the host's folder and
// through a link. "dir/." keeps meaning dir (above).
TEST_F(ChangeTest, DeleteRefusesDotAndDotDot) {
    make_dir(tmp_ / "outside");
    write_file(tmp_ / "outside/precious", "precious");
    make_dir(tmp_ / "ws");
    make_dir(tmp_ / "ws/a");
    write_file(tmp_ / "ws/a/file", "file");
    write_file(tmp_ / "ws/kept", "kept");
    // The link points at outside with a trailing slash, so "ws/link/.." would lead through it to
    // tmp_.
    make_link("../outside/", tmp_ / "ws/link");
    const std::vector<std::string> paths = {
        tmp_ / "ws/a/..", tmp_ / "ws/a/../", tmp_ / "ws/a/..//.", tmp_ / "ws/link/..", tmp_ / "ws/link/../",
        "..", "../", ".", "./", "./.", "a/..",
    };
    testing::HostOptions options;
    // The host runs in ws/a, so the relative paths count from there: ".." would be ws and "."
    // would be ws/a itself.
    options.cwd = tmp_ / "ws/a";
    testing::HostClient here(options);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto reply = here.call("fs_delete", {{"path", path}});
        // value("err", "") gives "" when the reply has no error, so a delete that succeeds fails
        // this check. The message repeats the path exactly as given.
        EXPECT_EQ(reply.value("err", ""), "refusing to remove '.' or '..' directory: " + path);
    }
    // Nothing was removed: not outside, not the files in ws, not the link.
    EXPECT_EQ(read_file(tmp_ / "outside/precious"), "precious");
    EXPECT_EQ(read_file(tmp_ / "ws/a/file"), "file");
    EXPECT_EQ(read_file(tmp_ / "ws/kept"), "kept");
    EXPECT_TRUE(S_ISLNK(mode_of(tmp_ / "ws/link")));
}

}  // namespace
}  // namespace kelto::fs_test
