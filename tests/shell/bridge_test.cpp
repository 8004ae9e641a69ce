// The real app under X: windows, the command bridge and its permissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "desk_app.h"

namespace kelto::testing {
namespace {

// Counts exact matches; used on the dispatcher's log to prove a refused call never reached it.
long count_of(const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
}

// Runs the command through the shell and collects its standard output in 256-byte pieces; a failed
// popen gives an empty string, and callers add 2>&1 where they want errors too.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

TEST(ShellWindows, MainWindowIsHiddenUntilItsPageShowsIt) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    EXPECT_EQ(app.value("main", "return location.href;"), "kelto://localhost/__test__/blank.html");
    EXPECT_EQ(app.value("main", "return __KELTO__.windowLabel;"), "main");
    // Only the configured window exists at start.
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:window|get_all_windows');"),
              SortedJson::array({"main"}));
    // The hidden state is checked with a one-second limit, and the window must still be hidden
    // before showWindow, which resolves to null.
    EXPECT_TRUE(app.wait_visible("main", false, 1));
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:window|is_visible');"), false);

    EXPECT_EQ(app.value("main", "return await __KELTO__.showWindow();"), nullptr);
    EXPECT_TRUE(app.wait_visible("main", true));
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:window|is_visible');"), true);
}

TEST(ShellWindows, AppQuitsWhenItsLastWindowCloses) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    app.open("settings");
    // Closed after the script's answer: a window closed in the middle of a
    // script's evaluation answers none.
    app.value("settings", "setTimeout(() => __KELTO__.invoke('plugin:window|close'), 100); return null;");
    ASSERT_TRUE(app.wait_until("main", "(await __KELTO__.invoke('plugin:window|get_all_windows')).length === 1"));
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:window|get_all_windows');"),
              SortedJson::array({"main"}));
    app.value("main", "setTimeout(() => __KELTO__.invoke('plugin:window|close'), 100); return null;");
    // Closing the main window, the last one left, must end the process with status 0.
    EXPECT_EQ(app.exit_status(), 0);
}

TEST(ShellWindows, DuplicateLabelIsRefused) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    // The control op goes straight to the app, and an existing label is refused with this exact
    // message.
    auto r = app.op({{"op", "open"}, {"label", "main"}, {"url", "__test__/blank.html"}});
    EXPECT_EQ(r["err"], "a window with the label `main` already exists");
}

TEST(ShellWindows, PageScriptsRunUnderTheContentPolicyAndInlineScriptsDoNot) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    app.open("other", "__test__/csp.html");
    // Only the script loaded from a file may have run; the inline one is blocked by the page's
    // content policy.
    EXPECT_EQ(app.value("other", "return [window.fromFile === true, window.fromInline === true];"),
              SortedJson::array({true, false}));
    // The app's own scheme serves its pages with a charset in the content type.
    EXPECT_EQ(app.value("other", "return await fetch('/__test__/blank.html').then(r => r.headers.get('content-type'));"),
              "text/html; charset=utf-8");
}

TEST(ShellWindows, PagesStayOnTheAppsOwnPagesAndOpenNoWindows) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    // window.open returning null means no window was made, which the list at the end confirms.
    EXPECT_EQ(app.value("main", "return window.open('kelto://localhost/__test__/blank.html') === null;"), true);
    app.value("main", "location.href = 'http://192.0.2.1/'; return null;");
    // The wait gives a refused navigation time to have happened; the address must still be the
    // blank page afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(app.value("main", "return location.href;"), "kelto://localhost/__test__/blank.html");
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:window|get_all_windows');"),
              SortedJson::array({"main"}));
}

