// What pages build through the shell in the real app under X with a window
// manager: menus popped up and chosen with the pointer and keys, a page's
// menu bar, images, tray icons on a stand-in status-notifier watcher, app
// listeners, and the page's resource table.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop_x.h"

namespace kelto::testing {
namespace {

// Returns the raw bytes of a file in the test data's images directory, for example
// "pixels-3x2.png", as a string.
std::string fixture(const std::string& name) { return read_file(std::string(KELTO_TESTDATA_DIR) + "/images/" + name); }

// Spells bytes as a JavaScript Uint8Array literal with one unsigned decimal per byte and a
// trailing comma that JavaScript accepts. For example, the bytes 0x01 0xFF become "new
// Uint8Array([1,255,])".
std::string js_bytes(const std::string& bytes) {
    std::string out = "new Uint8Array([";
    // Reading each byte as unsigned char keeps bytes above 127 from printing as negative numbers,
    // which the array would not take as written.
    for (unsigned char b : bytes) out += std::to_string(b) + ",";
    return out + "])";
}

// The page's answer to one shell command: {"value":…} or {"thrown":…}.
SortedJson call(DesktopApp& app, const std::string& window, const std::string& cmd, const std::string& args_js = "{}") {
    // The command name goes between single quotes and args_js is pasted in as raw script. That
    // lets the arguments name page globals such as __menu.m, but the name itself must not contain
    // a quote.
    return app.eval(window, "return await __KELTO__.invoke('" + cmd + "', " + args_js + ");");
}
// Checks that the command succeeded and returns its value. If the command failed, it returns JSON
// null, so the caller's comparison fails instead of reading a missing field.
SortedJson ok(DesktopApp& app, const std::string& window, const std::string& cmd, const std::string& args_js = "{}") {
    auto r = call(app, window, cmd, args_js);
    EXPECT_TRUE(r.contains("value")) << cmd << " " << args_js << ": " << r.dump();
    return r.value("value", SortedJson());
}
// Checks that the command was refused and returns the thrown message. If nothing was thrown it
// returns an empty string, so a caller's find() gives npos and its EXPECT_NE fails.
std::string refused(DesktopApp& app, const std::string& window, const std::string& cmd, const std::string& args_js) {
    auto r = call(app, window, cmd, args_js);
    EXPECT_TRUE(r.contains("thrown")) << cmd << " " << args_js << ": " << r.dump();
    return r.value("thrown", "");
}

// Resets __chosen and pushes each 'kelto:menu' payload, the chosen item's id, onto it. Run before
// a popup so that counts start at zero.
const char* kListenMenu =
    "window.__chosen = []; await __KELTO__.listen('kelto:menu', (e) => __chosen.push(e.payload));";

// Builds a menu in main's page: Alpha, More ▸ Beta, Gamma (check). Its rid.
std::uint32_t sample_menu(DesktopApp& app) {
    // Each 'new' answers with an array whose first element is the rid. Beta is made before More
    // because a submenu takes its items when it is created. The order Alpha, More, Gamma is what
    // the later clicks and key presses count on. The rids stay in window.__menu for later argument
    // strings.
    auto r = app.value("main",
                       "const n = (kind, options) => __KELTO__.invoke('plugin:menu|new', {kind, options});"
                       "const [a] = await n('MenuItem', {id: 'alpha', text: 'Alpha'});"
                       "const [b] = await n('MenuItem', {id: 'beta', text: 'Beta', accelerator: 'Ctrl+Shift+J'});"
                       "const [more] = await n('Submenu', {id: 'more', text: 'More', items: [b]});"
                       "const [g] = await n('Check', {id: 'gamma', text: 'Gamma'});"
                       "const [m] = await n('Menu', {items: [a, more, g]});"
                       "window.__menu = {a, b, more, g, m}; return m;");
    return r.get<std::uint32_t>();
}

// Reloads a window's page and waits for the new document.
void reload(DesktopApp& app, const std::string& window) {
    // A marker set in the old document. The reloaded document does not have it, so its absence
    // proves a new page.
    app.value(window, "window.__before_reload = true;");
    app.op({{"op", "reload"}, {"window", window}});
    // Waits until the marker is gone, the new document has finished loading and the bridge object
    // is there again, so later invokes reach the new page.
    ASSERT_TRUE(app.wait_until(window, "!window.__before_reload && document.readyState === 'complete' && !!window.__KELTO__"));
}

void popup_at_pointer(DesktopApp& app) {
    // The window is activated with --sync so that it has focus before the menu pops up. The
    // pointer is placed 200,200 inside it, which gives the menu a known corner to move from.
    std::string id = app.xid("main");
    run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool mousemove --window " + id + " 200 200");
    // The menu pops up at the pointer, so its top-left corner is where xdotool left the pointer.
    ok(app, "main", "plugin:menu|popup", "{rid: __menu.m}");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the menu maps and grabs
}

TEST(DesktopPageMenu, PoppedUpMenuItemsReachThePageAsEvents) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    app.value("main", kListenMenu);
    sample_menu(app);

