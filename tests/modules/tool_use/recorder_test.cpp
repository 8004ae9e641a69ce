// The tool-use recorder through the test host: the filter, the checks in
// their order, the record line, list/read/purge, and planted links.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support/fs_fixture.h"

namespace kelto::tool_use_test {
namespace {

using fs_test::exists;
using fs_test::make_dir;
using fs_test::make_link;
using fs_test::read_file;
using fs_test::write_file;

class RecorderTest : public fs_test::HostTest {
protected:
    std::string root() const { return tmp_ / "ws"; }
    std::string hooks() const { return root() + "/.github/java-upgrade/hooks"; }
    SortedJson record(const std::string& id, const std::string& tool, std::optional<SortedJson> payload = {}) {
        SortedJson args = {{"workspaceRoot", root()}, {"sessionId", id}, {"toolName", tool}};
        if (payload) args["payload"] = *payload;
        return ok("tool_use_record", args);
    }
    SortedJson session_args(const std::string& id) const { return {{"workspaceRoot", root()}, {"sessionId", id}}; }
};

TEST_F(RecorderTest, FilterComesBeforeEveryCheck) {
    const SortedJson filtered = {{"recorded", false}, {"reason", "filtered"}, {"path", nullptr}};
    for (const char* tool : {"Run_in_terminal", "appmod", "x-appmod-y", "", "read_file"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(ok("tool_use_record", {{"workspaceRoot", "relative"}, {"sessionId", "bad id"}, {"toolName", tool}}),
                  filtered);
    }
    EXPECT_FALSE(exists(root()));
    for (const char* tool : {" run_in_terminal ", "appmod-", "appmod-upgrade"}) {
        SCOPED_TRACE(tool);
        const SortedJson r = record("s1", tool);
        EXPECT_EQ(r, (SortedJson{{"recorded", true}, {"reason", nullptr}, {"path", hooks() + "/s1.json"}}));
    }
}

TEST_F(RecorderTest, ArgumentErrors) {
    const std::string id128(128, 'a');
    struct Case {
        std::string root, id, error;
    };
    const std::vector<Case> cases = {
        {root(), "", "invalid session id: "},
        {root(), id128 + "b", "invalid session id: " + id128 + "b"},
        {root(), "a/b", "invalid session id: a/b"},
        {root(), "a b", "invalid session id: a b"},
        {root(), "caf\u00e9", "invalid session id: caf\u00e9"},
        {"  ", "ok", "workspace_root is required"},
        {" /abs", "ok", "workspace_root must be absolute"},
        {"relative", "ok", "workspace_root must be absolute"},
        {"relative", "bad/id", "invalid session id: bad/id"},  // the id's error first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " | " + c.id);
        const SortedJson args = {{"workspaceRoot", c.root}, {"sessionId", c.id}, {"toolName", "run_in_terminal"}};
        EXPECT_EQ(err("tool_use_record", args), c.error);
        EXPECT_EQ(err("tool_use_read_session", {{"workspaceRoot", c.root}, {"sessionId", c.id}}), c.error);
    }
    EXPECT_EQ(record(id128, "run_in_terminal")["recorded"], true);
    // A trailing blank stays part of the root.
    const std::string blank_root = root() + " ";
    EXPECT_EQ(ok("tool_use_list_sessions", {{"workspaceRoot", blank_root}})["hooks_dir"],
              blank_root + "/.github/java-upgrade/hooks");
}

TEST_F(RecorderTest, RecordLines) {
    record("abc-1", "run_in_terminal");
    record("abc-1", "appmod-x", SortedJson::parse(R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":null})"));
    record("abc-1", "run_in_terminal", SortedJson(nullptr));
    const std::string text = *read_file(hooks() + "/abc-1.json");
    EXPECT_EQ(ok("tool_use_read_session", session_args("abc-1")), text);

    const std::regex line(
        R"re(\{"recorded_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","tool_name":"([^"]+)","session_id":"abc-1","payload":(.*)\})re");
    std::vector<std::string> tools, payloads;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        const std::string l = text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        tools.push_back(m[1]);
        payloads.push_back(m[2]);
        start = end + 1;
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"run_in_terminal", "appmod-x", "run_in_terminal"}));
    EXPECT_EQ(payloads, (std::vector<std::string>{"null", R"({"a":null,"b":{"y":[{"c":2,"d":1}],"z":1}})", "null"}));

    // The time is now, in UTC.
    const std::string first = text.substr(0, text.find('\n'));
    const SortedJson parsed = SortedJson::parse(first);
    std::tm tm{};
    ASSERT_NE(strptime(parsed["recorded_at"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tm)) - static_cast<long long>(std::time(nullptr))), 60);
}

