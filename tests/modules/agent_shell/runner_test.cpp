// shell_run_command through the test host under sh (dash), bash, zsh and
// fish: exit codes, signals, time-outs that end the whole command, capped
// output and pipes held by processes left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell_support.h"

namespace kelto::testing {
namespace {

class Run : public ::testing::TestWithParam<std::string> {
protected:
    TempDir home;
    TempDir data;
    HostClient host{shell_run_host(home.path(), GetParam())};
};

std::string flood_script(const std::string& dir) {
    // 1 MiB on each stream, in turns of 64 KiB: more than a pipe holds.
    std::string path = dir + "/flood.sh";
    write_file(path,
               "chunk=$(head -c 65536 /dev/zero | tr '\\0' o)\n"
               "i=0; while [ $i -lt 16 ]; do printf %s \"$chunk\"; printf %s \"$chunk\" >&2; i=$((i+1)); done\n");
    return path;
}

TEST_P(Run, ExitsSignalsTimeOutsAndOutputUnderEveryShell) {
    // 262143 'a', then a two-byte character cut in half by the cap, then
    // more: 300000 bytes in all.
    std::string big(262143, 'a');
    big += "\xc3\xa9";
    big += std::string(300000 - big.size(), 'b');
    write_file(data / "big", big);
    write_file(data / "invalid", "ok \xff\xfe end");

    struct Case {
        std::string name;
        SortedJson args;
        SortedJson expected;  // the whole ShellRunResult
    };
    // The sleeps below would hold a run for 30 s; every run answers well
    // before that, with room for a loaded machine's slow shell starts.
    constexpr auto kAnswersWithin = 20s;
    auto result = [](std::string out, SortedJson code, bool timed_out, bool truncated = false,
                     std::string err = "") {
        return SortedJson{{"stdout", out}, {"stderr", err}, {"exit_code", code}, {"timed_out", timed_out},
                          {"truncated", truncated}};
    };
    std::vector<Case> cases = {
        {"exit 3", {{"command", "echo out; echo err >&2; exit 3"}}, result("out\n", 3, false, false, "err\n")},
        {"self-signal", {{"command", "kill -TERM " + pid_expr(GetParam())}}, result("", nullptr, false)},
        // The shell forks `sleep`; the time-out ends both.
        {"time-out", {{"command", "echo a; sleep 30"}, {"timeoutSecs", 1}}, result("a\n", nullptr, true)},
        // `sleep` keeps the pipes open after the shell has exited: the
        // readers stop before the output ended.
        {"left behind", {{"command", "sleep 30 & echo x"}, {"timeoutSecs", 1}}, result("x\n", 0, false, true)},
        // ... and here a process that left the group keeps them open past the time-out.
        {"escaped", {{"command", "setsid sleep 30 & echo y; sleep 30"}, {"timeoutSecs", 1}},
         result("y\n", nullptr, true, true)},
        {"capped", {{"command", "cat " + data / "big"}},
         result(std::string(262143, 'a') + "\xef\xbf\xbd", 0, false, true)},
        {"invalid utf-8", {{"command", "cat " + data / "invalid"}}, result("ok \xef\xbf\xbd\xef\xbf\xbd end", 0, false)},
        {"pipeline", {{"command", "yes | head -1"}, {"timeoutSecs", 5}}, result("y\n", 0, false)},
    };
    auto flood = flood_script(data.path());
    // Still writing when the readers stop, a second after the time-out
    // (which leaves a loaded machine's shell time to start).
    int writing_id = host.send("shell_run_command",
                               {{"command", "sh -c 'while :; do echo x; sleep 0.1; done' & echo started"},
                                {"timeoutSecs", 3}});
    auto start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    for (const auto& c : cases) ids.push_back(host.send("shell_run_command", c.args));
    int flood_id = host.send("shell_run_command", {{"command", "/bin/sh " + flood}});
    ids.push_back(flood_id);
    ids.push_back(writing_id);
    auto replies = collect(host, ids, start);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(replies.count(ids[i]));
        const auto& r = replies[ids[i]];
        ASSERT_TRUE(r.reply.contains("ok")) << r.reply.dump();
        EXPECT_EQ(r.reply["ok"], cases[i].expected);
        EXPECT_LT(r.elapsed, kAnswersWithin);
    }
    ASSERT_TRUE(replies.count(flood_id));
    const auto& flooded = replies[flood_id].reply["ok"];
    EXPECT_EQ(flooded["stdout"], std::string(262144, 'o'));
    EXPECT_EQ(flooded["stderr"], std::string(262144, 'o'));
    EXPECT_EQ(flooded["truncated"], true);
    EXPECT_EQ(flooded["exit_code"], 0);
    ASSERT_TRUE(replies.count(writing_id));
    const auto& writing = replies[writing_id].reply["ok"];
    std::string written = writing["stdout"];
    EXPECT_NE(written.find("started\n"), std::string::npos) << written;
    EXPECT_NE(written.find("x\nx\n"), std::string::npos) << written;
    EXPECT_EQ(writing["exit_code"], 0);
    EXPECT_EQ(writing["timed_out"], false);
    EXPECT_EQ(writing["truncated"], true);
}

INSTANTIATE_TEST_SUITE_P(Under, Run, ::testing::ValuesIn(kShells),
                         [](const auto& info) { return shell_label(info.param); });

TEST(RunArguments, CommandCwdAndTimeOutAreCheckedBeforeAnythingRuns) {
    TempDir home, work;
    write_file(work / "file", "");
    auto options = shell_run_host(home.path(), "/bin/sh");
    options.cwd = work.path();
    HostClient host(options);
    struct Case {
        SortedJson args;
        std::string field;  // of the result, or "err"
        SortedJson expected;
    } cases[] = {
        {{{"command", ""}}, "err", "empty command"},
        // Unicode white space (U+3000, U+2028) counts too.
        {{{"command", " \t\n\xe3\x80\x80\xe2\x80\xa8"}}, "err", "empty command"},
        {{{"command", "pwd"}, {"cwd", work / "file"}}, "err", "cwd is not a directory: " + work / "file"},
        {{{"command", "pwd"}, {"cwd", "missing"}}, "err", "cwd is not a directory: missing"},
        {{{"command", "\xe3\x80\x80  printf '<%s>' \"$(pwd)\"  \n"}, {"cwd", ""}}, "stdout", "<" + work.path() + ">"},
        {{{"command", "pwd"}, {"cwd", "/"}}, "stdout", "/\n"},
    };
    for (const auto& c : cases) {
        auto reply = host.call("shell_run_command", c.args);
        SCOPED_TRACE(c.args.dump());
        if (c.field == "err") {
            EXPECT_EQ(reply["err"], c.expected);
        } else {
            ASSERT_TRUE(reply.contains("ok")) << reply.dump();
            EXPECT_EQ(reply["ok"][c.field], c.expected);
        }
    }
}

TEST(RunArguments, ATimeOutOfZeroIsOneSecondAndTheKeysComeInOrder) {
    TempDir home;
    HostClient host(shell_run_host(home.path(), "/bin/sh"));
    auto start = std::chrono::steady_clock::now();
    int id = host.send("shell_run_command", {{"command", "sleep 30"}, {"timeoutSecs", 0}});
    std::string line = host.reply_line(id);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(line, "{\"id\":" + std::to_string(id) +
                        ",\"ok\":{\"stdout\":\"\",\"stderr\":\"\",\"exit_code\":null,\"timed_out\":true,\"truncated\":false}}");
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 20s);  // well before the sleep's end
}

