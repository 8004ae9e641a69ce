// The os plug-in: what the page may know of the system. Needs no display.
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

constexpr std::string_view kPrefix = "plugin:os|";

// Returns the value of the first line starting with `KEY=`, or an empty string if the file or key
// is missing. A value that starts with a quote loses its first and last characters, so
// `VERSION_ID="12"` gives 12.
std::string os_release_value(const std::string& key) {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// Takes the first non-empty of `LC_ALL`, `LC_MESSAGES` and `LANG`, and drops the codeset and
// modifier. For example, `de_DE.UTF-8` becomes `de-DE`, while C and POSIX map to `en-US`; with
// none set the answer is null.
Json locale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX") return "en-US";
        std::replace(s.begin(), s.end(), '_', '-');
        return s;
    }
    return nullptr;
}

}  // namespace

Result<Json> os_command(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return fail(fmt::format("{} is not an os command", name));
    const std::string_view op = name.substr(kPrefix.size());
    if (op == "arch") {
        struct utsname u;
        return Json(uname(&u) == 0 ? std::string(u.machine) : std::string("unknown"));
    }
    if (op == "exe_extension") return Json("");
    if (op == "family") return Json("unix");
    if (op == "os_type" || op == "platform") return Json("linux");
    if (op == "locale") return locale();
    // Prefers the distribution's `VERSION_ID`, then falls back to the kernel release from `uname`.
    // If both fail, the answer is an empty string.
    if (op == "version") {
        std::string v = os_release_value("VERSION_ID");
        if (v.empty()) {
            struct utsname u;
            if (uname(&u) == 0) v = u.release;
        }
        return Json(v);
    }
    return fail(fmt::format("{} is not an os command", name));
}

void install_os(Shell& shell) {
    for (const char* op : {"arch", "exe_extension", "family", "os_type", "platform", "locale", "version"}) {
        command(shell, std::string(kPrefix) + op, [](Shell&, PluginCall& c) { return os_command(c.name); });
    }
}

}  // namespace kelto::shell::plugins
