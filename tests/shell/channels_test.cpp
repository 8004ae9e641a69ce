// The real app under X: application events and ordered channels.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "desk_app.h"

namespace kelto::testing {
namespace {

// Reads a process's resident memory in KiB from its /proc status file, or -1 when no VmRSS line is
// read; rfind at position 0 is a prefix test, and stol skips the spaces after the six-character
// tag and stops at the unit.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Keeps every received event in window.got and the unlisten function that listen resolves to in
// window.stop, so a later eval can stop listening.
const char* kListen =
    "window.got = []; window.stop = await __KELTO__.listen('test:ping', e => window.got.push(e)); return null;";

// One event name is emitted from native code and from a page; both windows must hear both, and
// after unlisten only the page that kept its listener hears more.
TEST(ShellEvents, ReachBothWindowsFromNativeCodeAndFromPages) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    app.open("settings");
    app.value("main", kListen);
    app.value("settings", kListen);

    // The third emit uses a name nobody listens for, so each window must hold exactly the first
    // two, in emit order.
    app.value("main", "return await __KELTO__.invoke('test_emit', {event: 'test:ping', payload: {n: 1}});");
    app.value("settings", "return await __KELTO__.invoke('plugin:event|emit', {event: 'test:ping', payload: 'two'});");
    app.value("settings", "return await __KELTO__.invoke('plugin:event|emit', {event: 'test:other', payload: 0});");
    for (const char* w : {"main", "settings"}) {
        // Waiting for two entries first makes the exact comparison below not race the deliveries.
        ASSERT_TRUE(app.wait_until(w, "window.got.length >= 2")) << w;
        EXPECT_EQ(app.value(w, "return window.got.map(e => [e.event, e.payload]);"),
                  SortedJson::parse(R"([["test:ping",{"n":1}],["test:ping","two"]])"))
            << w;
    }

    // After unlisten the main page hears no more; the settings page still does.
    app.value("main", "await window.stop(); return null;");
    // The settings listener should now count 3: the two earlier events plus this one.
    app.value("main", "return await __KELTO__.invoke('plugin:event|emit_to', {target: {kind: 'Any'}, event: 'test:ping', payload: 3});");
    ASSERT_TRUE(app.wait_until("settings", "window.got.length === 3"));
    // Absence cannot be waited for, so main gets 200 ms in which a late delivery would land before
    // its count is checked.
    app.value("main", "await new Promise(r => setTimeout(r, 200)); return null;");
    EXPECT_EQ(app.value("main", "return window.got.length;"), 2);
}

// The eval wrapper in test_app catches the rejection and reports its text under "thrown".
TEST(ShellEvents, ListenIsRefusedWhereShellCommandsAre) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    app.open("other");
    EXPECT_EQ(app.eval("other", "return await __KELTO__.listen('test:ping', () => {});")["thrown"],
              "Command plugin:event|listen not allowed by ACL");
}

// 1600 messages of 65536 bytes go from a native thread through one channel; the handler counts
// each seq that is not previous plus one, and RSS may grow by less than 64 * 1024 KiB, i.e. 64
// MiB.
TEST(ShellChannels, MessagesArriveInOrderUnderA100MiBFloodWithBoundedMemory) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    long before = rss_kib(app.pid());
    // 1600 messages of 64 KiB: 100 MiB through one channel.
    auto r = app.value("main", R"(
        const c = new __KELTO__.Channel();
        let next = 0, misordered = 0, bytes = 0;
        c.onmessage = (m) => { if (m.seq !== next) misordered++; next = m.seq + 1; bytes += m.data.length; };
        const sent = await __KELTO__.invoke('test_flood', {channel: c, count: 1600, size: 65536});
        while (next < 1600) await new Promise(r => setTimeout(r, 20));
        return {sent, next, misordered, bytes};
    )");
    long after = rss_kib(app.pid());
    EXPECT_EQ(r["sent"]["failed"], 0);
    EXPECT_EQ(r["next"], 1600);
    EXPECT_EQ(r["misordered"], 0);
    // 1600 * 65536 = 104857600 bytes, the full 100 MiB, so no message was cut short or lost.
    EXPECT_EQ(r["bytes"], 1600 * 65536);
    // The channel never held more than its bound (4 MiB) plus one message.
    EXPECT_LE(r["sent"]["peak"].get<std::uint64_t>(), (4u << 20) + 65600);
    EXPECT_LT(after - before, 64 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
}

// The handler returns an unsettled promise for message 0; 100 * 64 KiB = 6.25 MiB exceeds the 4
// MiB bound, so after 500 ms the flood call must still be unresolved with only a few messages
// delivered.
TEST(ShellChannels, AHandlersPromiseHoldsTheFlowUntilItSettles) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    // 100 messages of 64 KiB: more than the channel holds in flight (4 MiB).
    auto r = app.value("main", R"(
        const c = new __KELTO__.Channel();
        let seen = 0, misordered = 0, release;
        const gate = new Promise((r) => (release = r));
        c.onmessage = (m) => { if (m.seq !== seen) misordered++; seen++; if (m.seq === 0) return gate; };
        let done = false;
        const flood = __KELTO__.invoke('test_flood', {channel: c, count: 100, size: 65536}).then((r) => { done = true; return r; });
        await new Promise((r) => setTimeout(r, 500));
        const held = {seen, done};
        release();
        const sent = await flood;
        while (seen < 100) await new Promise((r) => setTimeout(r, 20));
        return {held, seen, misordered, sent};
    )");
    // Only the first batch arrived while its receipt was held; the sender waited.
    EXPECT_GT(r["held"]["seen"].get<int>(), 0);
    EXPECT_LT(r["held"]["seen"].get<int>(), 20);
    EXPECT_EQ(r["held"]["done"], false);
    EXPECT_EQ(r["seen"], 100);
    EXPECT_EQ(r["misordered"], 0);
    EXPECT_EQ(r["sent"]["failed"], 0);
}

