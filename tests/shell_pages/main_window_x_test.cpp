// The main window as a user drives it in the real app: the terminal's session
// across view switches, where keyboard focus goes after clicks, the palette's
// keys, the primary selection in the terminal; real keys and pointer.
#include <string>

#include "pages_x.h"

namespace kelto::testing {
namespace {

std::string rows(DesktopApp& app) { return app.value("main", std::string("return ") + kRows + ";").get<std::string>(); }

bool terminal_focused(DesktopApp& app) {
    return app.wait_until("main", "document.activeElement?.classList.contains('xterm-helper-textarea') &&"
                                  " document.activeElement.closest('#kt-main') !== null");
}

// Opens the palette by its key, types the label and presses Enter.
void palette_run(DesktopApp& app, const std::string& key, const std::string& label) {
    app.keys("main", key);
    ASSERT_TRUE(app.wait_until("main", "document.activeElement?.classList.contains('kt-palette-input')"));
    type_keys(app, label);
    ASSERT_TRUE(app.wait_until("main", "document.activeElement?.value === " + SortedJson(label).dump()));
    app.keys("main", "Return");
}

TEST_F(DesktopPages, TerminalKeepsItsShellAndUnsentLineAcrossEveryWayOfLeavingTheView) {
    DesktopApp& app = *app_;
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")")) << rows(app);
    type_keys(app, "echo pid-$$-$((6*7))\n");
    ASSERT_TRUE(app.wait_until("main", std::string(kRows) + ".match(/pid-\\d+-42/)")) << rows(app);
    const std::string pid = app.value("main", std::string("return ") + kRows + ".match(/pid-(\\d+)-42/)[1];");

    const struct {
        const char* way;
        void (*leave)(DesktopApp&);
        void (*back)(DesktopApp&);
    } ways[] = {
        {"Ctrl+digit", [](DesktopApp& a) { a.keys("main", "ctrl+1"); }, [](DesktopApp& a) { a.keys("main", "ctrl+2"); }},
        {"sidebar", [](DesktopApp& a) { click_on(a, ".kt-nav[data-route=workspace]"); },
         [](DesktopApp& a) { click_on(a, ".kt-nav[data-route=terminal]"); }},
        {"palette",
         [](DesktopApp& a) { palette_run(a, "ctrl+shift+k", "Go: Workspace"); },
         [](DesktopApp& a) { palette_run(a, "ctrl+k", "Go: Terminal"); }},
    };
    int round = 0;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        // Output that comes while away, and a line typed but not yet sent.
        const std::string later = std::to_string(100 + round), unsent = std::to_string(200 + round++);
        type_keys(app, "sleep 0.5; echo back-$((" + later + "))\necho unsent-$((" + unsent + "))");
        // Typed keys reach the page a little after xdotool has sent them.
        ASSERT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('echo unsent-$((" + unsent + "))')"))
            << rows(app);
        w.leave(app);
        ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-workspace .kt-file-list') !== null"));
        w.back(app);
        ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-terminal .xterm') !== null"));
        EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('back-" + later + "')")) << rows(app);
        EXPECT_TRUE(terminal_focused(app));
        app.keys("main", "Return");
        EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('unsent-" + unsent + "')")) << rows(app);
    }
    // The same shell, and real keys reach it.
    type_keys(app, "echo again-$$\n");
    EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('again-" + pid + "')")) << rows(app);
    EXPECT_EQ(app.value("main", "return document.querySelectorAll('.xterm').length;"), 1);

    // Once the shell has exited, its line stays; leaving and coming back
    // starts another shell.
    type_keys(app, "exit 3\n");
    ASSERT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('[process exited code=3]')")) << rows(app);
    app.keys("main", "ctrl+1");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-workspace') !== null"));
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")")) << rows(app);
    EXPECT_EQ(rows(app).find("again-"), std::string::npos) << rows(app);
    type_keys(app, "echo new-$$\n");
    ASSERT_TRUE(app.wait_until("main", std::string(kRows) + ".match(/new-\\d+/)")) << rows(app);
    EXPECT_EQ(rows(app).find("new-" + pid), std::string::npos) << rows(app);
}

