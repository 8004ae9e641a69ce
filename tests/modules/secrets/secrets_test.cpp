// The four secret commands through the test host, against the throw-away
// Secret Service where one is needed, and against a missing bus or a bus
// without a Secret Service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>
#include <fstream>

#include "support/keyring_session.h"
#include "support/host_client.h"
#include "support/private_bus.h"

extern char** environ;

namespace {

using kelto::SortedJson;
using kelto::testing::args;
using kelto::testing::HostClient;
using kelto::testing::HostOptions;
using kelto::testing::BareBus;
using kelto::testing::OwnKeyring;
using kelto::testing::SilentSecretService;
using kelto::testing::TempDir;

// Every platform failure starts with this prefix; the expected texts below are all built on it.
const std::string kUnavailable = "Couldn't access platform secure storage: ";
// Appended to kUnavailable in the locked-keyring test, where whole replies are compared.
const std::string kLocked =
    "the keyring is locked: unlock it with the desktop's Passwords and Keys tool (seahorse), then try again";
// The single text expected from every call that stalled or was queued behind a stalled one; each
// such reply is compared with it in full.
const std::string kStalled = kUnavailable +
                             "the Secret Service did not answer within 5 s: restart the desktop's keyring "
                             "(gnome-keyring-daemon), then try again";

// A host whose session bus does not exist.
HostOptions without_bus() {
    // The bus address names a socket under /nonexistent, so connecting fails; DISPLAY is removed
    // as well.
    return HostOptions{.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelto-test-bus"},
                               {"DISPLAY", std::nullopt}},
                       .extra_args = {},
                       .cwd = {},
                       .program = {}};
}

// Needs no bus: an empty service or account must be refused with its own text before any storage
// is reached. The account's text calls it user, and where both are empty, as in the get case, the
// service text wins.
TEST(SecretsCommands, EmptyNamesAreRefusedWithTheAttributeTexts) {
    HostClient host(without_bus());
    struct Case {
        const char* cmd;
        SortedJson a;
        const char* text;
    };
    const Case cases[] = {
        {"secrets_set", args({{"service", ""}, {"account", "a"}, {"password", "p"}}),
         "Attribute service is invalid: cannot be empty"},
        {"secrets_set", args({{"service", "s"}, {"account", ""}, {"password", "p"}}),
         "Attribute user is invalid: cannot be empty"},
        {"secrets_get", args({{"service", ""}, {"account", ""}}), "Attribute service is invalid: cannot be empty"},
        {"secrets_delete", args({{"service", "s"}, {"account", ""}}), "Attribute user is invalid: cannot be empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(host.call(c.cmd, c.a)["err"], c.text) << c.cmd << " " << c.a.dump();
}

// Compares the last tail.size() bytes; the size check keeps the offset from going below zero, e.g.
// ends_with("ab", "abc") is false without a compare.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every call fails with the text that begins `head` (the system's own
// words inside it) and ends with what the user can do.
void expect_unavailable(HostClient& host, const std::string& head, const std::string& advice) {
    // get and delete take service and account only; set also needs a password, and get_all a list
    // of accounts.
    const auto a = args({{"service", "kelto-test"}, {"account", "a"}});
    auto expect_text = [&](const char* cmd, const SortedJson& r) {
        ASSERT_TRUE(r.contains("err")) << cmd << " answered " << r.dump();
        const std::string err = r["err"];
        // rfind from position 0 can only match at the start, so 0u means err begins with the
        // prefix and head; the system's own words between head and advice go unchecked.
        EXPECT_EQ(err.rfind(kUnavailable + head, 0), 0u) << err;
        EXPECT_TRUE(ends_with(err, advice)) << err;
    };
    for (const char* cmd : {"secrets_get", "secrets_delete"}) expect_text(cmd, host.call(cmd, a));
    expect_text("secrets_set",
                host.call("secrets_set", args({{"service", "kelto-test"}, {"account", "a"}, {"password", "p"}})));
    // get_all does not fail as a whole: each account it could not read becomes null, here
    // [null,null] for "a" and "b".
    auto all = host.call("secrets_get_all", args({{"service", "kelto-test"}, {"accounts", SortedJson::array({"a", "b"})}}));
    EXPECT_EQ(all["ok"], SortedJson::parse("[null,null]"));
}

// Shared start of the advice for a bus with no service and for one whose service died; each test
// closes it differently.
const std::string kStartKeyring = "start the desktop's keyring (gnome-keyring-daemon";

TEST(SecretsCommands, AMissingSessionBusIsAFailureNotAMissingItem) {
    HostClient host(without_bus());
    // The head ends inside the bus library's own message and the advice begins with its closing
    // parenthesis, so the middle of that message may vary.
    expect_unavailable(host, "there is no session bus (Could not connect",
                       "): run Kelto Desk in a desktop session (or under dbus-run-session), then try again");
}

TEST(SecretsCommands, ABusWithoutSecretServiceIsAFailureNotAMissingItem) {
    TempDir dir;
    BareBus bus(dir);
    // An empty address means the private bus could not start, and the test is skipped rather than
    // failed.
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is needed";
    HostClient host(HostOptions{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", std::nullopt}},
                                .extra_args = {},
                                .cwd = {},
                                .program = {}});
    // The bus runs, but nothing owns org.freedesktop.secrets, the name the head quotes from the
    // bus's error.
    expect_unavailable(host, "no Secret Service is running (The name org.freedesktop.secrets",
                       "): " + kStartKeyring + ", or another Secret Service such as KeePassXC), then try again");
}

// Points the host at the private bus with both display variables removed and HOME set to the
// test's temporary folder.
HostOptions on_bus(const BareBus& bus, const TempDir& dir) {
    return HostOptions{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"HOME", dir.path()}},
                       .extra_args = {},
                       .cwd = {},
                       .program = {}};
}

