// fs_stat, fs_read_dir and list_subdirs through the test host, over one
// small tree built per test.
#include <vector>

#include <fmt/format.h>

#include "support/fs_fixture.h"

namespace kelto::fs_test {
namespace {

using Names = std::vector<std::pair<std::string, std::string>>;  // name, kind

// SetUp builds one folder per rule being tested, under a fresh tmp_ for each test.
class ListingTest : public HostTest {
protected:
    void SetUp() override {
        const auto p = [&](const std::string& rel) { return tmp_ / rel; };
        for (const char* d : {"order", "links", "unicode", "case", "hidden", "empty", "times", "outside"}) make_dir(p(d));
        // order: folders first, hidden entries left out
        write_file(p("order/b.txt"), "");
        write_file(p("order/A"), "");
        write_file(p("order/a.md"), "");
        make_dir(p("order/.git"));
        make_dir(p("order/Zeta"));
        // links: to a folder, to a file, dangling, a loop
        write_file(p("outside.txt"), "12345");
        // The target's time is 2000000000 s. Read through filelink, it comes out as 2000000000000
        // ms.
        set_mtime(p("outside.txt"), 2000000000, 0);
        make_dir(p("links/sub"));
        write_file(p("links/z.txt"), "");
        make_link("../outside", p("links/dirlink"));
        make_link("../outside.txt", p("links/filelink"));
        make_link("missing-target", p("links/dangling"));
        // The false argument sets the link's own time, which ReadDirSizesAndTimes expects for a
        // dangling link.
        set_mtime(p("links/dangling"), 1000000000, 0, false);
        // The link points at its own name, so following it gives ELOOP.
        make_link("loop", p("links/loop"));
        // unicode: lower-cased byte order; an invalid name is left out
        for (const char* n : {"\xCE\xA9mega", "\xCF\x89" "a", "\xC4\xB0" "b", "i\xCC\x87" "a", "zeta", "\xC3\x89" "clair",
                              "eclair", "bad\xFF"})
            write_file(p(std::string("unicode/") + n), "");
        make_dir(p("unicode/\xCE\xA9" "dir"));
        make_dir(p("unicode/adir"));
        // case: names equal when lower-cased
        write_file(p("case/Readme"), "");
        // The two names differ only in case, so their order comes from the directory listing (see
        // the next test).
        write_file(p("case/README"), "");
        // hidden: nothing visible
        write_file(p("hidden/.hidden"), "");
        make_dir(p("hidden/.dir"));
        // times
        write_file(p("times/exact"), "hello");
        // 1234567890 s plus 987654321 ns is 1234567890987 ms, cut to whole milliseconds.
        set_mtime(p("times/exact"), 1234567890, 987654321);
        write_file(p("times/old"), "x");
        // One day before 1970; the listing reports 0.
        set_mtime(p("times/old"), -86400, 0);
    }

