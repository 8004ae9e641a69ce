// Menu accelerators, the settings window and the desktop plug-ins in the
// real app, under X with a window manager.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop_x.h"

namespace kelto::testing {
namespace {

// Run in a page, this records the payload of each kelto:nav and kelto:settings-tab event in
// window.__got, in arrival order, so a test can count and compare them.
const char* kListen =
    "window.__got = {nav: [], tab: []};"
    "await __KELTO__.listen('kelto:nav', (e) => __got.nav.push(e.payload));"
    "await __KELTO__.listen('kelto:settings-tab', (e) => __got.tab.push(e.payload));";

// The window-state file inside the test's own home, written when the app quits and read when it
// launches.
std::string state_file(const TempDir& home) { return home / ".config/com.kelto.kelto/.window-state.json"; }

// The client area as the X server has it: x, y, width, height.
std::vector<int> geometry(const std::string& xid) {
    std::string info = run("xwininfo -id " + xid);
    std::vector<int> out;
    for (const char* key : {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"}) {
        auto at = info.find(key);
        // Each value is the integer after its label; a missing label gives -1, so indexes 2 and 3
        // are always width and height.
        out.push_back(at == std::string::npos ? -1 : std::stoi(info.substr(at + std::strlen(key))));
    }
    return out;
}

// Both EWMH atoms must be set; a window maximized only vertically counts as not maximized.
bool maximized(const std::string& xid) {
    std::string state = run("xprop -id " + xid + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// Waits (bounded) for what the window manager brings about.
template <class F>
bool eventually(F condition) {
    // Polls every 50 ms for up to 20 s; false means the condition never held before the deadline,
    // and callers wrap the result in ASSERT or EXPECT.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Shows main and has the window manager resize it; its X id.
std::string shown_main_sized(DesktopApp& app, int width, int height) {
    app.show("main");
    std::string id = app.xid("main");
    // --sync makes xdotool wait for the resize; the X check below then confirms it, e.g. 900 and
    // 650 at indexes 2 and 3.
    run("xdotool windowsize --sync " + id + " " + std::to_string(width) + " " + std::to_string(height));
    EXPECT_TRUE(eventually([&] { return geometry(id)[2] == width && geometry(id)[3] == height; }));
    // The app itself has seen the new size, not only the X server.
    EXPECT_TRUE(app.wait_until("main", "((s) => s.width === " + std::to_string(width) + " && s.height === " +
                                           std::to_string(height) +
                                           ")(await __KELTO__.invoke('plugin:window|inner_size'))"));
    return id;
}

// Asks main's page to call a plug-in command that ends this process.
void ask(DesktopApp& app, const std::string& invoke) {
    // The invoke is not awaited in the page, since the command ends the process that would answer
    // it.
    app.send({{"op", "eval"}, {"window", "main"}, {"js", "__KELTO__.invoke(" + invoke + ");"}});
}

bool ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // An empty stat means the process entry is gone; ") Z" matches the state field of a zombie,
    // which has exited but is not yet reaped.
    return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The name is anchored at both ends so only the dialog matches; xdotool prints one decimal id per
// line, nothing when none.
std::string about_ids() { return run("xdotool search --name '^About Kelto Desk$' 2>/dev/null"); }

// The application menu is the first of the bar at the top of main; About is
// its first item.
void choose_about_in(const std::string& main_id) {
    // The click at 30,10 in main's coordinates lands on the first menu of the bar; the 0.3 s pause
    // lets it open before Down moves to About and Return picks it.
    run("xdotool windowactivate --sync " + main_id + " >/dev/null 2>&1; xdotool mousemove --window " + main_id +
        " 30 10 click 1; sleep 0.3; xdotool key Down Return");
}

TEST(DesktopMenu, ViewKeysNavigateFromBothWindowsAndCtrlCommaOpensSettingsOnce) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    app.value("main", kListen);

    // Ctrl+1 to Ctrl+5 each emit one kelto:nav event, in the view order checked below.
    app.keys("main", "ctrl+1 ctrl+2 ctrl+3 ctrl+4 ctrl+5");
    ASSERT_TRUE(app.wait_until("main", "__got.nav.length === 5"));
    EXPECT_EQ(app.value("main", "return __got.nav;"),
              SortedJson::array({"workspace", "terminal", "providers", "capabilities", "about"}));

    // Keys the terminal needs reach the page, and Ctrl+W closes nothing.
    app.value("main",
              "window.__keys = []; document.addEventListener('keydown', (e) => {"
              " if ((e.ctrlKey && e.key !== 'Control') || e.key === 'F10') __keys.push(e.key.toLowerCase()); });");
    // F10 would otherwise open the menu bar and take the keys after it.
    app.keys("main", "F10 ctrl+c ctrl+w ctrl+z ctrl+d ctrl+l");
    // Six, as F10 and all five Ctrl keys must reach the page; a key taken by the menu, or a closed
    // window, would stall this wait.
    ASSERT_TRUE(app.wait_until("main", "__keys.length === 6"));
    EXPECT_EQ(app.value("main", "return __keys;"), SortedJson::array({"f10", "c", "w", "z", "d", "l"}));
    EXPECT_TRUE(app.visible("main"));

    // Ctrl+comma opens the settings window; wait_loaded then polls until its page has booted.
    app.keys("main", "ctrl+comma");
    ASSERT_TRUE(app.wait_loaded("settings"));
    app.show("settings");
    app.value("settings", kListen);
    EXPECT_EQ(app.value("settings", "return location.href;"), "kelto://localhost/settings.html");

    // The same keys work while the settings window has the focus.
    app.keys("settings", "ctrl+3");
    ASSERT_TRUE(app.wait_until("settings", "__got.nav.length === 1"));
    EXPECT_EQ(app.value("settings", "return __got.nav;"), SortedJson::array({"providers"}));
    // Main gets the same nav event as settings: its five earlier ones plus this one make six.
    ASSERT_TRUE(app.wait_until("main", "__got.nav.length === 6"));

    // Ctrl+, again only focuses: no second window, no tab event (the one
    // event seen is the command's, sent after it).
    app.keys("settings", "ctrl+comma");
    // This invoke is answered after the key press has been handled, so the tab list holds only its
    // "about" if Ctrl+comma sent no tab event.
    app.value("main", "await __KELTO__.invoke('open_settings_window', {tab: 'about'});");
    ASSERT_TRUE(app.wait_until("settings", "__got.tab.length >= 1"));
    EXPECT_EQ(app.value("settings", "return __got.tab;"), SortedJson::array({"about"}));
    // Exactly two windows, so the second Ctrl+comma made no new one.
    EXPECT_EQ(app.value("main", "return await __KELTO__.invoke('plugin:window|get_all_windows');"),
              SortedJson::array({"main", "settings"}));
}

TEST(DesktopMenu, KeysDoNothingOnceMainIsClosed) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    app.value("main", "await __KELTO__.invoke('open_settings_window');");
    app.show("settings");
    app.value("settings", kListen);
    // The wait below makes sure settings is the only window left before any key is pressed.
    app.op({{"op", "close"}, {"window", "main"}});
    ASSERT_TRUE(app.wait_until("settings",
                               "(await __KELTO__.invoke('plugin:window|get_all_windows')).join() === 'settings'"));

    app.keys("settings", "ctrl+2 ctrl+comma");
    // The keys went in before this call, which answers through the same loop.
    app.value("settings", "await __KELTO__.invoke('open_settings_window', {tab: 'general'});");
    ASSERT_TRUE(app.wait_until("settings", "__got.tab.length === 1"));
    // No nav event, and the list below shows Ctrl+comma opened nothing, though settings had the
    // focus.
    EXPECT_EQ(app.value("settings", "return __got.nav;"), SortedJson::array());
    EXPECT_EQ(app.value("settings", "return await __KELTO__.invoke('plugin:window|get_all_windows');"),
              SortedJson::array({"settings"}));
}

TEST(DesktopMenu, AboutOpensOneDialogThatLeavesMainUsable) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    app.value("main", kListen);
    std::string main_id = app.xid("main");
    auto choose_about = [&] { choose_about_in(main_id); };
    choose_about();
    // The dialog appears only after the menu click has been handled, so its existence is polled
    // for.
    ASSERT_TRUE(eventually([&] { return !about_ids().empty(); }));
    std::string about = about_ids();
    // Keeps the first id only, in case more than one window matches.
    about = about.substr(0, about.find('\n'));
    // Not modal, so main keeps taking input while the dialog is up.
    EXPECT_EQ(run("xprop -id " + about + " _NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);

    // While it is open, main still takes its keys.
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", "__got.nav.length === 1"));
    EXPECT_EQ(app.value("main", "return __got.nav;"), SortedJson::array({"terminal"}));

    // Closed and chosen again, it is the same one dialog.
    run("xdotool windowactivate --sync " + about + " >/dev/null 2>&1; xdotool key Escape");
    // The same id still answers xwininfo while the dialog is hidden, so it is hidden rather than
    // gone.
    ASSERT_TRUE(eventually([&] { return run("xwininfo -id " + about).find("IsViewable") == std::string::npos; }));
    choose_about();
    ASSERT_TRUE(eventually([&] { return run("xwininfo -id " + about).find("IsViewable") != std::string::npos; }));
    // Only that id matches, so choosing About again showed the existing dialog instead of making
    // another.
    EXPECT_EQ(about_ids(), about + "\n");
}

// The window manager's stacking order, bottom to top, as decimal ids.
std::vector<std::string> stacking() {
    std::string list = run("xprop -root _NET_CLIENT_LIST_STACKING");
    std::vector<std::string> out;
    for (auto at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2))
        out.push_back(std::to_string(std::stoul(list.substr(at), nullptr, 16)));
    return out;
}

// Whether `top` is above `below` in that order.
bool above(const std::string& top, const std::string& below) {
    auto order = stacking();
    auto t = std::find(order.begin(), order.end(), top), b = std::find(order.begin(), order.end(), below);
    // Iterators compare by position, and a later one is higher in the stack; either id missing
    // gives false.
    return t != order.end() && b != order.end() && t > b;
}

TEST(DesktopMenu, AboutStaysAboveTheWindowItWasChosenInAndAboveSettings) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    app.value("main", "await __KELTO__.invoke('open_settings_window');");
    app.show("settings");
    std::string main_id = app.xid("main"), settings = app.xid("settings");
    choose_about_in(main_id);
    ASSERT_TRUE(eventually([&] { return !about_ids().empty(); }));
    std::string about = about_ids();
    about = about.substr(0, about.find('\n'));
    ASSERT_TRUE(eventually([&] { return run("xwininfo -id " + about).find("IsViewable") != std::string::npos; }));
    char parent[32];
    // WM_TRANSIENT_FOR is printed in hex, so main's decimal id is reformatted to match, e.g.
    // 27262979 as 0x1a00003.
    std::snprintf(parent, sizeof parent, "0x%lx", std::stoul(main_id));
    EXPECT_NE(run("xprop -id " + about + " WM_TRANSIENT_FOR").find(parent), std::string::npos);
    // Restacking is done by the window manager, so this waits; on failure the whole stacking list
    // is printed.
    EXPECT_TRUE(eventually([&] { return above(about, settings) && above(about, main_id); }))
        << run("xprop -root _NET_CLIENT_LIST_STACKING") << " about " << about;
    // Still so once main has the focus again.
    run("xdotool windowactivate --sync " + main_id + " >/dev/null 2>&1");
    // A fixed pause, as no event says the manager has finished restacking after the activation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(above(about, settings) && above(about, main_id)) << run("xprop -root _NET_CLIENT_LIST_STACKING");
}

TEST(DesktopSettings, ChildOfMainFixedSizeAndOneAfterOverlappingOpens) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    // Three opens at once, one with spaces, an ampersand and a hash in the tab; each resolves to
    // null, and the checks below find a single settings window.
    EXPECT_EQ(app.value("main",
                        "return await Promise.all([__KELTO__.invoke('open_settings_window'),"
                        " __KELTO__.invoke('open_settings_window', {tab: 'providers'}),"
                        " __KELTO__.invoke('open_settings_window', {tab: 'x y&z#w'})]);"),
              SortedJson::array({nullptr, nullptr, nullptr}));
    ASSERT_TRUE(app.wait_loaded("settings"));
    app.show("settings");

    std::string settings = app.xid("settings"), main = app.xid("main");
    std::string props = run("xprop -id " + settings + " WM_NAME WM_TRANSIENT_FOR _NET_WM_STATE WM_NORMAL_HINTS");
    EXPECT_NE(props.find("WM_NAME(STRING) = \"Settings\""), std::string::npos) << props;
    char parent[32];
    std::snprintf(parent, sizeof parent, "0x%lx", std::stoul(main));
    EXPECT_NE(props.find(std::string("WM_TRANSIENT_FOR(WINDOW): window id # ") + parent), std::string::npos) << props;
    // Above main as its transient, never above other programs' windows.
    EXPECT_EQ(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    // Equal minimum and maximum size hints fix the window at 720 by 520.
    EXPECT_NE(props.find("minimum size: 720 by 520"), std::string::npos) << props;
    EXPECT_NE(props.find("maximum size: 720 by 520"), std::string::npos) << props;
    std::string list = run("wmctrl -l");
    // wmctrl -l lists one line per managed window, so two lines means main and one settings
    // window.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    EXPECT_NE(list.find(" Settings\n"), std::string::npos) << list;

    // The Window menu's Close Window acts on the window it is pressed in.
    app.keys("settings", "ctrl+shift+w");
    EXPECT_TRUE(app.wait_until("main", "(await __KELTO__.invoke('plugin:window|get_all_windows')).join() === 'main'"));
    // F11 then acts on main, which shows main still takes menu keys; fullscreen is read from the
    // EWMH state atom.
    app.keys("main", "F11");
    EXPECT_TRUE(eventually([&] {
        return run("xprop -id " + main + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    }));
}

// Another program's window that gets the focus comes above Settings; the
// app's own main window stays below it.
TEST(DesktopSettings, StaysAboveMainButNotAboveAnotherProgramsFocusedWindow) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    app.value("main", "await __KELTO__.invoke('open_settings_window');");
    ASSERT_TRUE(app.wait_loaded("settings"));
    app.show("settings");
    const std::string main = app.xid("main"), settings = app.xid("settings");
    // Settings must be above main as its transient, and stay so after main is activated.
    ASSERT_TRUE(eventually([&] { return above(settings, main); })) << run("xprop -root _NET_CLIENT_LIST_STACKING");
    run("xdotool windowactivate --sync " + main + " >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(above(settings, main)) << run("xprop -root _NET_CLIENT_LIST_STACKING");

    // exec replaces the shell with xmessage, so pclose later waits for that program; -name gives
    // the class name searched for below.
    FILE* other = ::popen("exec xmessage -name kelto-other -geometry 600x400+0+0 'another program' 2>/dev/null", "r");
    ASSERT_NE(other, nullptr);
    std::string other_id;
    ASSERT_TRUE(eventually([&] {
        other_id = run("xdotool search --classname '^kelto-other$' 2>/dev/null");
        other_id = other_id.substr(0, other_id.find('\n'));
        // The id alone is not enough: the window can exist before the manager has made it
        // viewable.
        return !other_id.empty() && run("xwininfo -id " + other_id).find("IsViewable") != std::string::npos;
    }));
    run("xdotool windowactivate --sync " + other_id + " >/dev/null 2>&1");
    // Once the other program has the focus it comes above settings, so settings does not keep
    // itself on top of everything.
    EXPECT_TRUE(eventually([&] { return above(other_id, settings); })) << run("xprop -root _NET_CLIENT_LIST_STACKING");
    // The other program's window is killed before pclose waits for its process.
    run("xdotool windowkill " + other_id + " >/dev/null 2>&1");
    ::pclose(other);
}

// Escape and Ctrl+W close Settings, as a preferences window, and leave main.
TEST(DesktopSettings, EscapeAndCtrlWCloseIt) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    app.show("main");
    // Each key in turn on a freshly opened settings window; SCOPED_TRACE names the key in any
    // failure.
    for (const char* key : {"Escape", "ctrl+w"}) {
        SCOPED_TRACE(key);
        app.value("main", "await __KELTO__.invoke('open_settings_window');");
        ASSERT_TRUE(app.wait_loaded("settings"));
        app.show("settings");
        ASSERT_TRUE(app.wait_until("settings", "document.readyState === 'complete'"));
        app.keys("settings", key);
        EXPECT_TRUE(
            app.wait_until("main", "(await __KELTO__.invoke('plugin:window|get_all_windows')).join() === 'main'"));
    }
    // In main the same keys do nothing to the window.
    app.keys("main", "Escape");
    // A fixed pause, as there is no event for a window that should not change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(app.visible("main"));
}

TEST(DesktopWindowState, MaximizedQuitsAndComesBackMaximizedAndHidden) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    {
        // Its own scope, so this app has ended and saved before the file is read and a second app
        // starts on the same home.
        DesktopApp app(home.path());
        std::string id = shown_main_sized(app, 900, 650);
        // Moved at its normal size before maximizing, so the saved width and height below are the
        // normal geometry.
        run("xdotool windowmove --sync " + id + " 130 90");
        run("wmctrl -i -r " + id + " -b add,maximized_vert,maximized_horz");
        ASSERT_TRUE(eventually([&] { return maximized(id); }));
        app.keys("main", "ctrl+q");
        // Ctrl+Q quits with exit code 0, and the state file is written by then.
        EXPECT_EQ(app.wait_ended(), 0);
    }
    auto saved = parse_json(read_file(state_file(home)));
    ASSERT_TRUE(saved) << read_file(state_file(home));
    EXPECT_EQ((*saved)["main"]["maximized"], true);
    // The normal geometry is kept for when it is restored.
    EXPECT_EQ((*saved)["main"]["width"], 900);
    EXPECT_EQ((*saved)["main"]["height"], 650);

    DesktopApp again(home.path());
    ASSERT_TRUE(again.wait_loaded("main"));
    // The restored main starts hidden until its page shows it.
    EXPECT_FALSE(again.visible("main"));
    again.show("main");
    std::string id = again.xid("main");
    EXPECT_TRUE(eventually([&] { return maximized(id); }));
    // Leaving the maximized state must bring back the saved 900 by 650.
    run("wmctrl -i -r " + id + " -b remove,maximized_vert,maximized_horz");
    EXPECT_TRUE(eventually([&] { return geometry(id)[2] == 900 && geometry(id)[3] == 650; }))
        << run("xwininfo -id " + id);
}

TEST(DesktopWindowState, OffScreenPositionComesBackCentredAndACorruptFileIsNoHarm) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    std::filesystem::create_directories(home / ".config/com.kelto.kelto");
    // A saved 800 by 500 window at x=5000, y=4000; it must keep its size and come back centred.
    std::ofstream(state_file(home)) << R"({"main":{"width":800,"height":500,"x":5000,"y":4000,)"
                                       R"("maximized":false,"fullscreen":false,"decorated":true}})";
    std::string root = run("xwininfo -root");
    // The screen size from xwininfo -root: the integers after "Width:" and "Height:", labels of 6
    // and 7 characters.
    int screen_w = std::stoi(root.substr(root.find("Width:") + 6));
    int screen_h = std::stoi(root.substr(root.find("Height:") + 7));
    {
        DesktopApp app(home.path());
        app.show("main");
        auto g = geometry(app.xid("main"));
        EXPECT_EQ(g[2], 800);
        EXPECT_EQ(g[3], 500);
        // Centred on the screen, give or take the frame's decorations.
        EXPECT_NEAR(g[0] + g[2] / 2, screen_w / 2, 40) << g[0];
        EXPECT_NEAR(g[1] + g[3] / 2, screen_h / 2, 40) << g[1];
    }
    // Truncated JSON; the app must still start and show main.
    std::ofstream(state_file(home), std::ios::trunc) << "{\"main\": [tru";
    DesktopApp app(home.path());
    app.show("main");
    EXPECT_TRUE(app.visible("main"));

