// The real pages in the real app: both windows on the embedded pages, the main
// window showing itself after boot, every view drawn, and a real shell in the
// terminal view, the Providers view on the real catalogue with a keyring of
// its own, under X with a window manager and real key presses.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "pages_x.h"

namespace kelto::testing {
namespace {

// Where the element `selector` is in the window's screenshot, as an
// ImageMagick crop ("WxH+X+Y"; the menu bar stands above the page in the
// window); empty when it has no area.
std::string area_of(DesktopApp& app, const std::string& window, const std::string& selector) {
    auto box = app.value(window, "const r = document.querySelector(" + SortedJson(selector).dump() +
                                     ").getBoundingClientRect();"
                                     "return [r.x, r.y, r.width, r.height, innerHeight].map(Math.round);");
    if (!box.is_array() || box[2].get<int>() <= 0 || box[3].get<int>() <= 0) return "";
    std::string info = run("xwininfo -id " + app.xid(window));
    auto at = info.find("Height:");
    int above = at == std::string::npos ? 0 : std::max(0, std::atoi(info.c_str() + at + 7) - box[4].get<int>());
    return std::to_string(box[2].get<int>()) + "x" + std::to_string(box[3].get<int>()) + "+" +
           std::to_string(box[0].get<int>()) + "+" + std::to_string(box[1].get<int>() + above);
}

int colours_of(const std::string& image) {
    return std::atoi(run("convert " + image + " -format %k info: 2>&1").c_str());
}

// A screenshot of the window with the element's part of it cut out into `crop`.
bool shot_of(DesktopApp& app, const std::string& window, const std::string& selector, const std::string& shot,
             const std::string& crop) {
    std::string area = area_of(app, window, selector);
    if (area.empty()) return false;
    run("import -window " + app.xid(window) + " " + shot + " 2>&1");
    run("convert " + shot + " -crop " + area + " +repage " + crop + " 2>&1");
    return true;
}

// The number of distinct colours in the part of the window's screenshot that
// the element `selector` covers; 1 is a blank, flat area.
int colours_in(DesktopApp& app, const std::string& window, const std::string& selector, const std::string& shot) {
    std::string crop = shot + ".crop.png";
    return shot_of(app, window, selector, shot, crop) ? colours_of(crop) : 0;
}

// A throw-away Secret Service for the app: its own session bus and a login
// keyring under `home`, created unlocked, with no display to prompt on.
class ThrowAwayKeyring {
public:
    explicit ThrowAwayKeyring(const std::string& home) : dir_(home + "/keyring-run") {
        run("mkdir -m 700 " + dir_ + " && cd / && (env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS"
            " -u XDG_DATA_HOME HOME=" + home + " XDG_RUNTIME_DIR=" + dir_ +
            " dbus-run-session -- sh -c 'printf %s kelto-x-test | gnome-keyring-daemon --unlock"
            " --components=secrets >/dev/null; echo $$ > " + dir_ + "/pid;"
            " echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + dir_ + "/bus.new; mv " + dir_ + "/bus.new " + dir_ +
            "/bus; exec sleep 600' >/dev/null 2>&1 &)");
        eventually([&] { return !read_file(dir_ + "/bus").empty(); });
        bus_ = read_file(dir_ + "/bus");
        while (!bus_.empty() && bus_.back() == '\n') bus_.pop_back();
    }
    // Ending the session's only process ends its bus, and the keyring with it.
    ~ThrowAwayKeyring() {
        pid_t pid = std::atoi(read_file(dir_ + "/pid").c_str());
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    const std::string& bus() const { return bus_; }
    const std::string& runtime_dir() const { return dir_; }

private:
    std::string dir_;
    std::string bus_;
};

TEST_F(DesktopPages, BothWindowsOpenOnTheEmbeddedPagesAndMainShowsItselfAfterBoot) {
    DesktopApp& app = *app_;
    EXPECT_EQ(app.value("main", "return location.href;"), "kelto://localhost/index.html");
    // Boot went through: the first view is mounted and the status bar filled
    // in from the real core.
    EXPECT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-workspace') !== null"));
    EXPECT_TRUE(app.wait_until("main", "document.getElementById('kt-status-build').textContent.startsWith('Kelto Desk ')"))
        << app.value("main", "return document.getElementById('kt-status-build').textContent;");
    EXPECT_EQ(app.value("main", "return document.getElementById('kt-status-route').textContent;"), "route: workspace");

    app.keys("main", "ctrl+comma");
    ASSERT_TRUE(app.wait_loaded("settings"));
    EXPECT_EQ(app.value("settings", "return location.href;"), "kelto://localhost/settings.html");
    ASSERT_TRUE(shown_by_its_page(app, "settings"));
    EXPECT_EQ(app.value("settings", "return [...document.querySelectorAll('#kt-settings-nav button')]"
                                    ".map((b) => b.textContent).join();"),
              "General,Providers,Updater,About");
    TempDir shots;
    int colours = 0;
    EXPECT_TRUE(eventually([&] { return (colours = colours_in(app, "settings", "body", shots / "s.png")) > 2; }))
        << colours;
    EXPECT_TRUE(app.visible("main"));
}

TEST_F(DesktopPages, EveryViewIsDrawnOnScreen) {
    DesktopApp& app = *app_;
    TempDir shots;
    const struct {
        const char* key;
        const char* route;
    } views[] = {{"ctrl+1", "workspace"},
                 {"ctrl+2", "terminal"},
                 {"ctrl+3", "providers"},
                 {"ctrl+4", "capabilities"},
                 {"ctrl+5", "about"}};
    // From the last view back to the first, so every key changes the view.
    app.keys("main", "ctrl+5");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-about') !== null"));
    for (const auto& v : views) {
        SCOPED_TRACE(v.route);
        app.keys("main", v.key);
        ASSERT_TRUE(app.wait_until("main", std::string("document.querySelector('#kt-main.kt-panel-") + v.route +
                                               "') !== null"));
        EXPECT_EQ(app.value("main", "return document.getElementById('kt-status-route').textContent;"),
                  std::string("route: ") + v.route);
        // The view's own area, not only the sidebar and bars around it; the
        // first frames may not be on screen yet.
        std::string shot = shots / (std::string(v.route) + ".png");
        int colours = 0;
        EXPECT_TRUE(eventually([&] { return (colours = colours_in(app, "main", "#kt-main", shot)) > 2; }))
            << colours << " colours in " << shot;
        EXPECT_GT(colours_in(app, "main", "body", shot), colours);
    }
}

// The window is mapped with its page already drawn: its first frame on
// screen shows the page's title bar.
TEST(DesktopFirstFrame, MainWindowMapsWithItsTitleBarDrawn) {
    KELTO_NEED_WINDOW_MANAGER();
    TempDir home, shots;
    std::string shot = shots / "first.png", bar = shots / "bar.png";
    DesktopApp app(home.path(), {{"KELTO_TEST_FIRST_SHOT", shot}}, DesktopApp::MainPage::real);
    ASSERT_TRUE(eventually([&] { return !read_file(shot).empty(); }, 60));
    std::string area = area_of(app, "main", ".kt-titlebar");
    ASSERT_FALSE(area.empty());
    run("convert " + shot + " -crop " + area + " +repage " + bar + " 2>&1");
    EXPECT_GT(colours_of(bar), 2) << "the title bar was blank when the window appeared";
}

// The installed fonts draw every sidebar icon: each is neither flat nor what
// a character no font has looks like in the same place.
TEST_F(DesktopPages, EverySidebarIconIsDrawnAndNotAMissingGlyphBox) {
    DesktopApp& app = *app_;
    TempDir shots;
    const char* routes[] = {"workspace", "terminal", "providers", "capabilities", "about"};
    auto cell = [](const std::string& route) { return ".kt-nav[data-route=" + route + "] .kt-nav-ico"; };
    for (std::string route : routes) {
        SCOPED_TRACE(route);
        int colours = 0;
        EXPECT_TRUE(eventually([&] { return (colours = colours_in(app, "main", cell(route), shots / (route + ".png"))) > 2; }))
            << colours;
    }
    // The same cells with a character of the private-use plane, which no font has.
    app.value("main",
              "for (const c of document.querySelectorAll('.kt-nav .kt-nav-ico')) c.textContent = '\\u{10FFFD}';"
              "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
              "await new Promise(r => setTimeout(r, 300));");
    for (std::string route : routes) {
        SCOPED_TRACE(route);
        std::string box = shots / (route + "-box.png");
        ASSERT_TRUE(shot_of(app, "main", cell(route), box, box + ".crop.png"));
        std::string differ = run("compare -metric AE " + std::string(shots / (route + ".png")) + ".crop.png " +
                                 box + ".crop.png null: 2>&1");
        EXPECT_GT(std::atof(differ.c_str()), 20) << differ << " pixels differ from a missing glyph";
    }
}

TEST_F(DesktopPages, CtrlTwoShowsTheTerminalAndATypedCommandsOutputAppearsInIt) {
    DesktopApp& app = *app_;
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-terminal .xterm') !== null"));
    // The shell's prompt (# or $), then the command typed key by key into the page.
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")"))
        << app.value("main", std::string("return ") + kRows + ";");
    run("xdotool windowactivate --sync " + app.xid("main") + " >/dev/null 2>&1;"
        " xdotool type --delay 15 'echo kelto-$((6*7))'; xdotool key Return");
    // Only the shell's output has the sum worked out.
    EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('kelto-42')"))
        << app.value("main", std::string("return ") + kRows + ";");
    EXPECT_EQ(app.value("main", "return document.getElementById('kt-status-route').textContent;"), "route: terminal");
}

TEST_F(DesktopPages, TheTerminalsLastRowIsInViewAndCtrlShiftCCopiesItsSelection) {
    DesktopApp& app = *app_;
    const std::string id = app.xid("main");
    run("xdotool windowsize --sync " + id + " 900 567 >/dev/null 2>&1");
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")"))
        << app.value("main", std::string("return ") + kRows + ";");
    run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1;"
        " xdotool type --delay 15 'echo kelto-copy-$((6*7))'; xdotool key Return");
    const char* output_row = "[...document.querySelectorAll('#kt-main .xterm-rows > div')]"
                             ".find((r) => r.textContent.trimEnd() === 'kelto-copy-42')";
    ASSERT_TRUE(app.wait_until("main", std::string(output_row) + " !== undefined"))
        << app.value("main", std::string("return ") + kRows + ";");

    // The prompt's row lies wholly inside the view area.
    auto fit = app.value("main", "const rows = document.querySelectorAll('#kt-main .xterm-rows > div');"
                                 "const area = document.getElementById('kt-main');"
                                 "return [rows[rows.length - 1].getBoundingClientRect().bottom,"
                                 " area.getBoundingClientRect().bottom, area.scrollHeight - area.clientHeight];");
    ASSERT_TRUE(fit.is_array()) << fit.dump();
    EXPECT_LE(fit[0].get<double>(), fit[1].get<double>()) << fit.dump();
    EXPECT_EQ(fit[2].get<double>(), 0) << fit.dump();

    app.value("main", "await navigator.clipboard.writeText('before'); return null;");
    auto box = app.value("main", std::string("const r = ") + output_row +
                                     ".getBoundingClientRect();"
                                     "return [Math.round(r.x + 20), Math.round(r.y + r.height / 2), innerHeight];");
    ASSERT_TRUE(box.is_array()) << box.dump();
    run("xdotool mousemove --window " + id + " " +
        window_point(app, box[0].get<int>(), box[1].get<int>(), box[2].get<int>()) + " click --repeat 2 --delay 60 1");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main .xterm-selection div') !== null"));
    app.keys("main", "ctrl+shift+c");
    std::string copied;
    EXPECT_TRUE(eventually([&] {
        return (copied = app.value("main", "return await navigator.clipboard.readText();").get<std::string>()) ==
               "kelto-copy-42";
    })) << copied;
    // The key never reached the shell as an interrupt.
    EXPECT_EQ(app.value("main", std::string("return ") + kRows + ".includes('^C');"), false);
}

