// keltocloud_workspaces through the test host: the root and its fallback,
// which folders count, their kinds and workspace files, and the order.
#include "support/fs_fixture.h"

namespace kelto::cloud_test {
namespace {

using fs_test::make_dir;
using fs_test::make_link;
using fs_test::set_mtime;
using fs_test::write_file;

// Each call starts a new host with HOME inside the temporary folder, so the fallback under drive()
// is looked up there and never in the real home.
class WorkspacesTest : public ::testing::Test {
protected:
    // An empty optional leaves KELTO_KELTOCLOUD_ROOT unset, as the "(unset)" trace label below
    // shows. The whole reply object is returned, so callers pick "ok" or "err".
    SortedJson call(std::optional<std::string> root) {
        testing::HostOptions options;
        options.env["HOME"] = home();
        options.env["KELTO_KELTOCLOUD_ROOT"] = root;
        testing::HostClient host(options);
        return host.call("keltocloud_workspaces");
    }
    std::string home() const { return tmp_ / "home"; }
    // The fallback root. RootAndFallback shows it is used when the configured root is not a usable
    // folder.
    std::string drive() const { return home() + "/Library/Mobile Documents/com~apple~CloudDocs"; }

    testing::TempDir tmp_;
};

// Every kind of bad root fails while no drive folder exists. Once the drive folder is there, a
// root that names a file falls back to it. A link to a folder is taken as the root itself.
TEST_F(WorkspacesTest, RootAndFallback) {
    make_dir(home());
    write_file(tmp_ / "file", "");
    // The four roots are unset, a regular file, a missing path and an empty string. All fail
    // because home has no drive folder yet.
    for (const auto& root : std::vector<std::optional<std::string>>{{}, tmp_ / "file", tmp_ / "nothing", ""}) {
        EXPECT_EQ(call(root)["err"], "KeltoCloud root not found") << root.value_or("(unset)");
    }
    // create_directories builds the whole drive path at once. ASSERT keeps the next check from
    // running without the fallback in place.
    ASSERT_TRUE(std::filesystem::create_directories(drive() + "/from-drive"));
    // The root names a file, so the listing comes from the drive, whose only folder is
    // "from-drive".
    EXPECT_EQ(call(tmp_ / "file")["ok"][0]["path"], drive() + "/from-drive");
    make_dir(tmp_ / "own");
    make_dir(tmp_ / "own/mine");
    // make_link takes the target first, so own-link points at own.
    make_link(tmp_ / "own", tmp_ / "own-link");
    // A root reached through a link is listed like the folder it points to.
    EXPECT_EQ(call(tmp_ / "own-link")["ok"][0]["name"], "mine");
}

// Each case folder gets marker files and states its expected kind, project flag, workspace file
// and modification time. Newest first, the times give tools (900), web (500), then notes and empty
// tied at 400, then repo (100).
TEST_F(WorkspacesTest, KindsFilesAndOrder) {
    const std::string root = tmp_ / "root";
    make_dir(root);
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::string kind;
        bool project;
        std::optional<std::string> code_workspace;
        time_t mtime;
    };
    const std::vector<Case> cases = {
        {"web", {"README.md", "package.json", "app.code-workspace"}, "node", true, "app.code-workspace", 500},
        {"notes", {"README.md"}, "docs", false, {}, 400},
        {"empty", {}, "folder", false, {}, 400},  // same time: listing order decides
        {"tools", {"Makefile", "Cargo.toml", ".code-workspace"}, "rust", true, ".code-workspace", 900},
        {"repo", {".git/"}, "git", true, {}, 100},
    };
    for (const auto& c : cases) {
        make_dir(root + "/" + c.name);
        for (const auto& f : c.files) {
            // A trailing slash marks a marker that must be a folder, such as ".git/".
            if (f.ends_with('/')) make_dir(root + "/" + c.name + "/" + f);
            else write_file(root + "/" + c.name + "/" + f, "");
        }
    }
    // Because the link dangles, notes must still come out as "docs".
    make_link("/nowhere", root + "/notes/go.mod");  // a dangling marker is no marker
    // The hidden folder, the plain file and the link to web are all left out. The size check
    // proves this by expecting exactly the five case folders.
    make_dir(root + "/.hidden");
    write_file(root + "/plain-file", "");
    make_link(root + "/web", root + "/linked");
    // Times are set last because creating the marker files would change each folder's time again.
    // The extra 250'000'000 ns shows up as 250 ms: web is 500 s, so modifiedMs is 500250.
    for (const auto& c : cases) set_mtime(root + "/" + c.name, c.mtime, 250'000'000);

    const SortedJson got = call(root)["ok"];
    ASSERT_EQ(got.size(), cases.size()) << got.dump();
    std::vector<std::string> order;
    for (const auto& w : got) order.push_back(w["name"]);
    // Folders with equal times keep the order the directory listing gives, so the expected order
    // is read from that listing rather than fixed.
    const auto listed = fs_test::listing_order(root);
    const bool notes_first = std::find(listed.begin(), listed.end(), "notes") <
                             std::find(listed.begin(), listed.end(), "empty");
    EXPECT_EQ(order, (std::vector<std::string>{"tools", "web", notes_first ? "notes" : "empty",
                                               notes_first ? "empty" : "notes", "repo"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = std::find_if(got.begin(), got.end(), [&](const SortedJson& w) { return w["name"] == c.name; });
        ASSERT_NE(it, got.end());
        // The expected workspace is the full path of the workspace file, or JSON null when the
        // folder has none.
        const SortedJson want_cw = c.code_workspace ? SortedJson(root + "/" + c.name + "/" + *c.code_workspace) : SortedJson();
        EXPECT_EQ((*it)["kind"], c.kind);
        EXPECT_EQ((*it)["isProject"], c.project);
        EXPECT_EQ((*it)["codeWorkspace"], want_cw);
        EXPECT_EQ((*it)["path"], root + "/" + c.name);
        EXPECT_EQ((*it)["modifiedMs"], c.mtime * 1000 + 250);
    }
    // Members in their order.
    testing::HostOptions options;
    // HOME is not set here because the root is given directly and no fallback is needed.
    options.env["KELTO_KELTOCLOUD_ROOT"] = root;
    testing::HostClient host(options);
    // The parsed reply cannot show member order, so the raw reply line is searched. Members must
    // come as name, path, isProject, kind, codeWorkspace.
    const std::string line = host.reply_line(host.send("keltocloud_workspaces"));
    EXPECT_NE(line.find(R"({"name":"tools","path":")" + root + R"(/tools","isProject":true,"kind":"rust","codeWorkspace":")"),
              std::string::npos)
        << line;
}

// 300 folders get distinct times from 1000 s to 1299 s. Only 256 come back, newest first.
TEST_F(WorkspacesTest, AtMost256) {
    const std::string root = tmp_ / "root";
    make_dir(root);
    for (int i = 0; i < 300; ++i) {
        make_dir(root + "/w" + std::to_string(i));
        set_mtime(root + "/w" + std::to_string(i), 1000 + i, 0);
    }
    const SortedJson got = call(root)["ok"];
    ASSERT_EQ(got.size(), 256u);
    // GE rather than GT, because equal times are allowed next to each other.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1]["modifiedMs"], got[i]["modifiedMs"]);
}

}  // namespace
}  // namespace kelto::cloud_test
