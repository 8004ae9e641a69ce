// The home folder: HOME when set and not empty, else the account record.
// The record lookup is replaced in this program so that its size and
// content can be chosen.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/dirs/dirs.h"

namespace {

struct FakeRecord {
    bool present = true;
    std::string dir = "/home/record";
    std::size_t needs = 64;  // buffer size the record takes
};
FakeRecord g_record;

}  // namespace

extern "C" int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** result) {
    *result = nullptr;
    if (!g_record.present) return 0;
    if (len < g_record.needs || len < g_record.dir.size() + 1) return ERANGE;
    std::memset(pw, 0, sizeof *pw);
    std::memcpy(buf, g_record.dir.c_str(), g_record.dir.size() + 1);
    pw->pw_name = buf + g_record.dir.size();  // the empty text
    pw->pw_dir = buf;
    pw->pw_uid = uid;
    *result = pw;
    return 0;
}

namespace kelto::dirs {
namespace {

TEST(HomeDir, HomeThenTheAccountRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> home;  // none: HOME unset
        FakeRecord record;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"HOME set", "/home/env", {}, "/home/env"},
        {"HOME empty", "", {}, "/home/record"},
        {"HOME unset", std::nullopt, {}, "/home/record"},
        {"record larger than the suggested buffer", std::nullopt, {true, "/home/long", 100000}, "/home/long"},
        {"record with an empty folder", std::nullopt, {true, "", 64}, std::nullopt},
        {"no record", std::nullopt, {false, "", 64}, std::nullopt},
    };
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> saved_home = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home) {
            ::setenv("HOME", c.home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        g_record = c.record;
        const auto home = home_dir();
        EXPECT_EQ(home ? std::optional<std::string>(home->string()) : std::nullopt, c.expected);
    }
    g_record = {};
    if (saved_home) {
        ::setenv("HOME", saved_home->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace kelto::dirs
