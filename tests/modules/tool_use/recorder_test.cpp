// The tool-use recorder through the test host: the filter, the checks in
// their order, the record line, list/read/purge, and planted links.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/fs_fixture.h"
#include "support/memory_watch.h"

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

// What stands where a session file goes, when it is no regular file, is
// refused at once: a FIFO would hold the main thread until a reader came.
TEST_F(RecorderTest, ASessionFileThatIsNoRegularFileIsRefusedAtOnce) {
    record("s", "run_in_terminal");
    const std::string fifo = hooks() + "/pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const SortedJson args = {{"workspaceRoot", root()}, {"sessionId", "pipe"}, {"toolName", "run_in_terminal"}};
    const std::string refused = "refusing a session file that is not a regular file: " + fifo;
    testing::HostClient fresh;  // a call that blocks must not hold the suite's host
    EXPECT_EQ(fresh.call("tool_use_record", args, std::chrono::seconds(20))["err"], refused);
    {
        // With a reader at the other end the open succeeds: still refused,
        // and nothing reaches the reader.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(fresh.call("tool_use_record", args, std::chrono::seconds(20))["err"], refused);
        char byte;
        EXPECT_EQ(::read(reader, &byte, 1), 0);
        ::close(reader);
    }
    EXPECT_EQ(fresh.call("tool_use_read_session", session_args("pipe"), std::chrono::seconds(20))["ok"], "");
    EXPECT_EQ(fresh.call("tool_use_list_sessions", {{"workspaceRoot", root()}})["ok"]["sessions"],
              (SortedJson{"pipe", "s"}));
}

// A session file is read only up to the 10 MiB that fs_read_file reads; a
// sparse file of 64 MiB costs neither the time nor the memory to read it.
TEST_F(RecorderTest, ReadingASessionIsBounded) {
    record("s", "run_in_terminal");
    const std::string at_limit(10 * 1024 * 1024, 'a');
    write_file(hooks() + "/full.json", at_limit);
    EXPECT_EQ(ok("tool_use_read_session", session_args("full")), at_limit);

    for (const off_t size : {off_t(10 * 1024 * 1024 + 1), off_t(64) * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const std::string path = hooks() + "/sparse.json";
        write_file(path, "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
        testing::HostClient fresh;
        const auto watched = testing::reply_watching_memory(
            fresh, fresh.send("tool_use_read_session", session_args("sparse")), 1024 * 1024);
        ASSERT_TRUE(watched.reply) << "no reply; peak " << watched.peak_kb << " kB";
        EXPECT_EQ((*watched.reply)["err"], fmt::format("session file is too large to read: {} bytes (limit 10485760 "
                                                       "bytes): {}",
                                                       size, path));
        EXPECT_LT(watched.peak_kb, testing::kHostPeakBoundKb);
        std::printf("read of a sparse %lld-byte session: host peak %ld kB\n", static_cast<long long>(size),
                    watched.peak_kb);
    }
}

// An append cut short by the file size limit (as by a full disk) is taken
// back, so the next record starts on a line of its own.
TEST_F(RecorderTest, AnAppendCutShortIsTakenBack) {
    record("s", "run_in_terminal");
    const std::string file = hooks() + "/s.json";
    const std::string before = *read_file(file);
    {
        // The host may write 100 bytes past the file's end, a record needs
        // more; SIGXFSZ ignored, the write fails with EFBIG instead.
        testing::HostOptions options;
        options.program = "/usr/bin/prlimit";
        options.extra_args = {"--fsize=" + std::to_string(before.size() + 100), KELTO_TEST_HOST};
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
        testing::HostClient limited(options);
        ::sigaction(SIGXFSZ, &old, nullptr);
        const SortedJson args = {{"workspaceRoot", root()},
                                 {"sessionId", "s"},
                                 {"toolName", "appmod-x"},
                                 {"payload", std::string(1000, 'p')}};
        EXPECT_EQ(limited.call("tool_use_record", args)["err"], fs_test::os_text(EFBIG));
        EXPECT_EQ(*read_file(file), before);
    }
    record("s", "run_in_terminal");
    const std::string text = *read_file(file);
    ASSERT_EQ(text.substr(0, before.size()), before);
    const std::string added = text.substr(before.size());
    ASSERT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_EQ(SortedJson::parse(added)["tool_name"], "run_in_terminal");
}

// Folders the user may search but not read, as `>>` can write through
// them: all four commands work, run as a user who is not root.
TEST_F(RecorderTest, FoldersTheUserMaySearchButNotReadAreNoObstacle) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another owner";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // The run's temporary folder must let nobody through.
    const pid_t probe = ::fork();
    if (probe == 0) {
        const bool through = ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                             ::setresuid(kNobody, kNobody, kNobody) == 0 && ::access(tmp_.path().c_str(), X_OK) == 0;
        _exit(through ? 0 : 1);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "nobody cannot reach " << tmp_.path();

    auto dir = [&](const std::string& path, mode_t mode, bool nobodys) {
        make_dir(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (nobodys) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
    };
    // The root search-only, .github the user's; or the root the user's and
    // .github search-only with the user's java-upgrade below it.
    dir(tmp_ / "a", 0711, false);
    dir(tmp_ / "a/.github", 0755, true);
    dir(tmp_ / "b", 0755, true);
    dir(tmp_ / "b/.github", 0711, false);
    dir(tmp_ / "b/.github/java-upgrade", 0755, true);

    testing::HostOptions options;
    options.program = "/usr/bin/setpriv";
    options.extra_args = {"--reuid=65534", "--regid=65534", "--clear-groups", KELTO_TEST_HOST};
    testing::HostClient as_nobody(options);
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const std::string ws = tmp_ / name;
        const std::string hooks_dir = ws + "/.github/java-upgrade/hooks";
        const SortedJson session = {{"workspaceRoot", ws}, {"sessionId", "s1"}};
        SortedJson rec = session;
        rec["toolName"] = "run_in_terminal";
        EXPECT_EQ(as_nobody.call("tool_use_record", rec)["ok"]["path"], hooks_dir + "/s1.json");
        EXPECT_EQ(as_nobody.call("tool_use_list_sessions", {{"workspaceRoot", ws}})["ok"]["sessions"],
                  SortedJson{"s1"});
        EXPECT_EQ(as_nobody.call("tool_use_read_session", session)["ok"], *read_file(hooks_dir + "/s1.json"));
        EXPECT_EQ(as_nobody.call("tool_use_purge_session", session)["ok"], true);
        EXPECT_FALSE(exists(hooks_dir + "/s1.json"));
    }
}

}  // namespace
}  // namespace kelto::tool_use_test
