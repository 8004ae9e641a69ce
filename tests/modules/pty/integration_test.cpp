// Shell integration on real shells: the escape sequences, the user's own
// start-up files, and the integration folder's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "terminal_support.h"

namespace kelto::testing {
namespace {
namespace fs = std::filesystem;

// Reads the host name used in the file URLs of the marks. Passing one byte less than the buffer
// keeps the zeroed last byte as a terminator, even when the name is truncated.
std::string host_name() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// This is where the integration files are expected, under the temporary home.
std::string integration_dir(const TempDir& home) { return home / ".cache/kelto/shell-integration"; }

// The members are built in declaration order: home exists before host reads its path, and term is
// then bound to host as terminal 1.
class Integration : public ::testing::TestWithParam<std::string> {
protected:
    TempDir home;
    HostClient host{shell_host(home.path(), shell_path(GetParam()))};
    Terminal term{host, 1};
};

// Checks the prompt marks. 133;A and 133;B surround the prompt, and 133;C, then 133;D with the
// status, surround a command. 7 carries the working directory as a file URL with the host name.
TEST_P(Integration, ReportsPromptsCommandsStatusesAndTheWorkingDirectory) {
    // The folder name has spaces and a non-ASCII character, to check the path encoding in the 7
    // mark.
    fs::create_directory(home / "dir \xc3\xa9 x");
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.read_until_contains(osc("133;B")));
    EXPECT_NE(term.output().find(osc("133;A")), std::string::npos);
    EXPECT_NE(term.output().find(osc("7;file://" + host_name() + url_encode(home.path()))), std::string::npos);

    // Searches start from here, so marks from the first prompt cannot satisfy them.
    auto from = term.output().size();
    term.write("false\n");
    ASSERT_TRUE(term.read_until([&](const std::string& out) { return out.find(osc("133;B"), from) != std::string::npos; }));
    std::string after_false = term.output_since(from);
    auto c = after_false.find(osc("133;C"));
    auto d = after_false.find(osc("133;D;1"));
    auto a = after_false.find(osc("133;A"));
    ASSERT_NE(c, std::string::npos) << after_false;
    ASSERT_NE(d, std::string::npos) << after_false;
    ASSERT_NE(a, std::string::npos) << after_false;
    // The order must be: command start, then finish with status 1 from false, then the next
    // prompt.
    EXPECT_LT(c, d);
    EXPECT_LT(d, a);

    from = term.output().size();
    ASSERT_TRUE(term.run("cd 'dir \xc3\xa9 x'"));
    // Each space and each byte of the non-ASCII character must be percent-encoded in the URL.
    std::string expected = osc("7;file://" + host_name() + url_encode(home.path()) + "/dir%20%C3%A9%20x");
    EXPECT_TRUE(term.read_until([&](const std::string& out) { return out.find(expected, from) != std::string::npos; }))
        << term.output_since(from);
    // The cd succeeded, so its finish mark carries status 0.
    EXPECT_NE(term.output_since(from).find(osc("133;D;0")), std::string::npos);
}

TEST_P(Integration, TheUsersOwnStartupFilesStillRun) {
    std::string check;
    // bash must read both the profile and the rc file, so both values are set.
    if (GetParam() == "bash") {
        write_text(home / ".bash_profile", "FROM_PROFILE=profile\n");
        write_text(home / ".bashrc", "FROM_RC=rc\n");
        check = "printf 'RC<%s:%s>\\n' \"$FROM_PROFILE\" \"$FROM_RC\"";
    } else if (GetParam() == "zsh") {
        // zsh must read all four of its start-up files.
        write_text(home / ".zshenv", "FROM_ENV=env\n");
        write_text(home / ".zprofile", "FROM_PROFILE=profile\n");
        write_text(home / ".zshrc", "FROM_RC=rc\n");
        write_text(home / ".zlogin", "FROM_LOGIN=login\n");
        check = "printf 'RC<%s:%s:%s:%s>\\n' \"$FROM_ENV\" \"$FROM_PROFILE\" \"$FROM_RC\" \"$FROM_LOGIN\"";
    } else {
        // fish reads only config.fish.
        fs::create_directories(home / ".config/fish");
        write_text(home / ".config/fish/config.fish", "set -g FROM_RC rc\n");
        check = "printf 'RC<%s>\\n' \"$FROM_RC\"";
    }
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run(check));
    std::string expected = GetParam() == "bash"  ? "RC<profile:rc>"
                           : GetParam() == "zsh" ? "RC<env:profile:rc:login>"
                                                 : "RC<rc>";
    EXPECT_NE(term.output().find(expected + "\r\n"), std::string::npos) << term.output();
}

