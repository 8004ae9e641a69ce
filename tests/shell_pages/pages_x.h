// The real main page in the real app under X with a window manager: the
// fixture and helpers its tests share.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../shell_desktop/desktop_x.h"

namespace kelto::testing {

template <class F>
bool eventually(F condition, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Waits for a window's own page to show it (nobody else asks it to) and for
// the window manager to have it on screen.
inline bool shown_by_its_page(DesktopApp& app, const std::string& window = "main") {
    if (!eventually([&] { return app.visible(window); }, 60)) return false;
    std::string id = app.xid(window);
    return eventually([&] { return run("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos; });
}

inline const char* kRows = "(document.querySelector('#kt-main .xterm-rows')?.textContent ?? '')";

// The app in a home of its own, its terminal a bash in a UTF-8 locale, with
// main shown by its own page.
class DesktopPages : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_NEED_WINDOW_MANAGER();
        app_ = std::make_unique<DesktopApp>(
            home_.path(), std::map<std::string, std::optional<std::string>>{
                              {"SHELL", "/bin/bash"}, {"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}},
            DesktopApp::MainPage::real);
        ASSERT_TRUE(app_->wait_loaded("main"));
        ASSERT_TRUE(shown_by_its_page(*app_));
    }
    TempDir home_;
    std::unique_ptr<DesktopApp> app_;
};

// Where the page's point (x, y) is in the window: the menu bar stands above
// the page.
inline std::string window_point(DesktopApp& app, int x, int y, int inner_height) {
    std::string info = run("xwininfo -id " + app.xid("main"));
    auto at = info.find("Height:");
    int above = at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 7) - inner_height;
    return std::to_string(x) + " " + std::to_string(y + above);
}

// Moves the real pointer to the middle of the element in main and presses
// `button` there (1 left, 2 middle).
inline void click_on(DesktopApp& app, const std::string& selector, int button = 1) {
    auto box = app.value("main", "const r = document.querySelector(" + SortedJson(selector).dump() +
                                     ").getBoundingClientRect();"
                                     "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), innerHeight];");
    ASSERT_TRUE(box.is_array()) << selector << ": " << box.dump();
    std::string id = app.xid("main");
    run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool mousemove --window " + id + " " +
        window_point(app, box[0].get<int>(), box[1].get<int>(), box[2].get<int>()) + " click " +
        std::to_string(button));
}

// Types text into main with real key presses (Return for each newline).
inline void type_keys(DesktopApp& app, const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    run("xdotool windowactivate --sync " + app.xid("main") + " >/dev/null 2>&1; xdotool type --delay 15 " + quoted +
        "'");
}

}  // namespace kelto::testing