// With no default keyring and no display, set must fail with the create-one text, while get and
// delete still answer as for a missing item.
TEST(SecretsCommands, WithoutADefaultKeyringAndADisplayTheTextSaysHowToMakeOne) {
    TempDir dir;
    BareBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is needed";
    OwnKeyring keyring(dir, bus, std::nullopt);
    if (!keyring.ready()) GTEST_SKIP() << "gnome-keyring-daemon is needed";
    HostClient host(on_bus(bus, dir));
    const std::string none = kUnavailable +
                             "there is no default keyring: create one with the desktop's Passwords and Keys tool "
                             "(seahorse), then try again";
    EXPECT_EQ(host.call("secrets_set", args({{"service", "kelto-test"}, {"account", "a"}, {"password", "p"}}))["err"],
              none);
    // Nothing stored anywhere: a read or delete finds no item.
    EXPECT_EQ(host.call("secrets_get", args({{"service", "kelto-test"}, {"account", "a"}}))["ok"], nullptr);
    // Only the presence of ok is checked, whatever its value.
    EXPECT_TRUE(host.call("secrets_delete", args({{"service", "kelto-test"}, {"account", "a"}})).contains("ok"));
}

// Stops the keyring so its calls hang, fills the host with 32 keyring-bound calls, and expects two
// commands of other kinds to answer within 5 s; after resuming, every held call must still be
// answered.
TEST(SecretsCommands, AHungKeyringHoldsNoWorkerOtherCommandsNeed) {
    TempDir dir;
    BareBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is needed";
    OwnKeyring keyring(dir, bus, std::string("kelto-hung-test"));
    if (!keyring.ready()) GTEST_SKIP() << "gnome-keyring-daemon is needed";
    auto options = on_bus(bus, dir);
    // The router on a closed loopback port: its status call answers at once.
    options.extra_args = {"--hf-router-base", "http://127.0.0.1:9"};
    HostClient host(options);
    const auto a = args({{"service", "kelto-test"}, {"account", "a"}});
    ASSERT_TRUE(host.call("secrets_set", args({{"service", "kelto-test"}, {"account", "a"}, {"password", "v"}}))
                    .contains("ok"));
    // SIGSTOP freezes the daemon without closing its connection, so calls to it get no reply
    // rather than an error.
    ASSERT_EQ(kill(keyring.pid(), SIGSTOP), 0);
    std::vector<int> held;
    // send returns a request id without waiting, leaving 16 gets and, next, 16 key-status calls
    // pending.
    for (int i = 0; i < 16; ++i) held.push_back(host.send("secrets_get", a));
    for (int i = 0; i < 16; ++i) held.push_back(host.send("providers_key_status", SortedJson::object()));
    // A task of another kind still gets a worker at once.
    const auto started = std::chrono::steady_clock::now();
    // reply waits up to 10 s; a null result means no answer came in time.
    auto other = host.reply(host.send("open_settings_window", SortedJson::object()), std::chrono::seconds(10));
    EXPECT_FALSE(other.is_null()) << "open_settings_window waited behind the keyring";
    auto status = host.reply(host.send("hf_status", SortedJson::object()), std::chrono::seconds(10));
    EXPECT_FALSE(status.is_null()) << "hf_status waited behind the keyring";
    // Both answers together must arrive in under 5 s, half of what either one was allowed to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Resumed before the held replies are collected; each gets 90 s and may be ok or err, as long
    // as it is answered.
    ASSERT_EQ(kill(keyring.pid(), SIGCONT), 0);
    for (int id : held) {
        auto r = host.reply(id, std::chrono::seconds(90));
        EXPECT_TRUE(r.contains("ok") || r.contains("err")) << r.dump();
    }
}