// The webview's own menu never leaves or reloads the page; a text field
// keeps its edit items.
TEST(ShellWindows, ContextMenuHasNoNavigationAndTextFieldsKeepTheirEditItems) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    app.value("main",
              "const i = document.createElement('input'); i.id = 'kt-field'; i.value = 'some text';"
              "i.style.cssText = 'display:block;width:300px;height:40px';"
              "document.body.append(i); await __KELTO__.showWindow(); return null;");
    ASSERT_TRUE(app.wait_visible("main", true));
    // Before any right click the op reports null, so a later array comes from the click itself.
    ASSERT_EQ(app.op({{"op", "context_menu"}, {"window", "main"}})["ok"], nullptr);
    // The window's X id, as a decimal string, addresses it for xwininfo and xdotool.
    const std::string xid = std::to_string(app.op({{"op", "xid"}, {"window", "main"}})["ok"].get<std::uint64_t>());
    // A right click at the middle of an element, below whatever stands above the page.
    auto menu_at = [&](const std::string& selector, int tries) {
        std::string info = run("xwininfo -id " + xid);
        auto at = info.find("Height:");
        // Seven characters skip the label itself; without a Height line the height is 0.
        const int height = at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 7);
        auto where = app.value("main", "const r = document.querySelector('" + selector +
                                           "').getBoundingClientRect();"
                                           "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2),"
                                           " window.innerHeight];");
        // The page's inner height is less than the window's when something stands above the page,
        // so that difference is added: with a window 640 high, an inner height of 600 and an
        // element centred at y 100, the click goes to y 140.
        const int x = where[0].get<int>(), y = where[1].get<int>() + height - where[2].get<int>();
        run("xdotool mousemove --window " + xid + " " + std::to_string(x) + " " + std::to_string(y) + " click 3");
        SortedJson items;
        // Polls the menu op every 100 ms up to the given number of tries, stopping at the first
        // non-null answer.
        for (int i = 0; i < tries; ++i) {
            items = app.op({{"op", "context_menu"}, {"window", "main"}})["ok"];
            if (!items.is_null()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return items;
    };
    auto has = [](const SortedJson& items, const char* name) {
        // Items are compared as JSON strings; a null menu has no items, so nothing is found in it.
        return std::find(items.begin(), items.end(), SortedJson(name)) != items.end();
    };
    // Nothing is left of the page's own menu, so none is shown.
    SortedJson page = menu_at("#kt-test", 50);
    for (const char* nav : {"back", "forward", "stop", "reload"}) EXPECT_FALSE(has(page, nav)) << nav << page.dump();
    SortedJson field = menu_at("#kt-field", 200);
    ASSERT_TRUE(field.is_array()) << field.dump();
    for (const char* nav : {"back", "forward", "stop", "reload"}) EXPECT_FALSE(has(field, nav)) << nav << field.dump();
    for (const char* edit : {"cut", "copy", "paste", "select-all"}) EXPECT_TRUE(has(field, edit)) << edit << field.dump();
    // No separator may open or close the list once the navigation items are gone.
    EXPECT_NE(field.front(), "separator") << field.dump();
    EXPECT_NE(field.back(), "separator") << field.dump();
}