    // The plug-in's commands, as a page calls them.
    auto call = [&](const std::string& invoke) {
        // Errors come back as strings beginning "refused: ", so they can be compared rather than
        // failing the eval.
        return app.value("main", "try { return await __KELTO__.invoke(" + invoke + "); } catch (e) { return 'refused: ' + e; }");
    };
    EXPECT_EQ(call("'plugin:window-state|filename'"), ".window-state.json");
    // Saving rewrites the corrupt file as valid JSON holding main's width.
    EXPECT_EQ(call("'plugin:window-state|save_window_state', {flags: 55}"), nullptr);
    auto saved = parse_json(read_file(state_file(home)));
    ASSERT_TRUE(saved) << read_file(state_file(home));
    EXPECT_EQ((*saved)["main"]["width"], 800);
    EXPECT_EQ(call("'plugin:window-state|restore_state', {label: 'main', flags: 63}"), nullptr);
    // An unknown label is refused by name.
    EXPECT_EQ(call("'plugin:window-state|restore_state', {label: 'nope', flags: 1}"), "refused: window not found: nope");
    // A negative flags value fails argument decoding as a u32.
    EXPECT_EQ(call("'plugin:window-state|save_window_state', {flags: -1}"),
              "refused: invalid args `flags` for command `plugin:window-state|save_window_state`: expected u32");
}

TEST(DesktopOpener, OpenUrlLaunchesTheOpenerAndRefusesFileAndJavascript) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    std::filesystem::create_directories(home / "bin");
    // An xdg-open script that appends its argument count and then each argument, one per line, to
    // $HOME/record.
    std::ofstream(home / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$HOME/record\"\n";
    ::chmod((home / "bin/xdg-open").c_str(), 0755);
    // home/bin goes before the inherited PATH, so this script is found before any other xdg-open.
    DesktopApp app(home.path(), {{"PATH", home / "bin:" + std::string(std::getenv("PATH"))}});
    ASSERT_TRUE(app.wait_loaded("main"));
    auto open = [&](const std::string& url) {
        return app.value("main", "try { return await __KELTO__.invoke('plugin:opener|open_url', {url: " +
                                     SortedJson(url).dump() + "}); } catch (e) { return 'refused: ' + e; }");
    };
    EXPECT_EQ(open("file:///etc/passwd"), "refused: Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(open("javascript:alert(1)"), "refused: Not allowed to open url javascript:alert(1)");
    // Accepted: the scheme is matched whatever its case, and the space and $(id) stay in one
    // argument.
    EXPECT_EQ(open("HTTPS://example.com/a b?c=$(id)"), nullptr);
    // The opener runs apart from the call, so the record is polled for.
    EXPECT_TRUE(eventually([&] { return !read_file(home / "record").empty(); }));
    // What was checked is what is opened: the address as a browser reads it.
    EXPECT_EQ(read_file(home / "record"), "1\nhttps://example.com/a%20b?c=$(id)\n");

    // A link that leads away goes to the opener, within its scope; the page
    // stays, and a script's own navigation opens nothing.
    std::string page = app.value("main", "return location.href;");
    // Each link is added, clicked and removed, as a user's click would navigate.
    auto click = [&](const std::string& href) {
        app.value("main", "const a = document.createElement('a'); a.href = " + SortedJson(href).dump() +
                              "; document.body.append(a); a.click(); a.remove(); return null;");
    };
    // A script's own navigation must open nothing and leave the page.
    app.value("main", "location.href = 'https://example.org/typed'; return null;");
    click("file:///etc/passwd");
    click("https://example.org/clicked");
    // Waits for the last click only; the full record below then shows the two earlier navigations
    // added nothing.
    EXPECT_TRUE(eventually([&] { return read_file(home / "record").find("clicked") != std::string::npos; }));
    EXPECT_EQ(read_file(home / "record"),
              "1\nhttps://example.com/a%20b?c=$(id)\n1\nhttps://example.org/clicked\n");
    EXPECT_EQ(app.value("main", "return location.href;"), page);
}

TEST(DesktopAutostart, TogglesAValidEntryFromThePage) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    ASSERT_TRUE(app.wait_loaded("main"));
    auto call = [&](const char* name) {
        return app.value("main", std::string("return await __KELTO__.invoke('plugin:autostart|") + name + "');");
    };
    // A fresh home starts with autostart disabled.
    EXPECT_EQ(call("is_enabled"), false);
    EXPECT_EQ(call("enable"), nullptr);
    EXPECT_EQ(call("is_enabled"), true);
    std::string entry = home / ".config/autostart/Kelto Desk.desktop";
    // desktop-file-validate prints nothing for a valid entry, so the whole output is only the
    // return code line.
    EXPECT_EQ(run("desktop-file-validate '" + entry + "' 2>&1; echo rc=$?"), "rc=0\n");
    // The Exec line holds the binary path given by KELTO_DESK_TEST_APP, in double quotes.
    EXPECT_NE(read_file(entry).find(std::string("\nExec=\"") + KELTO_DESK_TEST_APP + "\"\n"), std::string::npos)
        << read_file(entry);
    EXPECT_EQ(call("disable"), nullptr);
    EXPECT_EQ(call("is_enabled"), false);
    // Disabling removes the entry file itself.
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(DesktopProcess, ExitSavesTheStateAndEndsWithTheCode) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    shown_main_sized(app, 700, 450);
    ask(app, "'plugin:process|exit', {code: 3}");
    // The code passed to exit, 3, must be the process's exit status.
    EXPECT_EQ(app.wait_ended(), 3);
    auto saved = parse_json(read_file(state_file(home)));
    ASSERT_TRUE(saved);
    // The state was saved before exiting, with the width set above.
    EXPECT_EQ((*saved)["main"]["width"], 700);
}

TEST(DesktopProcess, RestartSavesTheStateAndStartsAgainWithTheSameArguments) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home;
    DesktopApp app(home.path());
    shown_main_sized(app, 640, 420);
    // The first process's pid, to check below that it ends.
    pid_t first = app.pid();
    ask(app, "'plugin:process|restart'");
    // The new process was given the test pages folder again (or it would
    // serve no test pages) and answers on the same lines.
    ASSERT_TRUE(app.wait_ready());
    // The first process must end by itself once the new one is running.
    EXPECT_TRUE(eventually([&] { return ended(first); }));
    ASSERT_TRUE(app.wait_loaded("main"));
    // The restarted main starts hidden, as on a launch with saved state.
    EXPECT_FALSE(app.visible("main"));
    app.show("main");
    // The width saved before the restart comes back.
    EXPECT_EQ(geometry(app.xid("main"))[2], 640);
    // Its test pages folder argument came along: a test page is served.
    app.op({{"op", "open"}, {"label", "probe"}, {"url", "__test__/blank.html"}, {"visible", false}});
    ASSERT_TRUE(app.wait_loaded("probe"));
    EXPECT_EQ(app.value("probe", "return document.title;"), "test page");
}

}  // namespace
}  // namespace kelto::testing