    // The first item, clicked with the pointer.
    popup_at_pointer(app);
    // From the menu's corner at the pointer, 30 right and 14 down lands inside the first row,
    // Alpha.
    run("xdotool mousemove_relative 30 14 click 1");
    ASSERT_TRUE(app.wait_until("main", "__chosen.length === 1"));
    // The submenu's item, by keys; then the check item.
    popup_at_pointer(app);
    // The first Down lights Alpha and the second lights More. Right opens the submenu onto its
    // first item, Beta, and Return chooses it, which is the "beta" the test expects second.
    run("xdotool key Down Down Right Return");
    ASSERT_TRUE(app.wait_until("main", "__chosen.length === 2"));
    popup_at_pointer(app);
    // Three Downs reach Gamma, the third row. Choosing a check item toggles it, which is why Gamma
    // reads as checked below.
    run("xdotool key Down Down Down Return");
    ASSERT_TRUE(app.wait_until("main", "__chosen.length === 3"));
    // Payloads arrive in the order the items were chosen, so the array order matters.
    EXPECT_EQ(app.value("main", "return __chosen;"), SortedJson::array({"alpha", "beta", "gamma"}));
    EXPECT_EQ(ok(app, "main", "plugin:menu|is_checked", "{rid: __menu.g}"), true);

    // The menu as data: its items, their state, a removal.
    EXPECT_EQ(ok(app, "main", "plugin:menu|items", "{rid: __menu.m}"),
              SortedJson::parse("[[" + std::to_string(app.value("main", "return __menu.a;").get<int>()) +
                                ",\"alpha\",\"MenuItem\"],[" +
                                std::to_string(app.value("main", "return __menu.more;").get<int>()) +
                                ",\"more\",\"Submenu\"],[" + std::to_string(app.value("main", "return __menu.g;").get<int>()) +
                                ",\"gamma\",\"Check\"]]"));
    // Each entry of items is [rid, id, kind], as the expected triples show. Alpha's enabled state
    // and text are now changed and read back through their getters.
    ok(app, "main", "plugin:menu|set_enabled", "{rid: __menu.a, enabled: false}");
    EXPECT_EQ(ok(app, "main", "plugin:menu|is_enabled", "{rid: __menu.a}"), false);
    ok(app, "main", "plugin:menu|set_text", "{rid: __menu.a, text: 'Renamed'}");
    EXPECT_EQ(ok(app, "main", "plugin:menu|text", "{rid: __menu.a}"), "Renamed");
    // Positions count from zero over Alpha, More, Gamma, so position 1 is More. The removed entry
    // comes back, and index 1 of that entry is its id.
    EXPECT_EQ(ok(app, "main", "plugin:menu|remove_at", "{rid: __menu.m, position: 1}")[1], "more");
    EXPECT_EQ(ok(app, "main", "plugin:menu|get", "{rid: __menu.m, id: 'gamma'}")[1], "gamma");
    // After the removal no item has the id 'more', and get answers null rather than throwing.
    EXPECT_EQ(ok(app, "main", "plugin:menu|get", "{rid: __menu.m, id: 'more'}"), SortedJson());