TEST(ShellBridge, KeyOfAnEarlierLaunchOrNoKeyIsRefusedBeforeTheDispatcher) {
    KELTO_NEED_DISPLAY();
    std::string earlier;
    {
        DeskApp first;
        earlier = first.key();
    }
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    std::string key = app.key();
    EXPECT_EQ(key.size(), 20u);
    EXPECT_NE(key, earlier);

    const std::string refused = "the command bridge key of this call is missing or wrong";
    // A key from another launch, no key and an empty key all get the same refusal, whatever the
    // command.
    EXPECT_EQ(app.raw_call("main", {{"key", earlier}, {"cmd", "native_capabilities_catalog"}, {"args", {}}}),
              SortedJson({{"err", refused}}));
    EXPECT_EQ(app.raw_call("main", {{"cmd", "native_capabilities_catalog"}, {"args", {}}}), SortedJson({{"err", refused}}));
    EXPECT_EQ(app.raw_call("main", {{"key", ""}, {"cmd", "plugin:window|show"}, {"args", {}}}),
              SortedJson({{"err", refused}}));
    EXPECT_EQ(count_of(app.dispatched(), "native_capabilities_catalog"), 0);
    // One refused call asked to show the window, so it must still be hidden.
    EXPECT_TRUE(app.wait_visible("main", false, 1));

    // With this launch's key but without the document's token it is still
    // refused; the page interface, which has both, goes through.
    EXPECT_EQ(app.raw_call("main", {{"key", key}, {"cmd", "native_capabilities_catalog"}, {"args", {}}}),
              SortedJson({{"err", "this call is not from the window's current document"}}));
    EXPECT_EQ(count_of(app.dispatched(), "native_capabilities_catalog"), 0);
    auto ok = app.eval("main", "return typeof (await __KELTO__.invoke('native_capabilities_catalog')) === 'object';");
    // The page interface carries both key and token, so this call reaches the dispatcher exactly
    // once.
    EXPECT_EQ(ok, SortedJson({{"value", true}}));
    EXPECT_EQ(count_of(app.dispatched(), "native_capabilities_catalog"), 1);
}

TEST(ShellBridge, KeyNeverReachesScriptThroughObjectPrototype) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    // The script below hooks Object.prototype: toJSON and setters for args, bytes, doc and cmd
    // record every object that is serialized or given those names; the inside flag stops note from
    // recording its own JSON.stringify, which would call toJSON again, each setter makes the name
    // an own property so the assignment still takes effect, and all hooks are removed before the
    // script returns.
    ASSERT_TRUE(app.wait_loaded("main"));
    // Every object a hook sees, as text: a message with the key would show it.
    auto seen = app.value("main", R"(
        const seen = [];
        let inside = false;
        const note = (o) => {
            if (inside) return;
            inside = true;
            try { seen.push(JSON.stringify(o) || ""); } catch (e) {} finally { inside = false; }
        };
        Object.defineProperty(Object.prototype, "toJSON", { configurable: true, writable: true,
            value: function () { note(this); return this; } });
        for (const name of ["args", "bytes", "doc", "cmd"]) {
            Object.defineProperty(Object.prototype, name, { configurable: true,
                set(v) { note(this); Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); } });
        }
        const about = await __KELTO__.invoke("app_about", { probe: 1 });
        const bytes = await __KELTO__.invoke("list_subdirs", new Uint8Array([1, 2])).catch((e) => e);
        delete Object.prototype.toJSON;
        for (const name of ["args", "bytes", "doc", "cmd"]) delete Object.prototype[name];
        return { name: about.name, bytes, seen };
    )");
    // The hooked calls must still work: the app's name comes back, and the byte payload is refused
    // with its usual text.
    EXPECT_EQ(seen["name"], "Kelto Desk");
    EXPECT_TRUE(seen["bytes"].get<std::string>().find("bytes payload") != std::string::npos) << seen.dump();
    const std::string key = app.key();
    for (const auto& text : seen["seen"]) {
        // Neither the key's value nor a property named key may appear in anything the hooks saw.
        EXPECT_EQ(text.get<std::string>().find(key), std::string::npos) << text;
        EXPECT_EQ(text.get<std::string>().find("\"key\""), std::string::npos) << text;
    }
}