    // Each entry is reduced to a (name, kind) pair so that whole listings can be compared at once.
    static Names names_of(const SortedJson& entries) {
        Names out;
        for (const auto& e : entries) out.emplace_back(e["name"], e["kind"]);
        return out;
    }
};

// Within each group, names compare lower-cased: "A" comes before "a.md" because "a" is a prefix of
// "a.md". Links to folders and to files join those groups. Dangling links and loops sit between
// folders and files as "symlink".
TEST_F(ListingTest, ReadDirOrdersFoldersThenDanglingLinksThenFiles) {
    // Names that are equal once lower-cased keep the listing's order, so the expected list is
    // built from it.
    std::vector<std::string> case_order;
    for (const auto& n : listing_order(tmp_ / "case")) case_order.push_back(n);
    Names case_expected;
    for (const auto& n : case_order) case_expected.emplace_back(n, "file");

    struct Case {
        std::string dir;
        Names expected;
    };
    const std::vector<Case> cases = {
        {"order", {{"Zeta", "dir"}, {"A", "file"}, {"a.md", "file"}, {"b.txt", "file"}}},
        {"links",
         {{"dirlink", "dir"}, {"sub", "dir"}, {"dangling", "symlink"}, {"loop", "symlink"}, {"filelink", "file"},
          {"z.txt", "file"}}},
        {"unicode",
         {{"adir", "dir"}, {"\xCE\xA9" "dir", "dir"}, {"eclair", "file"}, {"i\xCC\x87" "a", "file"},
          {"\xC4\xB0" "b", "file"}, {"zeta", "file"}, {"\xC3\x89" "clair", "file"}, {"\xCF\x89" "a", "file"},
          {"\xCE\xA9mega", "file"}}},
        {"case", case_expected},
        {"hidden", {}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(names_of(ok("fs_read_dir", {{"path", tmp_ / c.dir}})), c.expected);
    }
}

// Large enough for the metadata to be read on several threads.
TEST_F(ListingTest, ReadDirLargeFolderIsCompleteAndOrdered) {
    const std::string dir = tmp_ / "large";
    make_dir(dir);
    Names expected;
    for (int i = 0; i < 200; ++i) {
        // Zero-padded numbers make creation order match sorted order.
        const std::string name = fmt::format("Dir{:05d}", i);
        make_dir(dir + "/" + name);
        expected.emplace_back(name, "dir");
    }
    for (int i = 0; i < 12000; ++i) {
        // The prefix alternates between FILE and file, but lower-cased all names read "file" plus
        // a number. They sort by number, which is the order they are created in.
        const std::string name = fmt::format("{}{:05d}", i % 2 ? "file" : "FILE", i);
        write_file(dir + "/" + name, std::string(i % 7, 'x'));
        expected.emplace_back(name, "file");
    }
    const SortedJson entries = ok("fs_read_dir", {{"path", dir}});
    EXPECT_EQ(names_of(entries), expected);
    // File i holds i % 7 bytes and sits at index i + 200, after the 200 folders. Entry 1197 is
    // file 997, with 997 % 7 = 3 bytes.
    for (std::size_t i = 200; i < entries.size(); i += 997) EXPECT_EQ(entries[i]["size"], (i - 200) % 7);
}

TEST_F(ListingTest, ReadDirSizesAndTimes) {
    struct Case {
        std::string dir, name;
        std::uint64_t size, mtime;
    };
    const std::vector<Case> cases = {
        {"times", "exact", 5, 1234567890987},  // nanoseconds cut to whole milliseconds
        {"times", "old", 1, 0},                 // before 1970
        {"links", "filelink", 5, 2000000000000},                         // the target's
        {"links", "dangling", std::string("missing-target").size(), 1000000000000},  // the link's own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool found = false;
        for (const auto& e : ok("fs_read_dir", {{"path", tmp_ / c.dir}})) {
            if (e["name"] != c.name) continue;
            found = true;
            EXPECT_EQ(e["size"], c.size);
            EXPECT_EQ(e["mtime"], c.mtime);
        }
        EXPECT_TRUE(found);
    }
}

// The raw line checks key order: name, kind, size, mtime, with "exact" before "old".
TEST_F(ListingTest, ReadDirRecordKeysInOrder) {
    const int id = host().send("fs_read_dir", {{"path", tmp_ / "times"}});
    EXPECT_EQ(host().reply_line(id), "{\"id\":" + std::to_string(id) +
                                         ",\"ok\":[{\"name\":\"exact\",\"kind\":\"file\",\"size\":5,\"mtime\":"
                                         "1234567890987},{\"name\":\"old\",\"kind\":\"file\",\"size\":1,\"mtime\":0}]}");
}

// Dangling links, loops and links to files are dropped; links to folders are kept.
TEST_F(ListingTest, ListSubdirsKeepsFoldersAndLinksToFolders) {
    struct Case {
        std::string dir;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"order", {"Zeta"}},
        {"links", {"dirlink", "sub"}},
        {"unicode", {"adir", "\xCE\xA9" "dir"}},
        {"case", {}},
        {"hidden", {}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(ok("list_subdirs", {{"path", tmp_ / c.dir}}).get<std::vector<std::string>>(), c.expected);
    }
}

TEST_F(ListingTest, ListingFailuresGiveTheSystemText) {
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {tmp_ / "outside.txt", os_text(ENOTDIR)},
        {tmp_ / "missing", os_text(ENOENT)},
        {tmp_ / "links/dangling", os_text(ENOENT)},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const char* cmd : {"fs_read_dir", "list_subdirs"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(cmd) + " " + c.path);
            EXPECT_EQ(err(cmd, {{"path", c.path}}), c.expected);
        }
    }
}

TEST_F(ListingTest, StatFollowsLinks) {
    struct Case {
        std::string path;
        std::string kind;
        // An empty size or time is not checked. For folders and /dev/null these values are not
        // asserted.
        std::optional<std::uint64_t> size, mtime;
    };
    const std::vector<Case> cases = {
        {tmp_ / "times/exact", "file", 5, 1234567890987},
        {tmp_ / "times/old", "file", 1, 0},
        {tmp_ / "order", "dir", {}, {}},
        {tmp_ / "links/filelink", "file", 5, 2000000000000},
        {tmp_ / "links/dirlink", "dir", {}, {}},
        {"/dev/null", "file", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const SortedJson st = ok("fs_stat", {{"path", c.path}});
        EXPECT_EQ(st["kind"], c.kind);
        if (c.size) {
            EXPECT_EQ(st["size"], *c.size);
        }
        if (c.mtime) {
            EXPECT_EQ(st["mtime"], *c.mtime);
        }
    }
}

TEST_F(ListingTest, StatFailuresGiveTheSystemText) {
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {tmp_ / "links/dangling", os_text(ENOENT)},
        {tmp_ / "links/loop", os_text(ELOOP)},
        {tmp_ / "outside.txt/x", os_text(ENOTDIR)},
        {"", os_text(ENOENT)},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(err("fs_stat", {{"path", c.path}}), c.expected);
    }
}

// fs_stat puts its keys in the order size, mtime, kind, unlike the fs_read_dir entries.
TEST_F(ListingTest, StatRecordKeysInOrder) {
    const int id = host().send("fs_stat", {{"path", tmp_ / "times/exact"}});
    EXPECT_EQ(host().reply_line(id),
              "{\"id\":" + std::to_string(id) + ",\"ok\":{\"size\":5,\"mtime\":1234567890987,\"kind\":\"file\"}}");
}

TEST_F(ListingTest, RelativePathsResolveAgainstTheWorkingFolder) {
    testing::HostOptions options;
    // Relative paths resolve against the host's working folder, not the test's.
    options.cwd = tmp_.path();
    testing::HostClient in_tmp(options);
    const SortedJson r = in_tmp.call("list_subdirs", {{"path", "order"}});
    EXPECT_EQ(r["ok"], SortedJson::array({"Zeta"})) << r.dump();
}

}  // namespace
}  // namespace kelto::fs_test