TEST(SecretsCommands, ASecretServiceThatWentAwayIsNamedSo) {
    TempDir dir;
    BareBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is needed";
    OwnKeyring keyring(dir, bus, std::string("kelto-gone-test"));
    if (!keyring.ready()) GTEST_SKIP() << "gnome-keyring-daemon is needed";
    HostClient host(on_bus(bus, dir));
    ASSERT_TRUE(host.call("secrets_set", args({{"service", "kelto-test"}, {"account", "a"}, {"password", "v"}}))
                    .contains("ok"));
    // The item was stored first, so the service is known to have worked before it was killed.
    keyring.kill_now();
    expect_unavailable(host, "the Secret Service went away (", "): " + kStartKeyring + ") again, then try again");
}

// A service that owns the name but never replies: ten calls are queued at once, and each must end
// with the exact kStalled text within about 20 s.
TEST(SecretsCommands, AStalledSecretServiceFailsTheCallsQueuedBehindItAtOnceWithOneText) {
    TempDir dir;
    BareBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is needed";
    SilentSecretService silent(bus);
    // Asserted rather than skipped, since without the silent service the calls would meet a
    // different failure.
    ASSERT_TRUE(silent.ready());
    HostClient host(on_bus(bus, dir));
    const auto a = args({{"service", "kelto-test"}, {"account", "a"}});
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> queued;
    // Eight gets, one key status and one set, all sent before any reply is read.
    for (int i = 0; i < 8; ++i) queued.push_back(host.send("secrets_get", a));
    queued.push_back(host.send("providers_key_status", SortedJson::object()));
    queued.push_back(host.send("secrets_set", args({{"service", "kelto-test"}, {"account", "a"}, {"password", "p"}})));
    // Only a hang guard: each call waited out D-Bus's 25 s before.
    const auto deadline = started + std::chrono::seconds(20);
    for (int id : queued) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // All replies share one 20 s deadline, but each wait gets at least 1 s, e.g. with 300 ms
        // left it still waits 1000 ms.
        auto r = host.reply(id, std::max(left, std::chrono::milliseconds(1000)));
        EXPECT_EQ(r.value("err", SortedJson()), kStalled) << r.dump();
    }
    // Only the calls queued behind the stalled one fail with it; the next
    // asks again, and finds the name given up.
    silent.give_up();
    // The next call is not answered from the stalled result: it asks again and must begin with the
    // no-service head.
    auto after = host.call("secrets_get", a);
    EXPECT_EQ(after.value("err", SortedJson()).get<std::string>().rfind(kUnavailable + "no Secret Service is running", 0),
              0u)
        << after.dump();
}