TEST(ShellBridge, CallWithTheKeyButAnotherDocumentChangesNothing) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    // The page holds a channel open through test_hold; after each forged call the held op must
    // report it neither closed nor failed to send.
    app.value("main",
              "window.c = new __KELTO__.Channel(); window.seen = []; c.onmessage = m => seen.push(m);"
              "await __KELTO__.invoke('test_hold', {channel: c}); return null;");
    const std::string key = app.key();
    const std::string not_current = "this call is not from the window's current document";
    // Each forged message carries this launch's key but a wrong, missing or empty document token,
    // or asks for a second token, and has its own expected refusal.
    const struct {
        const char* name;
        SortedJson message;
        std::string refusal;
    } forged[] = {
        {"another document", {{"key", key}, {"doc", "0123456789abcdef0123456789abcdef"}, {"cmd", "app_about"}, {"args", {}}},
         not_current},
        {"no document", {{"key", key}, {"cmd", "app_about"}, {"args", {}}}, not_current},
        {"empty document", {{"key", key}, {"doc", ""}, {"cmd", "plugin:window|show"}, {"args", {}}}, not_current},
        {"a second token", {{"key", key}, {"document", true}}, "this document already has its token"},
    };
    for (const auto& f : forged) {
        EXPECT_EQ(app.raw_call("main", f.message), SortedJson({{"err", f.refusal}})) << f.name;
        auto held = app.op({{"op", "held"}});
        EXPECT_EQ(held["ok"], SortedJson({{"closedCallback", false}, {"sendError", nullptr}})) << f.name;
    }
    // None of the forged calls reached the dispatcher, and the show request did not show the
    // window.
    EXPECT_EQ(count_of(app.dispatched(), "app_about"), 0);
    EXPECT_TRUE(app.wait_visible("main", false, 1));
    // The page's own document still works: its channel delivers, its calls go through.
    EXPECT_TRUE(app.wait_until("main", "window.seen.length === " + std::to_string(std::size(forged))));
    EXPECT_EQ(app.value("main", "return (await __KELTO__.invoke('app_about')).name;"), "Kelto Desk");
}

// Pairs a page expression with the exact text its rejection must carry.
struct Refusal {
    const char* call;  // a JavaScript expression
    const char* text;
};

TEST(ShellBridge, RefusalsReachThePageAsPlainText) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    const Refusal cases[] = {
        {"__KELTO__.invoke('no_such_command')", "Command no_such_command not found"},
        {"__KELTO__.invoke('plugin:os|hostname')", "Command plugin:os|hostname not allowed by ACL"},
        {"__KELTO__.invoke('plugin:window|set_size', {size: {width: 10, height: 10}})",
         "Command plugin:window|set_size not allowed by ACL"},
        {"__KELTO__.invoke('plugin:opener|open_path', {path: '/'})", "Command plugin:opener|open_path not allowed by ACL"},
        {"__KELTO__.invoke('plugin:nothing|at_all')", "Command plugin:nothing|at_all not allowed by ACL"},
        // Granted, but with no meaning here: an honest error, not a fake success.
        {"__KELTO__.invoke('plugin:window|activity_name', {})",
         "plugin:window|activity_name is not supported on this platform"},
        // A byte payload reaches the dispatcher marked as bytes.
        {"__KELTO__.invoke('list_subdirs', new Uint8Array([1, 2, 3]))",
         "invalid args `path` for command `list_subdirs`: command list_subdirs expected a value for key path but the "
         "IPC call used a bytes payload"},
        {"__KELTO__.invoke('list_subdirs', {})",
         "invalid args `path` for command `list_subdirs`: command list_subdirs missing required key path"},
    };
    for (const auto& c : cases) {
        auto r = app.eval("main", std::string("return await ") + c.call + ";");
        // Each call's rejection must be a plain string equal to the expected text, not an Error
        // object.
        EXPECT_EQ(r, SortedJson({{"thrown", c.text}, {"isString", true}})) << c.call;
    }
    // Granted commands still answer normally after the refusals.
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:os|platform');"), "linux");
    EXPECT_EQ(app.value("main", "return (await __KELTO__.invoke('app_about')).name;"), "Kelto Desk");
}

