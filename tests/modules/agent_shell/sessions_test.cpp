// Shell sessions through the test host under every shell, with a quiet home
// folder and with start-up and exit files that print to standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "modules/agent_shell/sessions.h"
#include "shell_support.h"

namespace kelto::testing {
namespace {
namespace fs = std::filesystem;

class Session : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
protected:
    void SetUp() override {
        if (noisy()) write_noisy_rc_files(home.path(), shell());
    }
    const std::string& shell() const { return std::get<0>(GetParam()); }
    bool noisy() const { return std::get<1>(GetParam()); }
    // What the start-up files print before a command's own output.
    std::string pre() const { return noisy() ? kRcNoise : ""; }
    std::string post() const { return noisy() ? logout_noise(shell()) : ""; }
    // The same for a command that prints nothing: the line feeds before the marker go.
    std::string pre_alone() const { return noisy() ? "rc-noise" : ""; }

    int open(const std::optional<std::string>& cwd = std::nullopt) {
        SortedJson args = SortedJson::object();
        if (cwd) args["cwd"] = *cwd;
        auto reply = host.call("shell_session_open", args);
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
        return reply.value("ok", 0);
    }
    SortedJson run(int id, const std::string& command, const std::optional<std::string>& cwd = std::nullopt,
                   std::optional<int> timeout = std::nullopt) {
        SortedJson args = {{"id", id}, {"command", command}};
        if (cwd) args["cwd"] = *cwd;
        if (timeout) args["timeoutSecs"] = *timeout;
        return host.call("shell_session_run", args);
    }

    TempDir home;
    TempDir work;
    HostClient host{shell_run_host(home.path(), shell())};
};

TEST_P(Session, KeepsTheDirectoryFromRunToRun) {
    fs::create_directories(work / "a/b c");
    int id = open(work.path());

    // The first run may move the session; later ones may not.
    auto first = run(id, "pwd", work / "a");
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["stdout"], pre() + work / "a");
    EXPECT_EQ(first["ok"]["cwd_after"], work / "a");

    auto moved = run(id, "cd 'b c'", work.path());
    EXPECT_EQ(moved["ok"]["cwd_after"], work / "a/b c");
    EXPECT_EQ(moved["ok"]["stdout"], pre_alone());
    auto where = run(id, "pwd; printf 'no-eol'");
    EXPECT_EQ(where["ok"]["stdout"], pre() + work / "a/b c" + "\nno-eol");
    EXPECT_EQ(run(id, "printf 'x\\n\\n\\n'")["ok"]["stdout"], pre() + "x");

    // A command that ends the shell itself: no marker, nothing moves.
    auto exited = run(id, "cd /; exit 5");
    EXPECT_EQ(exited["ok"]["exit_code"], 5);
    EXPECT_EQ(exited["ok"]["stdout"], pre() + post());
    EXPECT_EQ(exited["ok"]["cwd_after"], work / "a/b c");

    // Only the last marker counts.
    auto forged = run(id, "echo __KELTO_CWD__/; echo after");
    EXPECT_EQ(forged["ok"]["stdout"], pre() + "__KELTO_CWD__/\nafter");
    EXPECT_EQ(forged["ok"]["cwd_after"], work / "a/b c");
    auto status = run(id, "false");
    EXPECT_EQ(status["ok"]["exit_code"], 1);
    EXPECT_EQ(status["ok"]["stdout"], pre_alone());
}

TEST_P(Session, ATimedOutFirstRunEndsFreshnessAndKeepsTheDirectory) {
    fs::create_directories(work / "other");
    int id = open(work.path());
    auto timed_out = run(id, "cd /; sleep 10", std::nullopt, 1);
    EXPECT_EQ(timed_out["ok"]["timed_out"], true);
    EXPECT_EQ(timed_out["ok"]["exit_code"], nullptr);
    EXPECT_EQ(timed_out["ok"]["cwd_after"], work.path());
    EXPECT_EQ(run(id, "pwd", work / "other")["ok"]["cwd_after"], work.path());
}