// A right click in the terminal opens the terminal's own menu, not the
// webview's: Select All, Copy and Paste act on the terminal and its shell.
TEST_F(DesktopPages, TheTerminalsMenuSelectsAllCopiesAndPastes) {
    DesktopApp& app = *app_;
    const std::string id = app.xid("main");
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")"))
        << app.value("main", std::string("return ") + kRows + ";");
    run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1;"
        " xdotool type --delay 15 'echo kelto-menu-$((6*7))'; xdotool key Return");
    ASSERT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('kelto-menu-42')"));
    ASSERT_EQ(app.op({{"op", "context_menu"}, {"window", "main"}})["ok"], nullptr);
    auto box = app.value("main", "const r = document.querySelector('#kt-main .xterm-screen').getBoundingClientRect();"
                                 "return [Math.round(r.x + 40), Math.round(r.y + 10), innerHeight];");
    ASSERT_TRUE(box.is_array()) << box.dump();
    const std::string at = window_point(app, box[0].get<int>(), box[1].get<int>(), box[2].get<int>());
    // The n-th item of the menu a right click opens.
    auto choose = [&](int n) {
        std::string downs;
        for (int i = 0; i < n; ++i) downs += " Down";
        run("xdotool mousemove --window " + id + " " + at + " click 3; sleep 0.5; xdotool key" + downs + " Return");
    };
    choose(3);
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main .xterm-selection div') !== null"));
    app.value("main", "await navigator.clipboard.writeText('before'); return null;");
    choose(1);
    std::string copied;
    EXPECT_TRUE(eventually([&] {
        copied = app.value("main", "return await navigator.clipboard.readText();").get<std::string>();
        return copied.find("kelto-menu-42") != std::string::npos;
    })) << copied;
    app.value("main", "await navigator.clipboard.writeText('echo pasted-$((2*3))'); return null;");
    choose(2);
    run("xdotool key Return");
    EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('pasted-6')"))
        << app.value("main", std::string("return ") + kRows + ";");
    // The webview's own menu was never shown.
    EXPECT_EQ(app.op({{"op", "context_menu"}, {"window", "main"}})["ok"], nullptr);
}