// Checks the modes and rewrite rules of the integration files. It also checks that a second
// terminal rewrites only a file whose content differs.
TEST_P(Integration, FilesAreWrittenPrivatelyAndOnlyWhenTheirContentChanged) {
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("true"));
    std::string dir = integration_dir(home) + "/" + GetParam();
    struct stat st{};
    ASSERT_EQ(::stat(integration_dir(home).c_str(), &st), 0);
    // The mask 07777 keeps the permission bits plus setuid, setgid and sticky, so this requires
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
    ASSERT_FALSE(files.empty());
    // Back-date every file: an unchanged file keeps its time at the next open.
    for (const auto& f : files) {
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    // The times are read back after being set, so the comparison below uses what the filesystem
    // actually stored.
    std::map<std::string, fs::file_time_type> times;
    for (const auto& f : files) times[f] = fs::last_write_time(f);
    // One file edited by someone else is put back.
    std::string edited = files.front();
    std::string original = read_text(edited);
    write_text(edited, "# edited\n");

    // A second terminal on the same host runs the integration setup again.
    Terminal again(host, 2);
    ASSERT_EQ(again.open()["ok"], 2);
    ASSERT_TRUE(again.run("true"));
    EXPECT_EQ(read_text(edited), original);
    for (const auto& f : files) {
        if (f != edited) {
            EXPECT_EQ(fs::last_write_time(f), times[f]) << f << " was rewritten";
        }
    }
    // After the rewrite, no temporary file may remain, and the folder must hold the same number of
    // files.
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++count;
        EXPECT_EQ(e.path().string().find("__kelto_tmp__"), std::string::npos) << e.path();
    }
    EXPECT_EQ(count, files.size());
}

TEST_P(Integration, SourcingTheFileAgainInstallsNoSecondSetOfHooks) {
    std::string check;
    if (GetParam() == "bash") {
        // The user's PROMPT_COMMAND must survive behind the hook, with the hook present once after
        // sourcing again.
        write_text(home / ".bashrc", "PROMPT_COMMAND=user_pc\nuser_pc() { :; }\n");
        check = "source " + integration_dir(home) + "/bash/bashrc; printf 'HOOKS<%s>\\n' \"$PROMPT_COMMAND\"";
    } else if (GetParam() == "zsh") {
        // Each zsh hook array must hold one entry after sourcing again.
        check = "source $ZDOTDIR/.zshrc; printf 'HOOKS<%s>\\n' \"${precmd_functions[*]}:${preexec_functions[*]}\"";
    } else {
        // Sourcing again must keep the saved user prompt function.
        check = "source " + integration_dir(home) + "/fish/init.fish; printf 'HOOKS<%s>\\n' (functions -q __kelto_user_prompt; and echo kept)";
    }
    std::string expected = GetParam() == "bash"  ? "HOOKS<_kelto_precmd;user_pc>"
                           : GetParam() == "zsh" ? "HOOKS<_kelto_precmd:_kelto_preexec>"
                                                 : "HOOKS<kept>";
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run(check));
    EXPECT_NE(term.output().find(expected + "\r\n"), std::string::npos) << term.output();
    // The prompt still works and still carries one prompt-end mark.
    auto from = term.output().size();
    // Running another command checks that the prompt still works after the second sourcing.
    ASSERT_TRUE(term.run("true"));
    ASSERT_TRUE(term.read_until([&](const std::string& out) { return out.find(osc("133;B"), from) != std::string::npos; }));
}

INSTANTIATE_TEST_SUITE_P(Shells, Integration, ::testing::Values("bash", "zsh", "fish"), shell_name);

class OpenFile : public ::testing::TestWithParam<std::string> {};

