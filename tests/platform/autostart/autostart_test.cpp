// The XDG autostart entry: valid for the desktop's validator, read back by
// a real desktop-entry reader as exactly the program's path, and toggled.
#include <gtest/gtest.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>

#include "platform/autostart/autostart.h"
#include "platform/dirs/dirs.h"
#include "support/host_client.h"
#include "support/scoped_env.h"

namespace kelto::autostart {
namespace {

// Every entry in this file is built for one program name and description, so the checks for Name=
// below can use a fixed string.
const Program kProgram{"Kelto Desk", "A desktop development environment for working with AI agents"};

// What a desktop runs: the Exec string value, split by the quoting rules.
std::vector<std::string> exec_argv(const std::string& entry_text) {
    // exec_argv turns the entry into the arguments a desktop would run. GLib's key-file reader
    // reads Exec from the "Desktop Entry" group and undoes the key-file escapes. Then
    // g_shell_parse_argv splits the value by its quoting. If the text fails to load, Exec is
    // missing or the quoting is unbalanced, the result is an empty vector, which the size checks
    // then catch.
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
            // argv is only allocated when parsing succeeds, so it is freed inside the branch.
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(kf);
    return out;
}

// Turns each "%%" into a single "%", as a desktop does when it expands field codes. Stepping past
// the kept "%" stops it from being joined again: "%%%%" gives "%%", and "/a%%f" gives "/a%f".
std::string with_field_codes_expanded(std::string s) {
    for (std::size_t at = 0; (at = s.find("%%", at)) != std::string::npos; ++at) s.erase(at, 1);
    return s;
}

// The shell's command -v exits 0 only when the tool is found on PATH. All of its output is thrown
// away.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The paths are a plain one, one with a space, one holding nearly every shell and quoting
// metacharacter plus a percent sign, and one with bytes outside ASCII.
const char* kAwkwardPaths[] = {
    "/usr/bin/kelto-desk",
    "/opt/Kelto Desk/kelto-desk",
    "/home/u/a$b`c\"d\\e%f'g;h&i|j*k?l#m(n)o<p>q~r/kelto",
    "/home/\xc3\xa9t\xc3\xa9/kelto",
};

TEST(AutostartEntry, ExecReadsBackAsTheOneProgramPath) {
    for (const char* path : kAwkwardPaths) {
        auto entry = desktop_entry(kProgram, path);
        ASSERT_TRUE(entry) << entry.error();
        auto argv = exec_argv(*entry);
        // Exactly one argument shows that the quoting kept spaces and metacharacters from
        // splitting the path.
        ASSERT_EQ(argv.size(), 1u) << *entry;
        // The path is compared after field codes are expanded, so a doubled percent in the entry
        // still equals the single one in the path.
        EXPECT_EQ(with_field_codes_expanded(argv[0]), path);
        // The leading newline anchors the key to the start of a line, so a key that merely ends in
        // "Name=" cannot satisfy the check.
        EXPECT_NE(entry->find("\nName=Kelto Desk\n"), std::string::npos);
        EXPECT_NE(entry->find("\nType=Application\n"), std::string::npos);
    }
}

TEST(AutostartEntry, ValidatesWithDesktopFileValidate) {
    if (!have("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
    kelto::testing::TempDir dir;
    for (const char* path : kAwkwardPaths) {
        // The same file name is reused on each pass, so each enable replaces the entry that the
        // previous path wrote.
        std::string file = dir / "Kelto Desk.desktop";
        ASSERT_TRUE(enable(file, kProgram, path));
        // The validator can print hints and still exit 0, so its output is captured and both the
        // exit code and the report are checked.
        std::string cmd = "desktop-file-validate '" + file + "' > '" + (dir / "out") + "' 2>&1";
        int rc = std::system(cmd.c_str());
        std::ifstream in(dir / "out");
        std::string report((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(rc, 0) << path << "\n" << report;
        EXPECT_EQ(report, "") << path;
    }
}

TEST(AutostartEntry, RefusesPathsAnEntryCannotCarry) {
    // These are the empty path, line feed, carriage return, tab, the DEL control byte, and bytes
    // that are not valid UTF-8.
    for (const char* path : {"", "/a\nb", "/a\rb", "/a\tb", "/a\x7f", "/\xff\xfe"}) {
        EXPECT_FALSE(desktop_entry(kProgram, path)) << path;
    }
}

using kelto::testing::ScopedEnv;

TEST(Autostart, EnableDisableToggleTheUsersEntry) {
    kelto::testing::TempDir dir;
    // Pointing XDG_CONFIG_HOME at the temporary folder makes entry_path and enable work under it
    // rather than in the user's real configuration.
    ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    EXPECT_EQ(entry_path(kProgram.name), std::filesystem::path(dir / "autostart/Kelto Desk.desktop"));
    EXPECT_EQ(is_enabled(kProgram).value(), false);
    ASSERT_TRUE(disable(kProgram));  // nothing to remove is fine

    ASSERT_TRUE(enable(kProgram));
    EXPECT_EQ(is_enabled(kProgram).value(), true);
    std::ifstream in(entry_path(kProgram.name));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The entry written by enable(kProgram) runs exactly one argument, the path that
    // own_executable reports.
    EXPECT_EQ(exec_argv(text), std::vector<std::string>{dirs::own_executable().value()});
    ASSERT_TRUE(enable(kProgram));  // again: still one entry
    // A second enable rewrites the same file rather than adding one, so the autostart folder holds
    // a single entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "autostart"), {}), 1);

    ASSERT_TRUE(disable(kProgram));
    EXPECT_EQ(is_enabled(kProgram).value(), false);
    // disable removes the file instead of switching it off inside the file.
    EXPECT_FALSE(std::filesystem::exists(entry_path(kProgram.name)));
}

TEST(Autostart, AnEntrySwitchedOffInPlaceIsNotEnabled) {
    kelto::testing::TempDir dir;
    // Hidden=true and X-GNOME-Autostart-enabled=false both switch the entry off, but only inside
    // [Desktop Entry]. A Hidden key in another group, or Hidden=false, leaves the entry enabled.
    const std::pair<const char*, bool> cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nType=Application\nExec=x\n[Other]\nHidden=true\n", true},
        {"[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
    };
    for (auto [text, enabled] : cases) {
        // The temporary stream flushes and closes at the end of the statement, so each case's text
        // has fully replaced the last one before is_enabled reads it.
        std::ofstream(dir / "e.desktop") << text;
        EXPECT_EQ(is_enabled(dir / "e.desktop").value(), enabled) << text;
    }
}

}  // namespace
}  // namespace kelto::autostart