TEST_P(Session, ADeletedDirectoryFailsEveryRunUntilTheSessionCloses) {
    fs::create_directories(work / "gone");
    int id = open(work / "gone");
    fs::remove(work / "gone");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run(id, "pwd")["err"], "No such file or directory (os error 2)");
    // The failed runs left the session fresh, so a directory still moves it.
    EXPECT_EQ(run(id, "pwd", work.path())["ok"]["cwd_after"], work.path());
    EXPECT_EQ(host.call("shell_session_close", {{"id", id}})["ok"], nullptr);
    EXPECT_EQ(run(id, "pwd")["err"], "no shell session");
}

INSTANTIATE_TEST_SUITE_P(Under, Session, ::testing::Combine(::testing::ValuesIn(kShells), ::testing::Bool()),
                         [](const auto& info) {
                             return shell_label(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_noisy" : "_quiet");
                         });

TEST(SessionTable, OpenRunAndCloseAnswerAsTheTableSays) {
    TempDir home, work;
    write_file(work / "file", "");
    HostClient host(shell_run_host(home.path(), "/bin/sh"));
    EXPECT_EQ(host.call("shell_session_open", {{"cwd", work / "file"}})["err"], "cwd is not a directory: " + work / "file");
    // No id was used up by the failure; an absent or empty cwd is the home folder.
    EXPECT_EQ(host.call("shell_session_open")["ok"], 1);
    EXPECT_EQ(host.call("shell_session_open", {{"cwd", ""}})["ok"], 2);
    int run = host.send("shell_session_run", {{"id", 2}, {"command", "pwd"}});
    EXPECT_EQ(host.reply_line(run), "{\"id\":" + std::to_string(run) + ",\"ok\":{\"stdout\":\"" + home.path() +
                        "\",\"stderr\":\"\",\"exit_code\":0,\"timed_out\":false,\"truncated\":false,\"cwd_after\":\"" +
                        home.path() + "\"}}");
    EXPECT_EQ(host.call("shell_session_run", {{"id", 1}, {"command", " \n "}})["err"], "empty command");
    EXPECT_EQ(host.call("shell_session_run", {{"id", 9}, {"command", "pwd"}})["err"], "no shell session");
    EXPECT_EQ(host.call("shell_session_close", {{"id", 9}})["ok"], nullptr);
}

TEST(SessionScript, FishCommandsThatDoNotParseFail) {
    TempDir home, work;
    HostClient host(shell_run_host(home.path(), "fish"));
    int id = host.call("shell_session_open", {{"cwd", work.path()}})["ok"];
    // `$$` is not fish; under the sh form of the script fish would run
    // nothing and exit 0.
    auto reply = host.call("shell_session_run", {{"id", id}, {"command", "echo $$"}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_NE(reply["ok"]["exit_code"], 0);
    // Quotes and backslashes reach fish unchanged.
    reply = host.call("shell_session_run", {{"id", id}, {"command", "echo 'it\\'s' \"a\\\\b\"; cd /"}});
    EXPECT_EQ(reply["ok"]["stdout"], "it's a\\b");
    EXPECT_EQ(reply["ok"]["cwd_after"], "/");
}

TEST(SessionScript, TheMarkerLineIsFoundAtItsLastOccurrence) {
    using agent_shell::split_at_marker;
    struct Case {
        std::string out;
        std::optional<std::string> stdout_text;
        std::string dir;
    } cases[] = {
        {"no marker here\n", std::nullopt, ""},
        {"a\n\n__KELTO_CWD__/tmp\n", "a", "/tmp"},
        {"a\r\n\n__KELTO_CWD__ /x y \r\nlogout\n", "a\r", "/x y"},
        {"__KELTO_CWD__/fake\nb\n__KELTO_CWD__/real", "__KELTO_CWD__/fake\nb", "/real"},
        {"__KELTO_CWD__\n", "", ""},
    };
    for (const auto& c : cases) {
        auto split = split_at_marker(c.out);
        SCOPED_TRACE(c.out);
        ASSERT_EQ(split.has_value(), c.stdout_text.has_value());
        if (!split) continue;
        EXPECT_EQ(split->stdout_text, *c.stdout_text);
        EXPECT_EQ(split->dir, c.dir);
    }
}

}  // namespace
}  // namespace kelto::testing