TEST_F(DesktopPages, ClicksOnWhatIsNoControlLeaveTheKeysInTheTerminalAndControlsHandThemBack) {
    DesktopApp& app = *app_;
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")")) << rows(app);
    ASSERT_TRUE(terminal_focused(app));
    int n = 0;
    // Each click, then a command typed with real keys: its output shows only
    // if the keys went to the shell.
    const auto typed_reaches_shell = [&](const std::string& after) {
        const std::string sum = std::to_string(1000 + n++);
        type_keys(app, "echo at-$((" + sum + "))\n");
        EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('at-" + sum + "')"))
            << "after " << after << ": " << rows(app);
    };
    for (const char* spot : {".kt-titlebar .kt-spacer", ".kt-brand", "#kt-statusbar .kt-spacer", "#kt-status-route"}) {
        click_on(app, spot);
        typed_reaches_shell(spot);
    }
    click_on(app, ".kt-nav[data-route=workspace]");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-workspace') !== null"));
    click_on(app, ".kt-nav[data-route=terminal]");
    ASSERT_TRUE(app.wait_until("main", "document.querySelector('#kt-main.kt-panel-terminal') !== null"));
    typed_reaches_shell("the sidebar");

    // The gear opens Settings; back in main the keys are the terminal's.
    click_on(app, "#kt-titlebar-settings");
    ASSERT_TRUE(app.wait_loaded("settings"));
    ASSERT_TRUE(shown_by_its_page(app, "settings"));
    EXPECT_TRUE(terminal_focused(app));
    typed_reaches_shell("the gear");
}

// Puts `text` in an X selection ("primary" or "clipboard") with xclip, which
// stays to serve it until another program takes the selection.
void own_selection(const std::string& selection, const std::string& text) {
    run("printf %s '" + text + "' | xclip -selection " + selection + " >/dev/null 2>&1");
}

TEST_F(DesktopPages, MiddleClickPastesThePrimarySelectionAndCtrlShiftVTheClipboard) {
    DesktopApp& app = *app_;
    if (run("command -v xclip").empty()) GTEST_SKIP() << "needs xclip (scripts/setup.sh installs it)";
    app.keys("main", "ctrl+2");
    ASSERT_TRUE(app.wait_until("main", std::string("/[#$]/.test(") + kRows + ")")) << rows(app);
    // What the shell is handed shows in a line of its own; its prompt shows
    // once it reads.
    const auto read_line = [&](int n) {
        type_keys(app, "read -r -p \"ready-$((" + std::to_string(n) + "))> \" got; echo \"got=[$got]\"\n");
        ASSERT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('ready-" + std::to_string(n) + "> ')"))
            << rows(app);
    };
    read_line(1);
    own_selection("primary", "from-primary");
    own_selection("clipboard", "from-clipboard");
    click_on(app, "#kt-main .xterm-screen", 2);
    app.keys("main", "Return");
    EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('got=[from-primary]')")) << rows(app);

    read_line(2);
    app.keys("main", "ctrl+shift+v Return");
    EXPECT_TRUE(app.wait_until("main", std::string(kRows) + ".includes('got=[from-clipboard]')")) << rows(app);

    // A word selected in the terminal becomes the primary selection.
    type_keys(app, "echo sel-$((6*7))\n");
    const char* output_row = "[...document.querySelectorAll('#kt-main .xterm-rows > div')]"
                             ".find((r) => r.textContent.trimEnd() === 'sel-42')";
    ASSERT_TRUE(app.wait_until("main", std::string(output_row) + " !== undefined")) << rows(app);
    auto box = app.value("main", std::string("const r = ") + output_row +
                                     ".getBoundingClientRect();"
                                     "return [Math.round(r.x + 10), Math.round(r.y + r.height / 2), innerHeight];");
    ASSERT_TRUE(box.is_array()) << box.dump();
    run("xdotool mousemove --window " + app.xid("main") + " " +
        window_point(app, box[0].get<int>(), box[1].get<int>(), box[2].get<int>()) + " click --repeat 2 --delay 60 1");
    std::string primary;
    EXPECT_TRUE(eventually([&] { return (primary = run("timeout 5 xclip -o -selection primary 2>&1")) == "sel-42"; }))
        << primary;
    EXPECT_EQ(run("timeout 5 xclip -o -selection clipboard 2>&1"), "from-clipboard");
}

}  // namespace
}  // namespace kelto::testing
