// The store and updater commands from the real app's pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "desk_app.h"
#include "support/fs_fixture.h"
#include "support/update_feed.h"

namespace kelto::testing {
namespace {

using kelto::fs_test::file_text;

// Starts the test app on `home` and opens a second window.
std::unique_ptr<AppControl> start(const std::string& home, const std::map<std::string, std::optional<std::string>>& env = {}) {
    // The third AppControl argument is passed as false here as in DeskApp; a failed wait is
    // recorded with EXPECT but the app is still returned.
    auto app = std::make_unique<AppControl>(home, env, false);
    EXPECT_TRUE(app->wait_until("main", "!!window.__KELTO__"));
    return app;
}

// Quits through the process plug-in, so the exit hooks run, and waits
// until the process has ended (the harness reaps it).
void quit(AppControl& app) {
    // Sent without waiting for a reply, since the process ends; the process state is the field
    // after the last ')' of /proc/pid/stat, because the command name may itself hold parentheses.
    app.send({{"op", "eval"}, {"window", "main"}, {"js", "__KELTO__.invoke('plugin:process|exit', {code: 0});"}});
    const std::string stat = "/proc/" + std::to_string(app.pid()) + "/stat";
    for (int i = 0; i < 400; ++i) {
        std::string s = file_text(stat);
        auto close = s.rfind(')');
        // An empty read means the process is gone, and " Z" means it has exited and awaits
        // reaping; 400 checks of 50 ms allow 20 s.
        if (s.empty() || (close != std::string::npos && s.compare(close + 1, 2, " Z") == 0)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the app did not quit";
}

TEST(ShellStore, PagesShareStoresThatSurviveARestart) {
    KELTO_NEED_DISPLAY();
    TempDir home;
    const std::string file = home / ".local/share/com.kelto.kelto/prefs.json";
    {
        auto app = start(home.path());
        ASSERT_TRUE(app->op({{"op", "open"}, {"label", "settings"}, {"url", "__test__/blank.html"}, {"visible", false}})
                        .contains("ok"));
        ASSERT_TRUE(app->wait_until("settings", "!!window.__KELTO__"));
        // Issues 100 concurrent sets on prefs.json, keys %W0 to %W99 with value {i}, then returns
        // the store's length.
        const std::string writer =
            "const s = (cmd, args) => __KELTO__.invoke('plugin:store|' + cmd, {name: 'prefs.json', ...args});"
            "await Promise.all(Array.from({length: 100}, (_, i) => s('set', {key: '%W' + i, value: {i}})));"
            "return await s('length');";
        auto w1 = writer, w2 = writer;
        // Replacing %W with the window name gives keys main0..main99 and settings0..settings99,
        // 200 in all.
        w1.replace(w1.find("%W"), 2, "main");
        w2.replace(w2.find("%W"), 2, "settings");
        // Both pages write at once.
        app->send({{"op", "eval"}, {"window", "settings"}, {"js", w2}});
        app->value("main", w1);
        // 200 is both pages' 100 keys; the condition is polled because the settings writes may
        // still be in flight.
        ASSERT_TRUE(app->wait_until("main", "(await __KELTO__.invoke('plugin:store|length', {name: 'prefs.json'})) === 200"));
        EXPECT_EQ(app->value("settings", "return await __KELTO__.invoke('plugin:store|get', {name: 'prefs.json', key: 'main7'});"),
                  SortedJson({{"i", 7}}));
        // Expected results in order: null before load, then the store name, keys a and b, has c,
        // entries, values, delete b true then false, length 2, reset back to the defaults a and b,
        // clear leaving length 0 and a missing, and reload dropping the unsaved key so only kept
        // remains.
        EXPECT_EQ(app->value("main", R"(
            const s = (cmd, args) => __KELTO__.invoke('plugin:store|' + cmd, {name: 'small', ...args});
            const out = [await s('get_store')];
            await s('load', {defaults: {a: 1, b: 2}});
            out.push(await s('get_store'), await s('keys'));
            await s('set', {key: 'c', value: [true, null]});
            out.push(await s('has', {key: 'c'}), await s('entries'), await s('values'));
            out.push(await s('delete', {key: 'b'}), await s('delete', {key: 'b'}), await s('length'));
            await s('reset');
            out.push(await s('entries'));
            await s('clear');
            out.push(await s('length'), await s('get', {key: 'a'}));
            await s('set', {key: 'kept', value: 'yes'});
            await s('save');
            await s('set', {key: 'dropped', value: 1});
            await s('reload');
            out.push(await s('keys'));
            return out;)"),
                  SortedJson::parse(R"([null, "small", ["a","b"], true, [["a",1],["b",2],["c",[true,null]]],
                                       [1,2,[true,null]], true, false, 2, [["a",1],["b",2]], 0, null, ["kept"]])"));
        // The rejection arrives as a string, which the catch returns as the eval's value.
        EXPECT_EQ(app->value("main", R"(
            try { await __KELTO__.invoke('plugin:store|set', {name: '../escape.json', key: 'k', value: 1}); return 'written'; }
            catch (e) { return e; })"),
                  "invalid store name `../escape.json`: it must not contain `/`");
        quit(*app);
    }
    // The exit saved what the debounce had not yet written.
    EXPECT_EQ(SortedJson::parse(file_text(file)).size(), 200u);
    EXPECT_FALSE(std::filesystem::exists(home / ".local/share/escape.json"));
    // A second start on the same home must read settings99 back from disk.
    auto app = start(home.path());
    EXPECT_EQ(app->value("main", "return await __KELTO__.invoke('plugin:store|get', {name: 'prefs.json', key: 'settings99'});"),
              SortedJson({{"i", 99}}));
    quit(*app);
}

// Serves a signed tar.gz bundle and a version record over a TLS feed, points the app at that feed,
// key and roots through environment variables, and checks update, download with progress over a
// channel, and refusal of an altered bundle.
TEST(ShellUpdater, APageChecksAndDownloadsASignedUpdateWithProgress) {
    KELTO_NEED_DISPLAY();
    if (std::system("command -v minisign >/dev/null && command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "minisign and openssl make the test's keys and certificate";
    TempDir home, dir;
    TlsFeed feed(dir.path());
    Signer signer(dir.path(), "feed");
    ASSERT_TRUE(feed.ok() && signer.ok());
    // The bundle holds a program named as the running one.
    const std::string name = std::filesystem::path(KELTO_DESK_TEST_APP).filename().string();
    std::filesystem::create_directories(dir / "new");
    std::ofstream(dir / "new/" + name) << std::string(300000, 'x');
    ASSERT_EQ(std::system(("tar czf '" + dir / "b.tar.gz" + "' -C '" + dir / "new" + "' " + name).c_str()), 0);
    const std::string bundle = file_text(dir / "b.tar.gz");
    // Both Linux platform entries carry the same bundle URL and signature, so the record matches
    // on either architecture.
    const std::string record = SortedJson{{"version", "0.7.0"},
                                          {"notes", "n"},
                                          {"platforms",
                                           {{"linux-x86_64", {{"url", feed.url("/b.tar.gz")}, {"signature", base64_encode(signer.sign(dir / "b.tar.gz", false, "kelto-desk 0.7.0"))}}},
                                            {"linux-aarch64", {{"url", feed.url("/b.tar.gz")}, {"signature", base64_encode(signer.sign(dir / "b.tar.gz", false, "kelto-desk 0.7.0"))}}}}}}
                                   .dump();
    feed.set("/kelto/latest.json", {200, {}, record});
    feed.set("/b.tar.gz", {200, {}, bundle});
    auto app = start(home.path(), {{"KELTO_TEST_UPDATER_ENDPOINT", feed.url("/kelto/latest.json")},
                                   {"KELTO_TEST_UPDATER_PUBKEY", signer.pubkey()},
                                   {"KELTO_TEST_UPDATER_ROOTS", feed.roots()}});
    // The record has no date, so date comes back null.
    EXPECT_EQ(app->value("main", "return await __KELTO__.invoke('plugin:updater|check');"),
              SortedJson({{"available", true}, {"version", "0.7.0"}, {"currentVersion", "0.6.1"}, {"notes", "n"}, {"date", nullptr}}));
    SortedJson got = app->value("main", R"(
        const events = [];
        const ch = new __KELTO__.Channel();
        ch.onmessage = (m) => events.push(m);
        await __KELTO__.invoke('plugin:updater|download', {onEvent: ch});
        await new Promise((r) => setTimeout(r, 200));
        return events;)");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), SortedJson({{"event", "finished"}, {"size", bundle.size()}}));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], SortedJson({{"event", "progress"}, {"received", bundle.size()}, {"total", bundle.size()}}));

    // A bundle changed after signing is refused from the page too.
    std::string tampered = bundle;
    // Flipping the lowest bit of one middle byte keeps the size the same, so only the signature
    // check can reject it.
    tampered[tampered.size() / 2] ^= 1;
    feed.set("/b.tar.gz", {200, {}, tampered});
    EXPECT_EQ(app->value("main", R"(
        try { await __KELTO__.invoke('plugin:updater|download_and_install'); return 'installed'; }
        catch (e) { return e; })"),
              "the update's signature does not match its content");
    quit(*app);
}

}  // namespace
}  // namespace kelto::testing