// The handler is set only after the three sends and a 100 ms pause, so the buffered messages must
// reach it as soon as it is set, before the returned array is written out.
TEST(ShellChannels, MessagesSentBeforeTheHandlerIsSetAreKept) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    auto r = app.value("main", R"(
        const c = new __KELTO__.Channel();
        await __KELTO__.invoke('test_flood', {channel: c, count: 3, size: 1});
        await new Promise(r => setTimeout(r, 100));
        const seen = [];
        c.onmessage = (m) => seen.push(m.seq);
        return seen;
    )");
    EXPECT_EQ(r, SortedJson::array({0, 1, 2}));
}

// 160 * 64 KiB = 10 MiB overruns the byte bound and 12000 one-byte messages overrun the count
// bound; c.dropped is polled every 300 ms until it stops changing.
TEST(ShellChannels, MessagesBeforeTheHandlerAreBoundedAndTheDroppedCounted) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    // Bound by bytes (4 MiB) and by count (10000 messages).
    const struct {
        int count, size;
    } floods[] = {{160, 65536}, {12000, 1}};
    for (const auto& f : floods) {
        SCOPED_TRACE(f.count);
        auto r = app.value("main", "const count = " + std::to_string(f.count) + ", size = " + std::to_string(f.size) + R"(;
            const c = new __KELTO__.Channel();
            await __KELTO__.invoke('test_flood', {channel: c, count, size});
            // Until nothing more arrives.
            let last = -1;
            while (c.dropped !== last) { last = c.dropped; await new Promise(r => setTimeout(r, 300)); }
            const seen = [];
            c.onmessage = (m) => seen.push(m.seq);
            return {kept: seen.length, dropped: c.dropped, inOrder: seen.every((s, i) => s === i)};
        )");
        const int kept = r["kept"], dropped = r["dropped"];
        // Every message is either kept or counted as dropped; inOrder means the kept ones are seq
        // 0 upwards, so the newest are the dropped.
        EXPECT_EQ(kept + dropped, f.count);
        EXPECT_GT(dropped, 0);
        EXPECT_TRUE(r["inOrder"].get<bool>());
        EXPECT_LE(kept, 10000);
        EXPECT_LE(static_cast<long>(kept) * f.size, 4L << 20);
        // The floor asks that the bound be nearly filled: all 10000 one-byte slots, or at least
        // half of 4 MiB (32 large messages).
        EXPECT_GE(static_cast<long>(kept) * f.size, f.size == 1 ? 10000L : 2L << 20);
    }
}

// Pairs a name for failure messages with the control op that ends the settings page.
struct PageEnd {
    const char* name;
    SortedJson op;
};

// For reload, navigation away and close, the channel kept natively by test_hold must report its
// close callback and refuse sends once its page is gone.
TEST(ShellChannels, ChannelOfAPageThatWentAwayRefusesSends) {
    KELTO_NEED_DISPLAY();
    const PageEnd ends[] = {
        {"reload", {{"op", "reload"}, {"window", "settings"}}},
        {"navigation", {{"op", "navigate"}, {"window", "settings"}, {"url", "kelto://localhost/__test__/blank.html?next"}}},
        {"close", {{"op", "close"}, {"window", "settings"}}},
    };
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    for (const auto& end : ends) {
        app.open("settings");
        app.value("settings",
                  "window.c = new __KELTO__.Channel(); window.seen = []; c.onmessage = m => seen.push(m);"
                  "await __KELTO__.invoke('test_hold', {channel: c}); window.marker = 1; return null;");
        // The held op sends the string "after" through the kept channel; while the page lives this
        // succeeds and the page records it.
        auto live = app.op({{"op", "held"}});
        EXPECT_EQ(live["ok"]["sendError"], nullptr) << end.name;
        ASSERT_TRUE(app.wait_until("settings", "window.seen.length === 1")) << end.name;

        app.op(end.op);
        if (std::string(end.name) != "close") {
            // marker exists only in the old document, so its absence together with the page
            // interface means the new document has loaded; after a close, a round trip through
            // main stands in.
            ASSERT_TRUE(app.wait_until("settings", "window.marker === undefined && !!window.__KELTO__")) << end.name;
        } else {
            ASSERT_TRUE(app.wait_until("main", "true"));
        }
        auto gone = app.op({{"op", "held"}});
        EXPECT_EQ(gone["ok"]["closedCallback"], true) << end.name;
        // Each round's channel is the first made by a fresh page, so the same id is expected every
        // round.
        EXPECT_EQ(gone["ok"]["sendError"], "channel 1 is closed: its page is gone") << end.name;
        if (std::string(end.name) != "close") {
            // Reload and navigation leave the window open; it must be closed so the next round can
            // open settings again.
            app.op({{"op", "close"}, {"window", "settings"}});
        }
        // Wait for the label to be free again.
        for (int i = 0; i < 100 && app.value("main", "return (await __KELTO__.invoke('plugin:window|get_all_windows')).length;") != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace kelto::testing
