// The integration's pieces in-process: shell kinds, launch arguments,
// quoting, file writing, and the channel messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/base64.h"
#include "modules/pty/session.h"
#include "modules/pty/shell_init.h"
#include "terminal_support.h"

namespace kelto::pty {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets (or with nullptr removes) a variable for one test.
class ScopedEnv {
public:
    // Keeps the old value before changing the variable. The copy is needed because the pointer
    // getenv returns may not survive a setenv.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Puts back the old value, or unsets the variable if it was unset before.
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty when the variable was unset, so that unset is what gets restored, not an empty value.
    std::optional<std::string> old_;
};

// Only an exact, lowercase last component names a known shell. "zsh5", "Bash", a trailing slash
// and an empty path all give other.
TEST(ShellKind, ComesFromTheLastPathComponent) {
    struct Case {
        const char* path;
        ShellKind kind;
    } cases[] = {
        {"/bin/zsh", ShellKind::zsh},         {"/opt/x/bin/bash", ShellKind::bash}, {"fish", ShellKind::fish},
        {"/bin/sh", ShellKind::other},        {"/usr/bin/zsh5", ShellKind::other},  {"/bin/", ShellKind::other},
        {"", ShellKind::other},               {"/bin/Bash", ShellKind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_kind_of(c.path), c.kind) << c.path;
}

TEST(ShellChoice, IsShellWhenValidTextElseZsh) {
    {
        ScopedEnv shell("SHELL", nullptr);
        // With SHELL unset, the choice falls back to /bin/zsh.
        EXPECT_EQ(choose_shell(), "/bin/zsh");
    }
    {
        ScopedEnv shell("SHELL", "/usr/local/bin/fish");
        EXPECT_EQ(choose_shell(), "/usr/local/bin/fish");
    }
    {
        // Byte 0xff never occurs in UTF-8, so the value is not valid text and the fallback is
        // used. The literal is split so that the b is not read as part of the hex escape.
        ScopedEnv shell("SHELL", "/bin/\xff" "bash");
        EXPECT_EQ(choose_shell(), "/bin/zsh");
    }
}

// Backslashes are doubled before quotes become '\'', so the backslashes that quoting adds are not
// doubled again. The third case shows a path trying to end the quote and run a command, which
// stays one quoted argument.
TEST(FishQuoting, DoublesBackslashesThenEscapesQuotes) {
    struct Case {
        const char* path;
        const char* command;
    } cases[] = {
        {"/home/a/init.fish", "source '/home/a/init.fish'"},
        {"/home/it's/init.fish", "source '/home/it'\\''s/init.fish'"},
        {"/home/a\\'; rm x; '/init.fish", "source '/home/a\\\\'\\''; rm x; '\\''/init.fish'"},
        {"/home/b\\/init.fish", "source '/home/b\\\\/init.fish'"},
    };
    for (const auto& c : cases) EXPECT_EQ(fish_source_command(c.path), c.command) << c.path;
}

class Prepare : public ::testing::Test {
protected:
    TempDir home;
    // HOME points into the temporary directory, so the integration files go under it. ZDOTDIR is
    // unset and the command starts with an empty environment.
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv zdotdir{"ZDOTDIR", nullptr};
    process::Command command{"/bin/true", process::Environment{}};
    // The folder under HOME where the integration writes its files.
    std::string dir = home / ".cache/kelto/shell-integration";
};

TEST_F(Prepare, ZshGetsItsFolderAsZdotdirAndALoginFlag) {
    prepare_shell_integration(ShellKind::zsh, "/bin/zsh", command);
    // zsh is started as a login shell, and the ZDOTDIR in its environment points at the
    // integration's zsh folder.
    EXPECT_EQ(command.args, (std::vector<std::string>{"-l"}));
    EXPECT_EQ(command.env.get("ZDOTDIR"), dir + "/zsh");
    // With no ZDOTDIR in the program's environment, there is nothing to pass on.
    EXPECT_EQ(command.env.get("KELTO_USER_ZDOTDIR"), std::nullopt);
    for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
        std::string content = read_text(dir + "/zsh/" + f);
        EXPECT_EQ(content, integration_script(std::string("zsh/") + f));
        // Each file starts with a header naming it without its leading dot; f + 1 skips the dot.
        EXPECT_EQ(content.rfind(std::string("# kelto-shell-integration (") + (f + 1) + ")\n", 0), 0u) << f;
    }
}

TEST_F(Prepare, ZshPassesTheProgramsZdotdirOnButNeverItsOwnFolder) {
    {
        ScopedEnv own("ZDOTDIR", (home / "mine").c_str());
        process::Command c{"/bin/zsh", process::Environment{}};
        prepare_shell_integration(ShellKind::zsh, "/bin/zsh", c);
        // A ZDOTDIR of the program's own is passed on as KELTO_USER_ZDOTDIR.
        EXPECT_EQ(c.env.get("KELTO_USER_ZDOTDIR"), home / "mine");
    }
    {
        // A ZDOTDIR that is already the integration folder, even with a trailing slash, is not
        // passed on.
        ScopedEnv own("ZDOTDIR", (dir + "/zsh/").c_str());
        process::Environment inherited;
        inherited.set("KELTO_USER_ZDOTDIR", home / "mine");
        process::Command c{"/bin/zsh", inherited};
        prepare_shell_integration(ShellKind::zsh, "/bin/zsh", c);
        // In that case the inherited value is kept, and ZDOTDIR is set to the folder without the
        // slash.
        EXPECT_EQ(c.env.get("KELTO_USER_ZDOTDIR"), home / "mine");
        EXPECT_EQ(c.env.get("ZDOTDIR"), dir + "/zsh");
    }
}

TEST_F(Prepare, BashAndFishGetTheirStartupArguments) {
    prepare_shell_integration(ShellKind::bash, "/bin/bash", command);
    EXPECT_EQ(command.args, (std::vector<std::string>{"--rcfile", dir + "/bash/bashrc", "-i"}));
    EXPECT_EQ(read_text(dir + "/bash/bashrc").rfind("# kelto-shell-integration (bashrc)\n", 0), 0u);
    process::Command fish{"/usr/bin/fish", process::Environment{}};
    prepare_shell_integration(ShellKind::fish, "/usr/bin/fish", fish);
    EXPECT_EQ(fish.args,
              (std::vector<std::string>{"--init-command", "source '" + dir + "/fish/init.fish'", "-i"}));
    EXPECT_EQ(read_text(dir + "/fish/init.fish").rfind("# kelto-shell-integration (fish)\n", 0), 0u);
    process::Command other{"/bin/sh", process::Environment{}};
    prepare_shell_integration(ShellKind::other, "/bin/sh", other);
    // Any other shell gets no arguments and no variables.
    EXPECT_TRUE(other.args.empty());
    EXPECT_TRUE(other.env.entries().empty());
}

TEST(PrepareFallback, AnUnusableHomeGivesThePlainArguments) {
    // A path under /dev/null cannot be a directory, so the folder cannot be created.
    ScopedEnv home("HOME", "/dev/null/nowhere");
    ScopedEnv zdotdir("ZDOTDIR", "/somewhere");
    struct Case {
        ShellKind kind;
        std::vector<std::string> args;
    } cases[] = {{ShellKind::zsh, {"-l"}}, {ShellKind::bash, {"-i"}}, {ShellKind::fish, {"-i"}}};
    for (const auto& c : cases) {
        process::Command command{"/bin/x", process::Environment{}};
        prepare_shell_integration(c.kind, "/bin/x", command);
        // Each kind falls back to its plain flag and gets no variables.
        EXPECT_EQ(command.args, c.args);
        EXPECT_TRUE(command.env.entries().empty());
    }
    EXPECT_EQ(shell_integration_dir().error(),
              "create /dev/null/nowhere/.cache/kelto/shell-integration: Not a directory (os error 20)");
}

TEST(WriteIfChanged, WritesOnlyADifferentContentThroughARename) {
    TempDir dir;
    std::string path = dir / "bashrc";
    ASSERT_TRUE(write_if_changed(path, "one\n").ok());
    EXPECT_EQ(read_text(path), "one\n");
    struct stat first{};
    ::stat(path.c_str(), &first);
    // A new file is created with mode 0600.
    EXPECT_EQ(first.st_mode & 07777, 0600u);

    ASSERT_TRUE(write_if_changed(path, "one\n").ok());
    struct stat same{};
    ::stat(path.c_str(), &same);
    // The same content leaves the existing file as it is.
    EXPECT_EQ(same.st_ino, first.st_ino);  // untouched: not even replaced

    ASSERT_TRUE(write_if_changed(path, "two\n").ok());
    struct stat changed{};
    ::stat(path.c_str(), &changed);
    EXPECT_NE(changed.st_ino, first.st_ino);  // a new file renamed over it
    EXPECT_EQ(read_text(path), "two\n");
    // After the rename only the one file is left in the directory, with no temporary file beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteIfChanged, AFailedRenameLeavesNoTemporaryFile) {
    TempDir dir;
    // A directory at the target, with content inside it, makes the rename fail with "Is a
    // directory".
    fs::create_directories(dir / "bashrc/inside");
    auto st = write_if_changed(dir / "bashrc", "x");
    ASSERT_FALSE(st.ok());
    // The temporary file is the target path plus ".__kelto_tmp__", and the error names both paths.
    EXPECT_EQ(st.error().rfind("rename " + (dir / "bashrc.__kelto_tmp__"), 0), 0u) << st.error();
    EXPECT_NE(st.error().find(" -> " + (dir / "bashrc") + ": Is a directory (os error 21)"), std::string::npos)
        << st.error();
    // The failed rename left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // With the parent directory missing, the failure comes at the write of the temporary file,
    // before any rename.
    auto missing = write_if_changed(dir / "no/such/file", "x");
    EXPECT_EQ(missing.error(),
              "write " + (dir / "no/such/file.__kelto_tmp__") + ": No such file or directory (os error 2)");
}

TEST(Messages, HaveTheirTypeFirstAndStandardBase64) {
    // Bytes ff fe 20 give "//4g" and 68 69 give "aGk=". The slashes show the standard alphabet,
    // and the "=" shows padding is kept.
    EXPECT_EQ(data_message("\xff\xfe hi"), R"({"type":"data","data":"//4gaGk="})");
    std::string bytes(100001, '\0');
    // i * 131 % 256 runs through every byte value, and 100001 bytes leave a remainder of 2 when
    // divided by 3, so the round trip also covers padding.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 256);
    auto parsed = parse_json(data_message(bytes));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(base64_decode((*parsed)["data"].get<std::string>()), bytes);
    EXPECT_EQ(dump_compact(exit_message(-1)), R"({"type":"exit","code":-1})");
}

TEST(Backpressure, DiscardsAllWaitingOutputForTheNotice) {
    std::string buffer(kBackpressureCap - 10, 'x');
    std::size_t discarded = 0;
    // Reaching the cap exactly does not count as going over it.
    append_capped(buffer, std::string(10, 'y'), discarded);  // exactly at the cap: kept
    EXPECT_EQ(buffer.size(), kBackpressureCap);
    EXPECT_EQ(discarded, 0u);
    // One byte over the cap discards everything that was waiting and counts all of it. The buffer
    // then holds the notice followed by the new chunk.
    append_capped(buffer, "z", discarded);
    EXPECT_EQ(discarded, kBackpressureCap);
    EXPECT_EQ(buffer, std::string(kBackpressureNotice) + "z");
    // The notice begins with ESC c, the terminal's full reset.
    EXPECT_EQ(kBackpressureNotice.substr(0, 2), "\x1b" "c");
}

}  // namespace
}  // namespace kelto::pty