TEST_P(OpenFile, KeltoOpenAsksTheHostToOpenAFile) {
    TempDir home;
    HostClient host(shell_host(home.path(), shell_path(GetParam())));
    Terminal term(host, 1);
    fs::create_directory(home / "src");
    write_text(home / "src/main file.c", "int main;\n");
    ASSERT_EQ(term.open()["ok"], 1);
    // The relative name is resolved against the current folder, and its space is percent-encoded
    // in the 8888 mark.
    ASSERT_TRUE(term.run("cd src && kelto_open 'main file.c'"));
    EXPECT_NE(term.output().find(osc("8888;file=" + url_encode(home.path()) + "/src/main%20file.c")),
              std::string::npos);
    struct Case {
        std::string line, message;
    } failures[] = {
        {"tp", "usage: kelto_open <file>\r\n"},
        {"tp missing.c", "kelto_open: not a file: " + home.path() + "/src/missing.c\r\n"},
        {"tp " + home.path(), "kelto_open: not a file: " + home.path() + "\r\n"},
    };
    // Each failure must print its message, end with status 1, and emit no 8888 mark.
    for (const auto& f : failures) {
        auto from = term.output().size();
        ASSERT_TRUE(term.run(f.line + "; printf 'status=%s\\n' $?"));
        std::string out = term.output_since(from);
        EXPECT_NE(out.find(f.message), std::string::npos) << out;
        EXPECT_NE(out.find("status=1\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("8888;"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, OpenFile, ::testing::Values("bash", "zsh"), shell_name);

// With nounset set by the user, the integration and kelto_open must not touch unset variables.
// Running false first makes the integration handle a nonzero status.
TEST_P(OpenFile, WorksUnderTheUsersNounsetOption) {
    TempDir home;
    write_text(home / ".bashrc", "set -u\n");
    write_text(home / ".zshrc", "setopt nounset\n");
    HostClient host(shell_host(home.path(), shell_path(GetParam())));
    Terminal term(host, 1);
    write_text(home / "f.txt", "x");
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("false; kelto_open f.txt"));
    EXPECT_NE(term.output().find(osc("8888;file=" + url_encode(home.path()) + "/f.txt")), std::string::npos);
    ASSERT_TRUE(term.run("true"));
    EXPECT_NE(term.output().find(osc("133;D;0")), std::string::npos);
    EXPECT_EQ(term.output().find("unbound"), std::string::npos) << term.output();
    EXPECT_EQ(term.output().find("parameter not set"), std::string::npos) << term.output();
}

// When ZDOTDIR is set in the environment, the user's .zshrc is read from there, not from home.
TEST(ZshIntegration, SourcesTheUsersFilesFromTheProgramsZdotdir) {
    TempDir home;
    fs::create_directory(home / "zdot");
    write_text(home / "zdot/.zshrc", "FROM=zdotdir\n");
    write_text(home / ".zshrc", "FROM=home\n");
    auto options = shell_host(home.path(), shell_path("zsh"));
    options.env["ZDOTDIR"] = home / "zdot";
    HostClient host(options);
    Terminal term(host, 1);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("printf 'FROM<%s>\\n' $FROM"));
    EXPECT_NE(term.output().find("FROM<zdotdir>\r\n"), std::string::npos);
}

// With ZDOTDIR already pointing at the integration folder, KELTO_USER_ZDOTDIR names the user's
// folder. COUNT of 1 shows .zshrc ran once, and the variable is still set inside the shell.
TEST(ZshIntegration, StartedFromItsOwnTerminalPassesTheUsersZdotdirThrough) {
    TempDir home;
    fs::create_directory(home / "zdot");
    write_text(home / "zdot/.zshrc", "(( COUNT++ ))\nFROM=zdotdir\n");
    auto options = shell_host(home.path(), shell_path("zsh"));
    // As in a program started from one of its own zsh terminals.
    options.env["ZDOTDIR"] = integration_dir(home) + "/zsh";
    options.env["KELTO_USER_ZDOTDIR"] = home / "zdot";
    HostClient host(options);
    Terminal term(host, 1);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("printf 'FROM<%s:%s:%s>\\n' $FROM $COUNT $KELTO_USER_ZDOTDIR"));
    EXPECT_NE(term.output().find("FROM<zdotdir:1:" + (home / "zdot") + ">\r\n"), std::string::npos) << term.output();
}

TEST(FishIntegration, AHomeFolderWithQuotesAndBackslashesRunsNothing) {
    TempDir root;
    // Both home names hold quotes, backslashes and a touch command. If the integration quoted the
    // path wrongly, the shell would create a file starting with "pwned".
    for (std::string name : {"it's\\'; touch pwned1; echo '", "a\\';touch pwned2;'"}) {
        std::string home = root / name;
        fs::create_directory(home);
        // A runtime folder fish accepts is its owner's alone.
        fs::permissions(home, fs::perms::owner_all);
        HostClient host(shell_host(home, shell_path("fish")));
        Terminal term(host, 1);
        ASSERT_EQ(term.open()["ok"], 1);
        // The integration was sourced: the prompt carries its marks.
        ASSERT_TRUE(term.read_until_contains(osc("133;B"))) << term.output();
        ASSERT_TRUE(term.run("true"));
        term.close();
        // The whole root is searched, since a stray file could land next to either home.
        for (const auto& e : fs::recursive_directory_iterator(root.path())) {
            EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();
        }
    }
}

// /bin/sh gets no integration: no marks and no cache folder. TERM, COLORTERM and KELTO_TERMINAL
// are still set.
TEST(OtherShell, StartsWithoutArgumentsOrIntegration) {
    TempDir home;
    HostClient host(shell_host(home.path(), "/bin/sh"));
    Terminal term(host, 1);
    ASSERT_EQ(term.open()["ok"], 1);
    ASSERT_TRUE(term.run("printf 'ENV<%s:%s:%s>\\n' \"$TERM\" \"$COLORTERM\" \"$KELTO_TERMINAL\""));
    EXPECT_NE(term.output().find("ENV<xterm-256color:truecolor:1>\r\n"), std::string::npos) << term.output();
    EXPECT_EQ(term.output().find("133;"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / ".cache/kelto"));
}

}  // namespace
}  // namespace kelto::testing
