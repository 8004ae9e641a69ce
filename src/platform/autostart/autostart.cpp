/*
 * Builds and reads the login-start entry for a program. quote_exec_argument makes the Exec value,
 * desktop_entry wraps it in the entry text, and enable creates the autostart folder and writes
 * that text through an atomic write. disable unlinks the file and is_enabled parses it back. All
 * three work on the path entry_path derives from the program's name; the overloads taking only a
 * Program fill in that path and, for enable, the running program's own path.
 */
#include "platform/autostart/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "platform/dirs/dirs.h"
#include "platform/files/atomic_write.h"

namespace kelto::autostart {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so a CRLF line still compares equal to
// its key; an all-blank line gives an empty string.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::filesystem::path entry_path(std::string_view program_name) {
    return dirs::config_dir() / "autostart" / (std::string(program_name) + ".desktop");
}

// Worked case: /opt/a"b is written as "/opt/a\\"b", a backslash as four backslashes, and 50% as
// 50%%. The outer double quotes keep a path with spaces as one argument.
Result<std::string> quote_exec_argument(std::string_view argument) {
    if (argument.empty()) return fail("an empty program path cannot start at login");
    if (!is_valid_utf8(argument)) return fail("the program's path is not valid UTF-8, so it cannot start at login");
    std::string quoted = "\"";
    for (char c : argument) {
        auto u = static_cast<unsigned char>(c);
        // Control bytes and DEL are refused rather than escaped, since a newline would end the
        // Exec line.
        if (u < 0x20 || u == 0x7f)
            return fail("the program's path holds a control character, so it cannot start at login");
        switch (c) {
            // Inside a quoted argument these four take a backslash; every
            // backslash is then doubled again by the string-value escape.
            case '"': quoted += "\\\\\""; break;
            case '`': quoted += "\\\\`"; break;
            case '$': quoted += "\\\\$"; break;
            case '\\': quoted += "\\\\\\\\"; break;
            // A literal percent sign is not a field code.
            case '%': quoted += "%%"; break;
            default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

Result<std::string> desktop_entry(const Program& program, std::string_view executable) {
    auto exec = quote_exec_argument(executable);
    if (!exec) return exec;
    // Name and comment go in as given; only the program path is quoted.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        program.name, program.comment, *exec);
}

// A refused path fails before any folder or file is created. The entry is then written with mode
// 0644 through write_file_atomically's default options, so a half-written entry is not seen.
Status enable(const std::filesystem::path& entry, const Program& program, std::string_view executable) {
    auto text = desktop_entry(program, executable);
    if (!text) return std::move(text).take_error();
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    files::WriteOptions options;
    options.mode = 0644;
    return files::write_file_atomically(entry, *text, options);
}

Status disable(const std::filesystem::path& entry) {
    // A missing entry already counts as disabled.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    return {};
}

Result<bool> is_enabled(const std::filesystem::path& entry) {
    std::ifstream in(entry, std::ios::binary);
    if (!in) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(os_error(errno));
    }
    // Desktops switch an entry off in place instead of deleting it.
    std::string line;
    bool in_main_group = false;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            // Every group header resets the flag, so keys under any other group are ignored.
            in_main_group = t == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(std::string_view(t).substr(0, eq));
        std::string value = trim(std::string_view(t).substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        // Only these two exact values switch the entry off; any other value, or no such key,
        // leaves it enabled.
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

Status enable(const Program& program) {
    auto exe = dirs::own_executable();
    if (!exe) return std::move(exe).take_error();
    return enable(entry_path(program.name), program, *exe);
}

Status disable(const Program& program) { return disable(entry_path(program.name)); }

Result<bool> is_enabled(const Program& program) { return is_enabled(entry_path(program.name)); }

}  // namespace kelto::autostart