// The Providers view on the real catalogue, with key states from a keyring
// of its own. No test here asks a provider anything; should one, the proxies
// lead to a closed loopback port.
class DesktopProvidersPage : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_NEED_WINDOW_MANAGER();
        keyring_ = std::make_unique<ThrowAwayKeyring>(home_.path());
        ASSERT_FALSE(keyring_->bus().empty()) << "the throw-away Secret Service did not start";
        const std::string nowhere = "http://127.0.0.1:1";
        app_ = std::make_unique<DesktopApp>(
            home_.path(),
            std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus()},
                                                              {"XDG_RUNTIME_DIR", keyring_->runtime_dir()},
                                                              {"http_proxy", nowhere},
                                                              {"https_proxy", nowhere},
                                                              {"no_proxy", std::nullopt},
                                                              {"NO_PROXY", std::nullopt}},
            DesktopApp::MainPage::real);
        ASSERT_TRUE(app_->wait_loaded("main"));
        ASSERT_TRUE(shown_by_its_page(*app_));
    }
    std::string summary() {
        return app_->value("main", "return document.querySelector('.kt-providers-summary')?.textContent ?? '';")
            .dump();
    }
    // The text of a main-window button, clicked from the page.
    void click(const std::string& window, const std::string& label) {
        app_->value(window, "[...document.querySelectorAll('button')].find((b) => b.textContent === " +
                                SortedJson(label).dump() + ").click(); return null;");
    }
    TempDir home_;
    std::unique_ptr<ThrowAwayKeyring> keyring_;
    std::unique_ptr<DesktopApp> app_;
};