    // Shapes that would make no sense are refused.
    struct Case {
        // cmd and args are passed to refused(), and text is a fragment that the thrown message
        // must contain.
        const char* cmd;
        const char* args;
        const char* text;
    } cases[] = {
        {"plugin:menu|append", "{rid: __menu.more, items: [__menu.more]}", "cannot hold itself"},
        {"plugin:menu|append", "{rid: __menu.m, items: [__menu.m]}", "use a submenu"},
        {"plugin:menu|new", "{kind: 'Predefined', options: {item: 'Services'}}", "no meaning on this platform"},
        {"plugin:menu|new", "{kind: 'MenuItem', options: {text: 'x', accelerator: 'Ctrl+Nope'}}", "cannot be read"},
        {"plugin:menu|set_checked", "{rid: __menu.a, checked: true}", "is not a check item"},
        {"plugin:menu|append", "{rid: __menu.a, items: []}", "is not a menu or submenu"},
    };
    // Only a substring is required, so messages may carry more detail. The args are streamed so
    // that a failure names its case.
    for (const auto& c : cases) EXPECT_NE(refused(app, "main", c.cmd, c.args).find(c.text), std::string::npos) << c.args;
}

TEST(DesktopPageMenu, WindowMenuReplacesTheBarUntilThePageGoes) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    // A driver op read outside the page: "ok" holds the titles of the window's top-level menus.
    // The built-in bar is kept so it can be compared after the reload.
    SortedJson builtin = app.op({{"op", "menubar"}, {"window", "main"}})["ok"];
    ASSERT_GE(builtin.size(), 3u) << builtin.dump();
    app.value("main", kListenMenu);
    sample_menu(app);
    // The bar is one submenu, 'Page', holding Alpha and More. Beta, with its Ctrl+Shift+J
    // accelerator, therefore sits under Page ▸ More.
    app.value("main",
              "const [top] = await __KELTO__.invoke('plugin:menu|new', {kind: 'Submenu', options: {text: 'Page', items: [__menu.a, __menu.more]}});"
              "const [bar] = await __KELTO__.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [top]}});"
              "await __KELTO__.invoke('plugin:menu|set_as_window_menu', {rid: bar}); window.__bar = bar;");
    EXPECT_EQ(app.op({{"op", "menubar"}, {"window", "main"}})["ok"], SortedJson::array({"Page"}));

    // The bar's own accelerator works in the window; a change shows in it.
    app.keys("main", "ctrl+shift+j");
    ASSERT_TRUE(app.wait_until("main", "__chosen.length === 1"));
    EXPECT_EQ(app.value("main", "return __chosen;"), SortedJson::array({"beta"}));
    // Appending to a bar that is already set shows up without setting it again, as the next
    // menubar read expects.
    app.value("main", "const [t] = await __KELTO__.invoke('plugin:menu|new', {kind: 'Submenu', options: {text: 'Later'}});"
                      "await __KELTO__.invoke('plugin:menu|append', {rid: __bar, items: [t]});");
    // An always-true condition, used only as a round trip through the page before the bar is read
    // from outside.
    ASSERT_TRUE(app.wait_until("main", "true"));
    EXPECT_EQ(app.op({{"op", "menubar"}, {"window", "main"}})["ok"], SortedJson::array({"Page", "Later"}));
    // Closing the menu's resource keeps the bar; the page going brings the built-in one back.
    ok(app, "main", "plugin:resources|close", "{rid: __bar}");
    EXPECT_EQ(app.op({{"op", "menubar"}, {"window", "main"}})["ok"], SortedJson::array({"Page", "Later"}));
    // The reload ends the page that set the bar. The built-in bar returns, and alive 0 means none
    // of the old page's resources survive.
    reload(app, "main");
    EXPECT_EQ(app.op({{"op", "menubar"}, {"window", "main"}})["ok"], builtin);
    EXPECT_EQ(app.op({{"op", "resources"}, {"window", "main"}})["ok"]["alive"], 0);
}