TEST(ShellBridge, WindowWithAnotherLabelGetsAppCommandsButNoShellCommands) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    app.open("other");
    app.open("settings");
    EXPECT_EQ(app.value("other", "return (await __KELTO__.invoke('app_about')).version;"), "0.6.1");
    for (const char* cmd : {"plugin:window|show", "plugin:event|listen", "plugin:os|platform"}) {
        // The same arguments go to every command in both windows, so the two differ only in label.
        auto r = app.eval("other", std::string("return await __KELTO__.invoke('") + cmd + "', {event: 'x', handler: 1});");
        EXPECT_EQ(r["thrown"], std::string("Command ") + cmd + " not allowed by ACL");
        // The settings window may call exactly what the main window may.
        auto s = app.eval("settings", std::string("return await __KELTO__.invoke('") + cmd + "', {event: 'x', handler: 1});");
        EXPECT_TRUE(s.contains("value")) << cmd << " " << s.dump();
    }
}

TEST(ShellBridge, RemoteLoopbackPageGetsNeitherKindOfCommand) {
    KELTO_NEED_DISPLAY();
    LoopbackPage page("<!doctype html><title>remote</title><p>remote page</p>");
    DeskApp app;
    app.open("settings");
    // The settings window is sent to the loopback page's address, outside the app's own pages.
    app.op({{"op", "navigate"}, {"window", "settings"}, {"url", page.url()}});
    ASSERT_TRUE(app.wait_loaded("settings", page.url()));
    // No bridge object is injected into that page.
    EXPECT_EQ(app.value("settings", "return typeof window.__KELTO__;"), "undefined");

    // Even a page that has the key is refused.
    std::string key = app.key();
    // Even with the key the call is refused by the ACL, and the dispatcher never sees it.
    EXPECT_EQ(app.raw_call("settings", {{"key", key}, {"cmd", "app_about"}, {"args", {}}}),
              SortedJson({{"err", "Command app_about not allowed by ACL"}}));
    EXPECT_EQ(app.raw_call("settings", {{"key", key}, {"cmd", "plugin:window|show"}, {"args", {}}}),
              SortedJson({{"err", "Command plugin:window|show not allowed by ACL"}}));
    EXPECT_EQ(count_of(app.dispatched(), "app_about"), 0);
}

TEST(ShellScreenshot, MainWindowShowsItsRenderedPage) {
    KELTO_NEED_DISPLAY();
    DeskApp app;
    ASSERT_TRUE(app.wait_loaded("main"));
    // The page shows its window, then draws something of its own.
    app.value("main", "await __KELTO__.showWindow(); return null;");
    ASSERT_TRUE(app.wait_visible("main", true));
    // Two animation frames and 300 ms more give the new block time to be painted.
    app.value("main",
              "const d = document.createElement('div'); d.textContent = 'Kelto Desk';"
              "d.style.cssText = 'font-size:64px;background:#1d4ed8;color:#fff;padding:40px';"
              "document.body.prepend(d);"
              "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
              "await new Promise(r => setTimeout(r, 300)); return null;");
    auto xid = app.op({{"op", "xid"}, {"window", "main"}})["ok"].get<std::uint64_t>();
    TempDir dir;
    std::string shot = dir / "main.png";
    // The fraction of the window in the page's blue; the first frames may
    // not be on screen yet.
    auto blue_share = [&] {
        // import captures the X window into the PNG; convert turns every pixel of the page's blue
        // white and all others black, so the mean is the blue share.
        run("import -window " + std::to_string(xid) + " " + shot + " 2>&1");
        return std::atof(run("convert " + shot +
                             " -fill black +opaque '#1d4ed8' -fill white -opaque '#1d4ed8' -format '%[fx:mean]' info: 2>&1")
                             .c_str());
    };
    double blue = 0;
    // Up to 40 tries 250 ms apart, about ten seconds, until more than 5% of the window is that
    // blue.
    for (int i = 0; i < 40 && blue <= 0.05; ++i) {
        blue = blue_share();
        if (blue <= 0.05) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_GT(blue, 0.05);
    // %k gives the number of distinct colours; more than two means more than a flat or two-tone
    // image.
    std::string colours = run("convert " + shot + " -format %k info: 2>&1");
    EXPECT_GT(std::atoi(colours.c_str()), 2) << colours;
}

}  // namespace
}  // namespace kelto::testing