const char* kAnthropicBadges =
    "[...document.querySelectorAll('#kt-main article.kt-card')].find((c) => c.querySelector('code').textContent"
    " === 'anthropic')?.querySelector('.kt-badges').textContent";

TEST_F(DesktopProvidersPage, CtrlThreeShowsTheCatalogueAndAKeySavedInSettingsShowsAfterReload) {
    DesktopApp& app = *app_;
    app.keys("main", "ctrl+3");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('.kt-providers-summary')?.textContent === "
                                       "'9 providers \u00b7 3 ready'"))
        << summary();
    auto shown = app.value("main", "return [...document.querySelectorAll('#kt-main article.kt-card code')]"
                                   ".map((c) => c.textContent);");
    auto catalogue = app.value("main", "return (await window.__KELTO__.invoke('providers_catalog')).map((p) => p.id);");
    EXPECT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown, catalogue);
    EXPECT_EQ(app.value("main", std::string("return ") + kAnthropicBadges + ";"), "no keychatstreamingtools");

    click("main", "Manage keys");
    ASSERT_TRUE(app.wait_loaded("settings"));
    EXPECT_EQ(app.value("settings", "return location.href;"), "kelto://localhost/settings.html?tab=providers");
    ASSERT_TRUE(shown_by_its_page(app, "settings"));
    ASSERT_TRUE(app.wait_until("settings", "document.querySelector('.kt-tab-active')?.dataset.tab === 'providers' &&"
                                           " document.querySelector('.kt-settings-row .kt-card-status')"
                                           "?.textContent === 'missing'"));
    app.value("settings", "const row = document.querySelector('.kt-settings-row');"
                          "row.querySelector('input').value = 'sk-ant-from-settings';"
                          "[...row.querySelectorAll('button')].find((b) => b.textContent === 'Save').click();"
                          "return null;");
    ASSERT_TRUE(app.wait_until("settings", "[...document.querySelectorAll('.kt-toast')]"
                                           ".some((t) => t.textContent === 'Saved Anthropic key')"));

    click("main", "Reload");
    EXPECT_TRUE(app.wait_until("main", std::string(kAnthropicBadges) + " === 'key setchatstreamingtools'"));
    EXPECT_EQ(app.value("main", "return document.querySelector('.kt-providers-summary').textContent;"),
              "9 providers \u00b7 4 ready");
}