TEST(DesktopPageImages, DecodedFromRealBytesAndRefusedWhenBadOrTooLarge) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    // Image commands need only a loaded page, not a shown window.
    ASSERT_TRUE(app.wait_loaded("main"));
    std::string png = fixture("pixels-3x2.png");
    // The Uint8Array literal is the whole argument. The answer is the image's rid, a number that
    // is dumped back into script text.
    auto rid = ok(app, "main", "plugin:image|from_bytes", js_bytes(png));
    std::string r = "{rid: " + rid.dump() + "}";
    // The fixture's six pixels are listed row by row, four RGBA numbers each, 24 in all. The third
    // pixel keeps blue 255 under alpha 0, so colour is not scaled by alpha.
    EXPECT_EQ(ok(app, "main", "plugin:image|size", r), SortedJson::parse(R"({"width":3,"height":2})"));
    EXPECT_EQ(ok(app, "main", "plugin:image|rgba", r),
              SortedJson::parse("[255,0,0,255, 0,255,0,128, 0,0,255,0, 1,2,3,4, 250,251,252,253, 255,255,255,255]"));
    // The same file by path, and raw pixels.
    std::string path = std::string(KELTO_TESTDATA_DIR) + "/images/pixels-3x2.png";
    // The path is JSON-encoded so that it is a valid script string whatever characters it holds.
    auto by_path = ok(app, "main", "plugin:image|from_path", "{path: " + SortedJson(path).dump() + "}");
    EXPECT_EQ(ok(app, "main", "plugin:image|rgba", "{rid: " + by_path.dump() + "}"), ok(app, "main", "plugin:image|rgba", r));
    // The same pixels as an icon (32 bits, kept exactly) and as a JPEG (no
    // alpha: opaque, and lossy, so only its size and alpha are sure).
    auto icon = ok(app, "main", "plugin:image|from_bytes", js_bytes(fixture("pixels-3x2.ico")));
    // The icon's pixels must match the PNG's exactly, including the partial and zero alphas.
    EXPECT_EQ(ok(app, "main", "plugin:image|rgba", "{rid: " + icon.dump() + "}"), ok(app, "main", "plugin:image|rgba", r));
    auto jpeg = ok(app, "main", "plugin:image|from_bytes", js_bytes(fixture("pixels-3x2.jpg")));
    EXPECT_EQ(ok(app, "main", "plugin:image|size", "{rid: " + jpeg.dump() + "}"), SortedJson::parse(R"({"width":3,"height":2})"));
    const SortedJson jpeg_rgba = ok(app, "main", "plugin:image|rgba", "{rid: " + jpeg.dump() + "}");
    ASSERT_EQ(jpeg_rgba.size(), 24u);
    // Indexes 3, 7, … 23 are the alpha bytes of pixels 0 to 5. For example, i = 11 is pixel 11 / 4
    // = 2.
    for (std::size_t i = 3; i < 24; i += 4) EXPECT_EQ(jpeg_rgba[i], 255) << "alpha of pixel " << i / 4;
    // Width 2 and height 1 need 2 × 1 × 4 = 8 bytes, and exactly 8 are given.
    auto raw = ok(app, "main", "plugin:image|new", "{rgba: [1,2,3,4,5,6,7,8], width: 2, height: 1}");
    EXPECT_EQ(ok(app, "main", "plugin:image|size", "{rid: " + raw.dump() + "}"), SortedJson::parse(R"({"width":2,"height":1})"));

    std::string corrupt = png;
    // XOR with 0x5a changes one byte 20 from the end and keeps the length, so only the content is
    // damaged.
    corrupt[corrupt.size() - 20] ^= 0x5a;  // inside the compressed rows
    // Keeps just the first 40 bytes of the same PNG.
    std::string truncated = png.substr(0, 40);
    struct Case {
        std::string cmd, args, text;
    } cases[] = {
        {"from_bytes", js_bytes(corrupt), "cannot be decoded"},
        {"from_bytes", js_bytes(truncated), "cannot be decoded"},
        {"from_bytes", js_bytes("GIF89a not allowed"), "not PNG, JPEG or ICO"},
        {"from_bytes", js_bytes(fixture("wide-9000x1.png")), "too large: 9000x1 pixels"},
        {"new", "{rgba: [], width: 5000, height: 4000}", "too large: 5000x4000 pixels"},
        {"new", "{rgba: [1,2,3], width: 1, height: 1}", "holds 3 bytes"},
        {"new", "{rgba: [1,2,3,256], width: 1, height: 1}", "expected a sequence of bytes"},
        {"from_path", "{path: 'pixels-3x2.png'}", "must be absolute"},
        {"from_path", "{path: " + SortedJson(std::string(KELTO_TESTDATA_DIR)).dump() + "}", "not a regular file"},
        {"from_path", "{path: '/nonexistent/x.png'}", "No such file or directory (os error 2)"},
    };
    // Each case is prefixed with "plugin:image|". The message must contain the case's text, for
    // example the 5000x4000 size refused even though no rgba bytes were given, or a 1x1 image
    // given 3 bytes instead of 4.
    for (const auto& c : cases)
        EXPECT_NE(refused(app, "main", "plugin:image|" + c.cmd, c.args).find(c.text), std::string::npos) << c.cmd << " " << c.text;
}

