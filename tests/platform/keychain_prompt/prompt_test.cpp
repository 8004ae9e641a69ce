// The keyring's own prompt, answered by gcr's stand-in prompter: the Secret
// Service of a private bus asks it (GNOME_KEYRING_TEST_PROMPTER) wherever
// the desktop's prompter would show its dialog. A program of its own, since
// this process's session bus is the private one.
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain/keychain.h"
#include "support/keyring_session.h"
#include "support/private_bus.h"

namespace {

using namespace kelto;
using kelto::testing::BareBus;
using kelto::testing::OwnKeyring;
using kelto::testing::TempDir;

const std::string kUnavailable = "Couldn't access platform secure storage: ";
constexpr const char* kPassword = "kelto-new-keyring";

TEST(KeychainPrompt, CreatesAndUnlocksTheKeyringOnlyAsThePromptIsAnswered) {
    TempDir dir;
    BareBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is needed";
    // Before this process's first call on a session bus.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    const std::string prompter = gcr_mock_prompter_start();
    OwnKeyring keyring(dir, bus, std::nullopt, {"GNOME_KEYRING_TEST_PROMPTER=" + prompter});
    if (!keyring.ready()) GTEST_SKIP() << "gnome-keyring-daemon is needed";
    const auto entry = *keychain::open_entry("kelto-prompt-test", "a");

    // Prompts not allowed (no display): the service is never asked, and
    // the answer waiting for a prompt stays unused.
    keychain::allow_prompts(false);
    gcr_mock_prompter_expect_password_cancel();
    auto refused = keychain::write(entry, "v1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind(kUnavailable + "there is no default keyring: create one", 0), 0u) << refused.error();
    EXPECT_TRUE(gcr_mock_prompter_is_expecting());

    keychain::allow_prompts(true, std::chrono::seconds(30));

    // No default keyring: the write has the service ask for a new one's
    // password; dismissed (the answer waiting from above), nothing is made.
    auto not_made = keychain::write(entry, "v1");
    ASSERT_FALSE(not_made.ok());
    EXPECT_EQ(not_made.error(), kUnavailable + "there is no default keyring: the prompt to create one was dismissed");
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    auto made = keychain::write(entry, "v1");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting());
    EXPECT_EQ(**keychain::read(entry), "v1");

    // Locked, and the prompt dismissed: the call fails, nothing is read.
    ASSERT_TRUE(kelto::testing::lock_default_keyring());
    gcr_mock_prompter_expect_password_cancel();
    auto dismissed = keychain::read(entry);
    ASSERT_FALSE(dismissed.ok());
    EXPECT_EQ(dismissed.error(), kUnavailable + "the keyring was not unlocked: the prompt was dismissed");

    // Answered with the keyring's password: the read goes on.
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    auto unlocked = keychain::read(entry);
    ASSERT_TRUE(unlocked.ok()) << unlocked.error();
    EXPECT_EQ(**unlocked, "v1");
    EXPECT_FALSE(gcr_mock_prompter_is_expecting());

    // A prompt on screen is waited for well past the few seconds a service
    // that does not answer is given.
    ASSERT_TRUE(kelto::testing::lock_default_keyring());
    gcr_mock_prompter_set_delay_msec(7000);
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    auto slow = keychain::read(entry);
    ASSERT_TRUE(slow.ok()) << slow.error();
    EXPECT_EQ(**slow, "v1");

    // Three calls queued together, the keyring locked: one prompt is shown,
    // and as it is dismissed the two behind it fail with its text at once
    // instead of showing theirs (the answer ready for a second prompt stays
    // unused).
    ASSERT_TRUE(kelto::testing::lock_default_keyring());
    gcr_mock_prompter_set_delay_msec(1000);
    gcr_mock_prompter_expect_password_cancel();
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    std::vector<keychain::Place> places;
    for (int i = 0; i < 3; ++i) places.push_back(keychain::take_place());
    std::vector<std::string> answers(3);
    std::vector<std::thread> calls;
    for (int i = 0; i < 3; ++i)
        calls.emplace_back([&, i] {
            keychain::AtPlace at(places[i]);
            auto r = keychain::read(entry);
            answers[i] = r.ok() ? "read" : r.error();
        });
    for (auto& t : calls) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, kUnavailable + "the keyring was not unlocked: the prompt was dismissed");
    EXPECT_TRUE(gcr_mock_prompter_is_expecting()) << "a call behind the dismissed prompt showed one of its own";

    // Nobody answers within the limit: the call ends at it and says so.
    ASSERT_TRUE(kelto::testing::lock_default_keyring());
    keychain::allow_prompts(true, std::chrono::milliseconds(500));
    gcr_mock_prompter_set_delay_msec(5000);
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    const auto started = std::chrono::steady_clock::now();
    auto late = keychain::read(entry);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), kUnavailable + "the keyring prompt was not answered within 500 ms");
    EXPECT_LT(took, std::chrono::seconds(4));

    gcr_mock_prompter_stop();
}

}  // namespace
