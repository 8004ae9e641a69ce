/*
 * Guesses how the running program was installed. It checks three environment variables in a fixed
 * order, and the first that is set and non-empty wins; otherwise it searches the dpkg file lists
 * for the executable's path.
 */
#include "platform/bundle/bundle_type.h"

#include <filesystem>
#include <fstream>

namespace kelto::bundle {

std::optional<std::string> bundle_type(const std::string& exe, const std::function<const char*(const char*)>& env,
                                       const std::string& dpkg_info) {
    auto set = [&](const char* name) {
        const char* v = env(name);
        return v && *v;
    };
    if (set("APPIMAGE")) return "appimage";
    if (set("FLATPAK_ID")) return "flatpak";
    if (set("SNAP")) return "snap";
    std::error_code ec;
    // A missing folder sets ec and yields no entries, giving none. Only exact whole-line matches
    // in ".list" files count.
    for (const auto& entry : std::filesystem::directory_iterator(dpkg_info, ec)) {
        if (entry.path().extension() != ".list") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line == exe) return "deb";
    }
    return std::nullopt;
}

}  // namespace kelto::bundle