TEST(DesktopPageResources, OtherPagesIdsAreUnknownAndCyclesLeaveNothingBehind) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    // A hidden second window. Its page has its own resource table, separate from main's.
    ASSERT_EQ(app.op({{"op", "open"}, {"label", "settings"}, {"url", "__test__/blank.html"}, {"visible", false}})["ok"], SortedJson());
    ASSERT_TRUE(app.wait_loaded("settings"));
    auto image = ok(app, "main", "plugin:image|new", "{rgba: [0,0,0,0], width: 1, height: 1}").dump();
    // Index 0 of the answer is the new menu's rid, dumped to text so that it can be spliced into
    // argument strings.
    auto menu = ok(app, "main", "plugin:menu|new", "{kind: 'Menu'}")[0].dump();
    auto own = ok(app, "settings", "plugin:menu|new", "{kind: 'MenuItem', options: {text: 'x'}}")[0].dump();
    // Main's rids are used from the settings page. The expected message names the image rid for
    // the two image-rid commands and the menu rid for the others. In the append case the menu is
    // reported unknown, not the item that settings does own.
    for (auto [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"plugin:image|size", "{rid: " + image + "}"},
             {"plugin:resources|close", "{rid: " + image + "}"},
             {"plugin:menu|append", "{rid: " + menu + ", items: [" + own + "]}"},
             {"plugin:menu|set_as_window_menu", "{rid: " + menu + "}"},
         })
        EXPECT_NE(refused(app, "settings", cmd, args).find("unknown resource id " + (cmd == "plugin:image|size" || cmd == "plugin:resources|close" ? image : menu)),
                  std::string::npos) << cmd;
    // Nor can main use the settings page's item.
    EXPECT_EQ(refused(app, "main", "plugin:menu|append", "{rid: " + menu + ", items: [" + own + "]}"), "unknown resource id " + own);
    // An id that was never made gets the same message as another page's id.
    EXPECT_EQ(refused(app, "main", "plugin:resources|close", "{rid: 999999}"), "unknown resource id 999999");
    // Closing the settings window must leave main's resources alone, so main can still close both
    // of them.
    app.op({{"op", "close"}, {"window", "settings"}});
    ok(app, "main", "plugin:resources|close", "{rid: " + image + "}");
    ok(app, "main", "plugin:resources|close", "{rid: " + menu + "}");

    // Images, items with icons, submenus and menu bars, made and dropped.
    const std::string cycles =
        "const inv = __KELTO__.invoke; const px = Array(16 * 16 * 4).fill(7);"
        "for (let i = 0; i < COUNT; i++) {"
        " const img = await inv('plugin:image|new', {rgba: px, width: 16, height: 16});"
        " const [it] = await inv('plugin:menu|new', {kind: 'Icon', options: {text: 'i' + i, icon: img, accelerator: 'Ctrl+Shift+F' + (1 + i % 12)}});"
        " const [sub] = await inv('plugin:menu|new', {kind: 'Submenu', options: {text: 's', items: [it]}});"
        " const [m] = await inv('plugin:menu|new', {kind: 'Menu', options: {items: [sub]}});"
        " await inv('plugin:menu|set_as_window_menu', {rid: m});"
        " for (const r of [img, it, sub, m]) await inv('plugin:resources|close', {rid: r});"
        "} return true;";
    // Reads the app's resident size in KiB from the VmRSS line of its /proc status. stol skips the
    // padding and stops at " kB". Returns -1 if the line is missing.
    auto rss_kb = [&] {
        std::string status = read_file("/proc/" + std::to_string(app.pid()) + "/status");
        auto at = status.find("VmRSS:");
        return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
    };
    // Replaces the first COUNT in the script with n.
    auto with = [&](int n) {
        std::string js = cycles;
        js.replace(js.find("COUNT"), 5, std::to_string(n));
        return js;
    };
    app.value("main", with(100));  // warm up the allocators and GTK's caches
    // Measured after the warm-up, so that one-time growth is not counted against the 1000 cycles.
    long before = rss_kb();
    app.value("main", with(1000));
    auto counts = app.op({{"op", "resources"}, {"window", "main"}})["ok"];
    // Only the last menu, held by its bar: itself, its submenu, the item and its image.
    EXPECT_EQ(counts["page"], 0);
    EXPECT_EQ(counts["alive"], 4);
    long growth = rss_kb() - before;
    // The limit is 16 × 1024 KiB, that is 16 MiB, over 1000 cycles.
    EXPECT_LT(growth, 16 * 1024) << "the process grew by " << growth << " KiB over 1000 cycles";
    reload(app, "main");
    EXPECT_EQ(app.op({{"op", "resources"}, {"window", "main"}})["ok"]["alive"], 0);
}

