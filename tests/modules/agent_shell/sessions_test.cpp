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

TEST_P(Session, TheFolderIsExactAtTheEdgesOfTheMarkerLine) {
    bool fish = shell_label(shell()) == "fish";
    for (const char* dir : {"proj ", "a\nb", "sub"}) fs::create_directories(work / dir);
    int id = open(work.path());

    // Names that end in a blank or hold a line feed survive whole.
    auto blank = run(id, "cd 'proj '");
    EXPECT_EQ(blank["ok"]["cwd_after"], work / "proj ");
    run(id, "echo x > f");
    EXPECT_TRUE(fs::exists(work / "proj /f"));
    EXPECT_EQ(run(id, "cd '../a\nb'")["ok"]["cwd_after"], work / "a\nb");
    EXPECT_EQ(run(id, "pwd")["ok"]["stdout"], pre() + work / "a\nb");

    // A line like the marker's, printed after it, moves nothing.
    auto forged = run(id, "cd ../sub; sh -c 'sleep 2; echo; echo __KELTO_CWD__/etc' &", std::nullopt, 10);
    EXPECT_EQ(forged["ok"]["cwd_after"], work / "sub");
    // (Before the marker, on a machine slow enough, the line is the command's output.)
    std::string forged_out = forged["ok"]["stdout"];
    EXPECT_TRUE(forged_out == pre_alone() || forged_out == pre() + "\n__KELTO_CWD__/etc") << forged_out;

    // Output past the cap: the cd still counts; the kept output is the
    // command's own, also when the cap falls inside the marker line.
    auto over = run(id, "head -c 300000 /dev/zero | tr '\\0' o; cd ..");
    EXPECT_TRUE(over["ok"]["stdout"] == (pre() + std::string(300000, 'o')).substr(0, agent_shell::kKeptPerStream));
    EXPECT_EQ(over["ok"]["truncated"], true);
    EXPECT_EQ(over["ok"]["cwd_after"], work.path());
    std::size_t just_under = agent_shell::kKeptPerStream - pre().size() - 5;
    auto edge = run(id, "head -c " + std::to_string(just_under) + " /dev/zero | tr '\\0' o; cd sub");
    EXPECT_TRUE(edge["ok"]["stdout"] == pre() + std::string(just_under, 'o'));
    EXPECT_EQ(edge["ok"]["cwd_after"], work / "sub");

    // A command cannot swallow the lines that follow it.
    // (fish does not parse it, and so runs none of it.)
    auto backslash = run(id, "cd ..; echo hi \\");
    EXPECT_EQ(backslash["ok"]["cwd_after"], fish ? work / "sub" : work.path());
    std::string out = backslash["ok"]["stdout"];
    EXPECT_EQ(out.find("kelto"), std::string::npos) << out;
    if (fish) {
        EXPECT_NE(backslash["ok"]["exit_code"], 0);
    } else {
        EXPECT_EQ(out.rfind(pre() + "hi", 0), 0u) << out;
        EXPECT_EQ(backslash["ok"]["exit_code"], 0);
        auto heredoc = run(id, "cd sub; cat <<EOF\nhi");
        EXPECT_EQ(heredoc["ok"]["stdout"], pre() + "hi");
        EXPECT_EQ(heredoc["ok"]["exit_code"], 0);
        EXPECT_EQ(heredoc["ok"]["cwd_after"], work / "sub");
    }
}

TEST_P(Session, OutputStillComingWhenTheReadersStopIsTruncated) {
    int id = open(work.path());
    auto writing = run(id, "sh -c 'while :; do echo x; sleep 0.1; done' & echo started", std::nullopt, 3);
    ASSERT_TRUE(writing.contains("ok")) << writing.dump();
    EXPECT_EQ(writing["ok"]["truncated"], true);
    EXPECT_EQ(writing["ok"]["exit_code"], 0);
    EXPECT_NE(writing["ok"]["stdout"].get<std::string>().find("started"), std::string::npos);
    EXPECT_EQ(writing["ok"]["cwd_after"], work.path());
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
    // The text names the folder, so the caller knows to open a new session.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run(id, "pwd")["err"], "the session's folder no longer exists: " + work / "gone");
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
    using agent_shell::output_before_marker;
    const std::string m = "__KELTO_CWD__0f1e2d3c";
    struct Case {
        std::string out;
        bool ended;  // the script wrote its directory
        std::optional<std::string> stdout_text;
    } cases[] = {
        {"no marker here\n", false, std::nullopt},
        {"no marker here\n\n", true, "no marker here"},
        {"a\n\n" + m + "\n", true, "a"},
        // What follows the marker (a logout file's output) goes; carriage returns stay.
        {"a\r\n\n" + m + "\nlogout\n", true, "a\r"},
        {"x" + m + "\nb\n" + m, true, "x" + m + "\nb"},
        {m + "\n", false, ""},
        // The cap fell inside the marker line.
        {"out\n\n__KELTO_CW", true, "out"},
        {"out\n\n__KELTO_CW", false, std::nullopt},
        {"out_", true, "out_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(output_before_marker(c.out, m, c.ended), c.stdout_text);
    }
}

}  // namespace
}  // namespace kelto::testing