TEST(RunArguments, AShellThatCannotStartIsTheCommandsErrorAndAWarning) {
    TempDir home;
    HostClient host(shell_run_host(home.path(), home / "no-such-shell"));
    auto reply = host.call("shell_run_command", {{"command", "true"}});
    EXPECT_EQ(reply["err"], "No such file or directory (os error 2)");
    host.close_input();
    host.wait_exit();
    std::ifstream log(host.stderr_path());
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("[kelto_lib::modules::shell][WARN] shell_run_command spawn failed: No such file or directory "
                        "(os error 2)"),
              std::string::npos)
        << text;
}

TEST(RunArguments, WithoutAUsableShellVariableTheShellIsBinSh) {
    TempDir home;
    for (std::string shell : {"", "/bin/b\xffsh"}) {
        auto options = shell_run_host(home.path(), "/bin/sh");
        options.env["SHELL"] = shell;
        HostClient host(options);
        auto reply = host.call("shell_run_command", {{"command", "echo \"$0\""}});
        EXPECT_EQ(reply["ok"]["stdout"], "/bin/sh\n") << reply.dump();
    }
    auto options = shell_run_host(home.path(), "/bin/sh");
    options.env["SHELL"] = std::nullopt;
    HostClient host(options);
    EXPECT_EQ(host.call("shell_run_command", {{"command", "echo \"$0\""}})["ok"]["stdout"], "/bin/sh\n");
}