TEST(DesktopPageApp, BundleTypeThemeListenerAndTheCommandsWithoutAMeaningHere) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    ASSERT_TRUE(app.wait_loaded("main"));
    // bundle_type answers null here.
    EXPECT_EQ(ok(app, "main", "plugin:app|bundle_type"), SortedJson());
    // Starting light makes the switch to dark a real change, so exactly one event is expected.
    app.op({{"op", "theme"}, {"dark", false}});
    // A Channel is the handler, and each message it delivers is pushed onto __themes.
    app.value("main",
              "window.__themes = []; window.__ch = new __KELTO__.Channel(); __ch.onmessage = (m) => __themes.push(m);"
              "await __KELTO__.invoke('plugin:app|register_listener', {event: 'theme-changed', handler: __ch});");
    app.op({{"op", "theme"}, {"dark", true}});
    ASSERT_TRUE(app.wait_until("main", "__themes.length === 1"));
    EXPECT_EQ(app.value("main", "return __themes;"), SortedJson::array({"dark"}));
    // The listener is removed by the channel's id. The switch back to light must then add nothing.
    ok(app, "main", "plugin:app|remove_listener", "{event: 'theme-changed', channelId: __ch.id}");
    app.op({{"op", "theme"}, {"dark", false}});
    // Waits 300 ms inside the page so that a late message would have time to arrive before the
    // count is read.
    app.value("main", "await new Promise((r) => setTimeout(r, 300));");
    EXPECT_EQ(app.value("main", "return __themes.length;"), 1);
    EXPECT_NE(refused(app, "main", "plugin:app|register_listener", "{event: 'back-button', handler: __ch}").find("not delivered on this platform"),
              std::string::npos);

    // Each of these commands is refused with exactly "<command> is not supported on this
    // platform".
    for (const char* name : {"menu|set_as_help_menu_for_nsapp", "menu|set_as_windows_menu_for_nsapp", "window|activity_name",
                             "window|scene_identifier", "webview|internal_toggle_devtools"})
        EXPECT_EQ(refused(app, "main", std::string("plugin:") + name, "{}"), std::string("plugin:") + name + " is not supported on this platform");
}