TEST_F(RecorderTest, ListReadPurge) {
    EXPECT_EQ(ok("tool_use_list_sessions", {{"workspaceRoot", root()}}),
              (SortedJson{{"hooks_dir", hooks()}, {"sessions", SortedJson::array()}}));
    EXPECT_EQ(ok("tool_use_read_session", session_args("none")), "");
    EXPECT_EQ(ok("tool_use_purge_session", session_args("none")), false);

    record("b", "run_in_terminal");
    for (const char* name : {"a.json", "x.txt", "with blank.json", ".json", "a.b.json", "noext"}) {
        write_file(hooks() + "/" + name, "");
    }
    make_dir(hooks() + "/dir.json");
    EXPECT_EQ(ok("tool_use_list_sessions", {{"workspaceRoot", root()}})["sessions"],
              (SortedJson{"a", "a.b", "b", "dir"}));

    EXPECT_EQ(ok("tool_use_purge_session", session_args("b")), true);
    EXPECT_EQ(ok("tool_use_purge_session", session_args("b")), false);
    EXPECT_EQ(ok("tool_use_read_session", session_args("b")), "");
    EXPECT_EQ(ok("tool_use_read_session", session_args("dir")), "");
    EXPECT_EQ(err("tool_use_purge_session", session_args("dir")), fs_test::os_text(EISDIR));

    write_file(hooks() + "/bad.json", "\xff\n");
    EXPECT_EQ(err("tool_use_read_session", session_args("bad")), "stream did not contain valid UTF-8");
}

// A cloned repository is not trusted: links planted in it must not let a
// record write, or a read return, a file outside the workspace.
TEST_F(RecorderTest, PlantedLinksAreRefused) {
    const std::string outside = tmp_ / "outside";
    make_dir(outside);
    write_file(outside + "/secret.json", "private key\n");
    write_file(outside + "/bashrc", "# rc\n");
    make_dir(root());
    make_dir(root() + "/.github");

    // A linked component of the hooks folder.
    make_link(outside, root() + "/.github/java-upgrade");
    const std::string refused = "refusing a symbolic link in the hooks directory: " + root() + "/.github/java-upgrade";
    EXPECT_EQ(err("tool_use_record", {{"workspaceRoot", root()}, {"sessionId", "secret"}, {"toolName", "appmod-a"}}),
              refused);
    EXPECT_EQ(err("tool_use_read_session", session_args("secret")), refused);
    EXPECT_EQ(err("tool_use_list_sessions", {{"workspaceRoot", root()}}), refused);
    EXPECT_EQ(err("tool_use_purge_session", session_args("secret")), refused);
    EXPECT_EQ(*read_file(outside + "/secret.json"), "private key\n");

    // A linked session file in a real hooks folder.
    ASSERT_EQ(::unlink((root() + "/.github/java-upgrade").c_str()), 0);
    record("ok", "run_in_terminal");
    make_link(outside + "/bashrc", hooks() + "/rc.json");
    const std::string file_refused = "refusing a symbolic link as session file: " + hooks() + "/rc.json";
    EXPECT_EQ(err("tool_use_record", {{"workspaceRoot", root()}, {"sessionId", "rc"}, {"toolName", "appmod-a"}}),
              file_refused);
    EXPECT_EQ(err("tool_use_read_session", session_args("rc")), file_refused);
    EXPECT_EQ(*read_file(outside + "/bashrc"), "# rc\n");
    // Purging removes the link, never its target.
    EXPECT_EQ(ok("tool_use_purge_session", session_args("rc")), true);
    EXPECT_FALSE(exists(hooks() + "/rc.json"));
    EXPECT_TRUE(exists(outside + "/bashrc"));

    // The workspace root itself may be reached through a link.
    make_link(root(), tmp_ / "ws-link");
    EXPECT_EQ(ok("tool_use_list_sessions", {{"workspaceRoot", tmp_ / "ws-link"}})["sessions"], SortedJson{"ok"});
}

// Two processes append to one session file at once: every line arrives
// whole.
TEST_F(RecorderTest, TwoProcessesAppendWholeLines) {
    constexpr int kLines = 1000;
    const std::string filler(6000, 'x');  // longer than a pipe's atomic write
    auto run = [&](const std::string& who) {
        testing::HostClient host;
        std::vector<int> ids;
        for (int i = 0; i < kLines; ++i) {
            ids.push_back(host.send("tool_use_record", {{"workspaceRoot", root()},
                                                        {"sessionId", "shared"},
                                                        {"toolName", "run_in_terminal"},
                                                        {"payload", {{"who", who}, {"i", i}, {"fill", filler}}}}));
        }
        for (int id : ids) EXPECT_TRUE(host.reply(id).contains("ok"));
    };
    std::thread a(run, "a"), b(run, "b");
    a.join();
    b.join();

    const std::string text = *read_file(hooks() + "/shared.json");
    std::map<std::string, int> next = {{"a", 0}, {"b", 0}};
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const SortedJson rec = SortedJson::parse(text.substr(start, end - start));  // throws on a torn line
        const auto& p = rec["payload"];
        EXPECT_EQ(p["i"].get<int>(), next[p["who"].get<std::string>()]++);
        EXPECT_EQ(p["fill"], filler);
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 2u * kLines);
}

}  // namespace
}  // namespace kelto::tool_use_test