// Tests against the default keyring. SetUp runs KELTO_REQUIRE_KEYRING first, then gives each test
// a fresh HostClient and a service name from unique_service("secrets").
class SecretsInKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_REQUIRE_KEYRING();
        host_ = std::make_unique<HostClient>();
        service_ = kelto::testing::unique_service("secrets");
    }
    // a is taken by value, so adding service_ leaves the caller's object unchanged; every call
    // through the fixture uses service_.
    SortedJson call(const std::string& cmd, SortedJson a) {
        a["service"] = service_;
        return host_->call(cmd, a);
    }
    std::unique_ptr<HostClient> host_;
    std::string service_;
};

TEST_F(SecretsInKeyring, SetGetAndGetAll) {
    // The whole reply is compared, so its id of 1 also shows this is the host's first request.
    EXPECT_EQ(call("secrets_get", args({{"account", "never"}})), SortedJson::parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(call("secrets_set", args({{"account", "k"}, {"password", "  sk-1 2  "}}))["ok"], nullptr);
    // Blanks inside and around the password survive the round trip unchanged.
    EXPECT_EQ(call("secrets_get", args({{"account", "k"}}))["ok"], "  sk-1 2  ");
    EXPECT_EQ(call("secrets_set", args({{"account", "k"}, {"password", "new"}}))["ok"], nullptr);
    EXPECT_EQ(call("secrets_set", args({{"account", "empty"}, {"password", ""}}))["ok"], nullptr);
    // An empty password is stored and read back as "", distinct from the null of a missing item.
    EXPECT_EQ(call("secrets_get", args({{"account", "empty"}}))["ok"], "");
    auto all = call("secrets_get_all", args({{"accounts", SortedJson::array({"k", "", "missing", "empty"})}}));
    // Answers come in the order asked: the empty account name and the missing one give null, the
    // others their values, with k now "new".
    EXPECT_EQ(all["ok"], SortedJson::parse(R"(["new",null,null,""])"));
    std::ifstream log(host_->stderr_path());
    std::string records((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The host's whole stderr must not contain the first password's text.
    EXPECT_EQ(records.find("sk-1 2"), std::string::npos) << "a secret reached the log";
}

// Delete answers ok:null whether or not the item exists, and repeating it changes nothing.
TEST_F(SecretsInKeyring, DeleteTwiceAndDeleteOfAMissingItemSucceed) {
    call("secrets_set", args({{"account", "d"}, {"password", "v"}}));
    EXPECT_EQ(call("secrets_delete", args({{"account", "d"}}))["ok"], nullptr);
    EXPECT_EQ(call("secrets_delete", args({{"account", "d"}}))["ok"], nullptr);
    EXPECT_EQ(call("secrets_get", args({{"account", "d"}}))["ok"], nullptr);
    // A never-stored account only needs some ok, whatever its value.
    auto missing = call("secrets_delete", args({{"account", "never-stored"}}));
    EXPECT_TRUE(missing.contains("ok")) << missing.dump();
}

TEST_F(SecretsInKeyring, ALockedKeyringFailsEveryCallAndIsNeverUnlocked) {
    call("secrets_set", args({{"account", "locked"}, {"password", "v"}}));
    ASSERT_TRUE(kelto::testing::lock_default_keyring());
    const std::string locked = kUnavailable + kLocked;
    EXPECT_EQ(call("secrets_get", args({{"account", "locked"}}))["err"], locked);
    EXPECT_EQ(call("secrets_get", args({{"account", "absent"}}))["err"], locked);
    EXPECT_EQ(call("secrets_delete", args({{"account", "locked"}}))["err"], locked);
    EXPECT_EQ(call("secrets_delete", args({{"account", "absent"}}))["err"], locked);
    EXPECT_EQ(call("secrets_set", args({{"account", "locked"}, {"password", "w"}}))["err"], locked);
    // While locked, get_all still succeeds and gives null per account, unlike the single-item
    // calls.
    EXPECT_EQ(call("secrets_get_all", args({{"accounts", SortedJson::array({"locked"})}}))["ok"], SortedJson::parse("[null]"));
    ASSERT_TRUE(kelto::testing::unlock_default_keyring());
    // A new host reads v back after unlocking, so the refused set to w left the stored value
    // untouched.
    HostClient fresh;
    auto after = fresh.call("secrets_get", args({{"service", service_}, {"account", "locked"}}));
    EXPECT_EQ(after["ok"], "v") << after.dump();
}

}  // namespace