// A stand-in status-notifier watcher with a host, on a throw-away bus.
class Watcher {
public:
    // Starts the serving thread and blocks until the watcher's bus name is owned. When
    // construction returns, the app can find a watcher that says a host is registered.
    explicit Watcher(const std::string& address) : address_(address) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return owned_; });
    }
    // serve() sets loop_ before it signals owned_, so loop_ is set by the time the destructor
    // quits the loop. Joining then waits for serve's cleanup.
    ~Watcher() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    // The bus name and path of the first item registered.
    std::pair<std::string, std::string> item(int seconds = 20) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::seconds(seconds), [this] { return !items_.empty(); });
        return items_.empty() ? std::pair<std::string, std::string>() : items_.front();
    }

private:
    void serve() {
        // A private context, pushed as the thread default, makes the connection's callbacks run on
        // this thread's loop and not on the test thread.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // Connects to the throw-away bus as a message-bus client and blocks until connected.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Introspection data for the watcher interface, giving the two register methods, three
        // readable properties and the registration signal.
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer self) {
                // Only item registrations are recorded. A host registration just gets the empty
                // reply below.
                if (std::string(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    auto* w = static_cast<Watcher*>(self);
                    std::lock_guard lock(w->mutex_);
                    // Items name their object path; the bus name is the sender.
                    std::string s = service;
                    // A leading '/' means the item sent its object path, so the bus name is the
                    // sender. For example, "/x/Item" from ":1.5" is recorded as (":1.5",
                    // "/x/Item"). Otherwise the string is taken as the bus name, with the path
                    // "/StatusNotifierItem".
                    w->items_.emplace_back(s[0] == '/' ? sender : s, s[0] == '/' ? s : "/StatusNotifierItem");
                    w->ready_.notify_all();
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) -> GVariant* {
                std::string n = name;
                if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (n == "ProtocolVersion") return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr, {}};
        // `this` is the user data, which is how the static method handler reaches items_ and
        // ready_.
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
        // The acquired callback sets owned_ under the mutex and wakes the constructor's wait.
        g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     +[](GDBusConnection*, const gchar*, gpointer self) {
                                         auto* w = static_cast<Watcher*>(self);
                                         std::lock_guard lock(w->mutex_);
                                         w->owned_ = true;
                                         w->ready_.notify_all();
                                     },
                                     nullptr, this, nullptr);
        // Runs until the destructor quits the loop, then frees everything in the reverse order of
        // its setup.
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(info);
        g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    // Guards owned_ and items_, which are written by bus callbacks on the serving thread and read
    // by the constructor and item() on the test thread.
    std::mutex mutex_;
    std::condition_variable ready_;
    bool owned_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
};

