/*
 * Checks bundle::bundle_type, which names how the program was installed from an injected
 * environment lookup, the executable's path and a package-database folder. For paths that no list
 * holds, a non-empty APPIMAGE, FLATPAK_ID or SNAP gives the type, and an empty APPIMAGE counts as
 * unset. A path written as a line of a ".list" file gives "deb", even when that path is a folder.
 * A path found only in another kind of file, an unlisted path, or a missing folder gives no type.
 */
#include "platform/bundle/bundle_type.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/host_client.h"

namespace kelto::testing {
namespace {

TEST(BundleType, FromTheEnvironmentThenThePackageDatabase) {
    TempDir dpkg;
    // The list holds one path per line, folders included, which is why "/usr/bin" counts as
    // listed.
    std::ofstream(dpkg / "kelto-desk.list") << "/.\n/usr\n/usr/bin\n/usr/bin/kelto-desk\n";
    std::ofstream(dpkg / "other.md5sums") << "0 /opt/kelto/kelto-desk\n";
    struct Case {
        std::map<std::string, std::string> env;
        std::string exe;
        std::optional<std::string> want;
    } cases[] = {
        {{{"APPIMAGE", "/home/u/Kelto.AppImage"}}, "/tmp/.mount_x/usr/bin/kelto-desk", "appimage"},
        {{{"APPIMAGE", ""}}, "/usr/bin/kelto-desk", "deb"},
        {{{"FLATPAK_ID", "com.kelto.kelto"}}, "/app/bin/kelto-desk", "flatpak"},
        {{{"SNAP", "/snap/kelto/1"}}, "/snap/kelto/1/kelto-desk", "snap"},
        {{}, "/usr/bin/kelto-desk", "deb"},
        // A directory the package lists, or a file only in another kind of list.
        {{}, "/usr/bin", "deb"},
        {{}, "/usr/bin/kelto", std::nullopt},
        {{}, "/opt/kelto/kelto-desk", std::nullopt},
    };
    for (const auto& c : cases) {
        // The lambda stands in for getenv over each case's map and returns nullptr for any name
        // the case does not set.
        auto env = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(bundle::bundle_type(c.exe, env, dpkg.path()), c.want) << c.exe;
    }
    EXPECT_EQ(bundle::bundle_type("/usr/bin/kelto-desk", [](const char*) { return nullptr; }, dpkg / "missing"),
              std::nullopt);
}

}  // namespace
}  // namespace kelto::testing