// By a real click, as a user copies. (Where WebKitGTK refuses, the page
// shows the refusal; the page tests cover that.)
TEST_F(DesktopProvidersPage, CopyIdByAClickWritesTheClipboard) {
    DesktopApp& app = *app_;
    app.keys("main", "ctrl+3");
    ASSERT_TRUE(app.wait_until("main", "document.querySelectorAll('#kt-main article.kt-card').length === 9"));
    auto box = app.value("main", "const b = [...document.querySelectorAll('#kt-main article.kt-card')]"
                                 ".find((c) => c.querySelector('code').textContent === 'ollama')"
                                 ".querySelector('.kt-card-actions button:last-child');"
                                 "b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();"
                                 "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), innerHeight];");
    ASSERT_TRUE(box.is_array());
    // The menu bar stands above the page in the window.
    std::string info = run("xwininfo -id " + app.xid("main"));
    auto at = info.find("Height:");
    ASSERT_NE(at, std::string::npos) << info;
    int above = std::atoi(info.c_str() + at + 7) - box[2].get<int>();
    run("xdotool windowactivate --sync " + app.xid("main") + " >/dev/null 2>&1; xdotool mousemove --window " +
        app.xid("main") + " " + std::to_string(box[0].get<int>()) + " " + std::to_string(box[1].get<int>() + above) +
        " click 1");
    const char* toast = "[...document.querySelectorAll('.kt-toast')].map((t) => t.className + '|' + t.textContent)"
                        ".find((t) => t.includes('Copied') || t.includes('Clipboard'))";
    ASSERT_TRUE(app.wait_until("main", toast));
    auto copied = app.value("main", std::string("return ") + toast + ";").get<std::string>();
    EXPECT_TRUE(copied.starts_with("kt-toast kt-toast-success") && copied.ends_with("|Copied ollama")) << copied;
    EXPECT_EQ(app.value("main", "return await navigator.clipboard.readText();"), "ollama");
}

}  // namespace
}  // namespace kelto::testing
