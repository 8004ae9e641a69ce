// The shell's display-free plug-ins, path and os, on their own: the answers
// and rejection texts pages get, without a window or a display.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dirs/dirs.h"
#include "shell/plugins/plugins.h"
#include "support/host_client.h"
#include "support/scoped_env.h"

namespace kelto::shell::plugins {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;

// The identifier passed to every path command; the base-folder test expects it as the last folder
// under the config and state folders.
constexpr std::string_view kIdentifier = "com.example.plugins";

// The answer as compact JSON, or "error: {text}".
std::string path(std::string_view command, const char* args) {
    // The full name is built as a page sends it, "plugin:path|" plus the command, and the
    // rejection texts quote that full name back.
    auto r = path_command("plugin:path|" + std::string(command), *parse_json(args), kIdentifier);
    // A success is rendered as compact JSON, so a string keeps its quotes (the answer b compares
    // as "\"b\""). A failure gets the "error: " prefix, so both outcomes fit in one expected
    // string.
    return r.ok() ? dump_compact(r.value()) : "error: " + r.error();
}

// Each row is a command, its JSON arguments and what the page gets back: the compact JSON answer,
// or "error: " with the rejection text. The rows cover trailing separators, the root path, missing
// or mistyped arguments and an unknown command.
TEST(PathPlugin, AnswersAndRejectsAsPagesSeeThem) {
    struct Case {
        const char* command;
        const char* args;
        const char* expected;
    };
    // From the rows: extname gives the last extension without its dot ("gz" for "a.tar.gz").
    // Normalizing "" gives ".". join normalizes its result. resolve_directory rejects the string
    // "13" as not a number and the number 99 as an unknown path.
    const Case cases[] = {
        {"basename", R"({"path":"/a/b.txt","ext":".txt"})", R"("b")"},
        {"basename", R"({"path":"/a/b/"})", R"("b")"},
        {"basename", R"({"path":"/"})", "error: Couldn't get the basename"},
        {"basename", R"({})", "error: invalid args `path` for command `plugin:path|basename`: expected a string"},
        {"dirname", R"({"path":"/a/b/c"})", R"("/a/b")"},
        {"dirname", R"({"path":"/"})", "error: Couldn't get the parent directory"},
        {"extname", R"({"path":"a.tar.gz"})", R"("gz")"},
        {"extname", R"({"path":"noext"})", "error: Couldn't get the extension of the file"},
        {"is_absolute", R"({"path":"/x"})", "true"},
        {"is_absolute", R"({"path":"x"})", "false"},
        {"normalize", R"({"path":""})", R"(".")"},
        {"normalize", R"({"path":"a/./b/../c"})", R"("a/c")"},
        {"join", R"({"paths":["a","b/../c"]})", R"("a/c")"},
        {"join", R"({"paths":"a"})", "error: invalid args `paths` for command `plugin:path|join`: expected a sequence"},
        {"join", R"({"paths":["a",1]})", "error: invalid args `paths` for command `plugin:path|join`: expected a string"},
        {"resolve_directory", R"({"directory":99})", "error: unknown path"},
        {"resolve_directory", R"({"directory":"13"})", "error: invalid args `directory`: expected a number"},
        {"no_such_command", R"({})", "error: plugin:path|no_such_command is not a path command"},
    };
    // All rows share one test, so the command and arguments are streamed to name the row that
    // failed.
    for (const Case& c : cases) EXPECT_EQ(path(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// The three variables point the config, state and home folders into a fresh temporary folder, so
// the expected paths are known in advance.
TEST(PathPlugin, BaseFoldersFollowTheEnvironmentAndTheIdentifier) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    ScopedEnv state("XDG_STATE_HOME", dir / "state");
    ScopedEnv home("HOME", dir.path());
    // As expected here, folder 13 lies under XDG_CONFIG_HOME plus the identifier. The extra path
    // "x/../y" is normalized to "y" before it is appended.
    EXPECT_EQ(path("resolve_directory", R"({"directory":13,"path":"x/../y"})"),
              "\"" + dir / "config/com.example.plugins/y" + "\"");
    EXPECT_EQ(path("resolve_directory", R"({"directory":17})"), "\"" + dir / "state/com.example.plugins" + "\"");
    // Folder 21 answers HOME itself, with no identifier added.
    EXPECT_EQ(path("resolve_directory", R"({"directory":21})"), "\"" + dir.path() + "\"");
    const auto exe = std::filesystem::path(dirs::own_executable().value());
    // Folder 11 is expected to be the folder holding the running executable.
    EXPECT_EQ(path("resolve_directory", R"({"directory":11})"), "\"" + exe.parent_path().string() + "\"");
}

// arch must equal uname's machine field. The other answers are fixed for Linux. version is only
// checked to be non-empty.
TEST(OsPlugin, DescribesThisSystem) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(os_command("plugin:os|arch").value(), Json(u.machine));
    EXPECT_EQ(os_command("plugin:os|family").value(), Json("unix"));
    EXPECT_EQ(os_command("plugin:os|platform").value(), Json("linux"));
    EXPECT_EQ(os_command("plugin:os|os_type").value(), Json("linux"));
    EXPECT_EQ(os_command("plugin:os|exe_extension").value(), Json(""));
    EXPECT_FALSE(os_command("plugin:os|version").value().get<std::string>().empty());
    EXPECT_EQ(os_command("plugin:os|nope").error(), "plugin:os|nope is not an os command");
}

TEST(OsPlugin, LocaleIsALanguageTagFromTheFirstSetVariable) {
    struct Case {
        const char* lc_all;
        const char* lang;
        Json expected;
    };
    // From the rows: LC_ALL wins when set, and an empty LC_ALL is passed over for LANG. The
    // codeset after '.' and the modifier after '@' are dropped, and '_' becomes '-'. "C" and
    // "POSIX" give "en-US" without falling through to LANG. With nothing set the answer is null.
    const Case cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "de-DE"},
        {"", "pt_BR@latin", "pt-BR"},
        {"C", "de_DE", "en-US"},
        {"POSIX.UTF-8", nullptr, "en-US"},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        ScopedEnv all("LC_ALL", c.lc_all ? std::optional<std::string>(c.lc_all) : std::nullopt);
        // LC_MESSAGES is removed in every case, so the value in the environment running the tests
        // cannot take part.
        ScopedEnv messages("LC_MESSAGES", std::nullopt);
        ScopedEnv lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
        EXPECT_EQ(os_command("plugin:os|locale").value(), c.expected) << (c.lc_all ? c.lc_all : "(unset)");
    }
}

}  // namespace
}  // namespace kelto::shell::plugins
