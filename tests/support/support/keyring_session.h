// What the keyring tests need of the throw-away Secret Service that
// scripts/with-keyring.sh starts. Outside it they skip: they must never
// touch a user's real keyring.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace kelto::testing {

inline bool in_keyring_session() {
    const char* v = std::getenv("KELTO_TEST_KEYRING");
    return v && std::string(v) == "1";
}

#define KELTO_REQUIRE_KEYRING()                                                                   \
    do {                                                                                          \
        if (!::kelto::testing::in_keyring_session())                                              \
            GTEST_SKIP() << "needs the throw-away Secret Service (run under scripts/with-keyring.sh)"; \
    } while (0)

// A service name no other test uses.
inline std::string unique_service(const std::string& what) {
    static std::atomic<int> n{0};
    return "kelto-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Locks the default keyring through the Secret Service's own Lock call.
inline bool lock_default_keyring() {
    const char* cmd =
        "path=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
        " --method org.freedesktop.Secret.Service.ReadAlias default | sed -E \"s/.*'(.*)'.*/\\1/\") &&"
        " gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
        " --method org.freedesktop.Secret.Service.Lock \"['$path']\" >/dev/null";
    return std::system(cmd) == 0;
}

// Unlocking would need a prompt, so a fresh daemon takes over and unlocks
// the login keyring with the session's password.
inline bool unlock_default_keyring() {
    const char* cmd =
        "printf %s \"$KELTO_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --replace --unlock"
        " --components=secrets >/dev/null 2>&1 && sleep 0.3";
    return std::system(cmd) == 0;
}

}  // namespace kelto::testing