// The shell's command language is told by the program SHELL names: fish
// however it is named or linked, other shells that do not speak sh through
// /bin/sh, so that no command is reported a success that never ran.
TEST(RunShellKind, RunsAndJobsReportWhatTheShellDid) {
    TempDir home, bin;
    namespace fs = std::filesystem;
    std::string fish = shell_path("fish");
    for (std::string name : {"fish3", "fish-3.6", "login", "sh"}) fs::create_symlink(fish, bin / name);
    // Shells that run nothing and exit 0, as one would with a text it does not parse.
    for (std::string name : {"nu", "elvish", "xonsh"}) {
        write_file(bin / name, "#!/bin/sh\nexit 0\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    struct Case {
        std::string shell;
        std::string command;
        std::string stdout_text;
        SortedJson exit_code;  // null: any status but 0
    };
    std::vector<Case> cases;
    for (std::string name : {"fish3", "fish-3.6", "login", "sh"}) {
        cases.push_back({bin / name, "echo (", "", nullptr});
        cases.push_back({bin / name, "echo $$", "", nullptr});
        cases.push_back({bin / name, "echo $fish_pid >/dev/null; echo ran; exit 3", "ran\n", 3});
    }
    for (std::string name : {"nu", "elvish", "xonsh"}) cases.push_back({bin / name, "echo ran; exit 3", "ran\n", 3});
    cases.push_back({fish, "echo (", "", nullptr});

    auto status_matches = [](const SortedJson& got, const SortedJson& expected) {
        return expected.is_null() ? got.is_number() && got != 0 : got == expected;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell + ": " + c.command);
        HostClient host(shell_run_host(home.path(), c.shell));
        auto run = host.call("shell_run_command", {{"command", c.command}});
        ASSERT_TRUE(run.contains("ok")) << run.dump();
        EXPECT_EQ(run["ok"]["stdout"], c.stdout_text);
        EXPECT_TRUE(status_matches(run["ok"]["exit_code"], c.exit_code)) << run.dump();

        int handle = host.call("shell_bg_spawn", {{"command", c.command}})["ok"];
        SortedJson logs;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            logs = host.call("shell_bg_logs", {{"handle", handle}})["ok"];
        } while (logs["exited"] != true && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(logs["exited"], true);
        EXPECT_TRUE(status_matches(logs["exit_code"], c.exit_code)) << logs.dump();
    }
}

TEST(RunConcurrency, LongRunsPinNoWorkerOfThePool) {
    TempDir home;
    auto options = shell_run_host(home.path(), "/bin/sh");
    options.extra_args = {"--workers", "2"};
    // A keyring call that answers at once (there is no bus), if nothing holds it up.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kelto-test-bus";
    HostClient host(options);
    auto start = std::chrono::steady_clock::now();
    std::vector<int> sleeps;
    for (int i = 0; i < 20; ++i)
        // Time-outs long enough that starting twenty shells on a loaded
        // machine does not make the quick run late.
        sleeps.push_back(host.send("shell_run_command", {{"command", "sleep 20"}, {"timeoutSecs", 3}}));
    int quick = host.send("shell_run_command", {{"command", "echo quick"}});
    int about = host.send("app_about");
    int keyring = host.send("secrets_get", {{"service", "kelto-test"}, {"account", "a"}});
    std::vector<int> all = sleeps;
    all.push_back(quick);
    all.push_back(about);
    all.push_back(keyring);
    auto replies = collect(host, all, start);
    ASSERT_EQ(replies.size(), all.size());
    // The quick run, itself a task, answers before any sleep's time-out.
    for (int id : sleeps) {
        EXPECT_EQ(replies[id].reply["ok"]["timed_out"], true);
        EXPECT_LT(replies[quick].elapsed, replies[id].elapsed);
        EXPECT_LT(replies[about].elapsed, replies[id].elapsed);
        EXPECT_LT(replies[keyring].elapsed, replies[id].elapsed);
    }
    EXPECT_TRUE(replies[keyring].reply.contains("err")) << replies[keyring].reply.dump();
    EXPECT_EQ(replies[quick].reply["ok"]["stdout"], "quick\n");
}

}  // namespace
}  // namespace kelto::testing
