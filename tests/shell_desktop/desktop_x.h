// The real application under X with a window manager, driven over the test
// app's JSON lines, with real key presses from xdotool.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "../shell/app_control.h"
#include "support/host_client.h"

namespace kelto::testing {

// Skips unless there is an X display with a window manager on it.
bool have_window_manager();
#define KELTO_NEED_WINDOW_MANAGER()                                                                   \
    do {                                                                                              \
        if (!have_window_manager())                                                                   \
            GTEST_SKIP() << "needs an X display with a window manager (scripts/test.sh runs Xvfb and openbox)"; \
    } while (0)

// Runs a shell command line of the test's own making; its standard output.
std::string run(const std::string& command);

class DesktopApp : public AppControl {
public:
    // `home` is kept across launches; extra variables go to the app.
    // The main window runs a quiet test page unless the real one is asked for.
    enum class MainPage { quiet, real };
    explicit DesktopApp(const std::string& home, std::map<std::string, std::optional<std::string>> env = {},
                        MainPage main_page = MainPage::quiet);

    bool wait_until(const std::string& window, const std::string& expression) {
        return AppControl::wait_until(window, expression, 20);
    }
    bool wait_loaded(const std::string& window);
    bool visible(const std::string& window);
    // Shows the window from its page, as the pages do when they have booted.
    void show(const std::string& window);
    std::string xid(const std::string& window);
    // Presses keys in the window that has the input focus.
    void keys(const std::string& window, const std::string& keys);
    // Waits for the first process to end by itself (its input stays open,
    // which a restarted one shares); its exit code.
    int wait_ended();
};

std::string read_file(const std::string& path);

}  // namespace kelto::testing