// One D-Bus call on the throw-away bus; null when it fails.
GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* method, GVariant* params) {
    // Blocks for at most 5000 ms. Errors are dropped, so any failure, including a vanished peer,
    // returns null.
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

std::string item_property(GDBusConnection* bus, const std::pair<std::string, std::string>& item, const char* property) {
    GVariant* r = bus_call(bus, item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!r) return "<none>";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : g_variant_print(v, FALSE);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

// The labels of a dbusmenu layout, depth first, with their ids.
void labels(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
    // A layout node is (id, properties, children), and each child is boxed in a variant. A
    // parent's label is added before its children's, so Alpha, More, Beta, Gamma come out in menu
    // order. A node without a label, such as the root, is skipped but its children are still
    // walked.
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        labels(child, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

TEST(DesktopTray, ShowsTitleTooltipAndMenuOverDBusAndRefusesWithoutAHost) {
    KELTO_NEED_WINDOW_MANAGER();
    std::string display = std::getenv("DISPLAY");  // the throw-away bus unsets it
    // A private session bus for this test only, taken down at the end.
    GTestDBus* dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus);
    // Restoring DISPLAY lets the app started below still reach the X server.
    setenv("DISPLAY", display.c_str(), 1);
    std::string address = g_test_dbus_get_bus_address(dbus);
    {
        TempDir home;
        // The app is pointed at the throw-away bus and given its own runtime directory under the
        // temporary home.
        DesktopApp app(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_RUNTIME_DIR", home.path()}});
        app.show("main");
        // No watcher owns its name yet, so creating a tray must be refused.
        EXPECT_NE(refused(app, "main", "plugin:tray|new", "{options: {title: 'x'}}").find("no status-notifier host runs"),
                  std::string::npos);

        // The watcher starts only after the refusal, so the tray below is the first item to
        // register.
        Watcher watcher(address);
        app.value("main", kListenMenu);
        sample_menu(app);
        app.value("main", "window.__icon = await __KELTO__.invoke('plugin:image|from_bytes', " + js_bytes(fixture("pixels-3x2.png")) + ");"
                          "const [t] = await __KELTO__.invoke('plugin:tray|new', {options: {id: 'main-tray', title: 'Kelto Test',"
                          " tooltip: 'Two agents running', icon: __icon, menu: __menu.m}}); window.__tray = t;");
        auto item = watcher.item();
        ASSERT_FALSE(item.first.empty());
        // A separate client connection, used to read the item the way a host would.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        EXPECT_EQ(item_property(bus, item, "Title"), "Kelto Test");
        // The tooltip is checked through the IconAccessibleDesc property, as the expected value
        // shows.
        EXPECT_EQ(item_property(bus, item, "IconAccessibleDesc"), "Two agents running");
        EXPECT_EQ(item_property(bus, item, "Status"), "Active");
        // The icon is a file in IconThemePath named IconName plus ".png".
        std::string icon = item_property(bus, item, "IconThemePath") + "/" + item_property(bus, item, "IconName") + ".png";
        // Bytes 1 to 3 of a PNG signature spell "PNG", so this proves that a real PNG was written.
        EXPECT_EQ(read_file(icon).substr(1, 3), "PNG") << icon;
        EXPECT_EQ(ok(app, "main", "plugin:tray|get_by_id", "{id: 'main-tray'}"), app.value("main", "return __tray;"));

        // The menu as the host sees it; an item chosen there reaches the page.
        std::string menu_path = item_property(bus, item, "Menu");
        // GetLayout with parent 0, depth -1 (all levels) and no property filter answers (revision,
        // layout). Child 1 is the root node.
        GVariant* layout = bus_call(bus, item.first, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        ASSERT_NE(layout, nullptr);
        GVariant* root = g_variant_get_child_value(layout, 1);
        std::vector<std::pair<int, std::string>> found;
        labels(root, found);
        g_variant_unref(root);
        g_variant_unref(layout);
        std::vector<std::string> texts;
        for (auto& [id, text] : found) texts.push_back(text);
        EXPECT_EQ(texts, (std::vector<std::string>{"Alpha", "More", "Beta", "Gamma"}));
        // Depth-first order puts Beta at index 2. Sending "clicked" with its id must reach the
        // page just as a click does.
        GVariant* clicked = bus_call(bus, item.first, menu_path, "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", found.at(2).first, "clicked", g_variant_new_int32(0), 0u));
        if (clicked) g_variant_unref(clicked);
        ASSERT_TRUE(app.wait_until("main", "__chosen.length === 1"));
        EXPECT_EQ(app.value("main", "return __chosen;"), SortedJson::array({"beta"}));

        ok(app, "main", "plugin:tray|set_title", "{rid: __tray, title: 'Renamed'}");
        // Hiding the tray shows up on the bus as Status "Passive".
        ok(app, "main", "plugin:tray|set_visible", "{rid: __tray, visible: false}");
        EXPECT_TRUE(app.wait_until("main", "true"));
        EXPECT_EQ(item_property(bus, item, "Title"), "Renamed");
        EXPECT_EQ(item_property(bus, item, "Status"), "Passive");
        // The id 'main-tray' is still taken by the hidden tray, so a second tray with it is
        // refused.
        EXPECT_NE(refused(app, "main", "plugin:tray|new", "{options: {id: 'main-tray'}}").find("already exists"), std::string::npos);

        // The page going takes its icon off the bus and its icon file away.
        reload(app, "main");
        EXPECT_EQ(item_property(bus, item, "Title"), "<none>");
        EXPECT_EQ(read_file(icon), "");
        // The inner block ends the app and its home before the bus goes down below.
        g_object_unref(bus);
    }
    g_test_dbus_down(dbus);
    g_object_unref(dbus);
}

}  // namespace
}  // namespace kelto::testing
