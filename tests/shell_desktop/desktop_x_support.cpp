/*
 * Helpers that drive the desktop app and the X server for the tests: shell commands run through
 * popen with their output captured, files read whole, and a DesktopApp that adds waits on the page
 * and on the window manager to AppControl's JSON operations. show is built from wait_loaded,
 * visible and xid, and keys from xid, so each call asks the app for the window's X id again.
 * wait_ended watches the host's process in /proc before reaping it.
 */
#include "desktop_x.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/wait.h>

namespace kelto::testing {

// An EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root window, which xprop prints as
// "window id # ..."; with no manager the output lacks it.
bool have_window_manager() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
}

// Only standard output is captured; stderr passes through unless the command redirects it. A popen
// failure gives an empty string, the same as a command that printed nothing.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// A missing or unreadable file gives an empty string, which wait_ended takes as the process being
// gone.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Without an accessibility bus on the display GTK would look for one.
std::map<std::string, std::optional<std::string>> without_accessibility_bus(
    std::map<std::string, std::optional<std::string>> env) {
    // emplace keeps a caller's own NO_AT_BRIDGE value if one was given.
    env.emplace("NO_AT_BRIDGE", "1");
    return env;
}

}  // namespace

DesktopApp::DesktopApp(const std::string& home, std::map<std::string, std::optional<std::string>> env,
                       MainPage main_page)
    : AppControl(home, without_accessibility_bus(std::move(env)), main_page == MainPage::real) {}

// The state letter comes after the last ')', since the command name in parentheses may contain
// ')'; e.g. "1234 (app) Z 1" has 'Z' at close + 2. The loop stops on a zombie, a vanished entry or
// after 30 s, and only then does wait_exit reap the status.
int DesktopApp::wait_ended() {
    std::string stat = "/proc/" + std::to_string(host_->pid()) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string text = read_file(stat);
        auto close = text.rfind(')');
        bool zombie = close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
        if (zombie || text.empty() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = host_->wait_exit();
    // -1 when the process did not exit normally, as on a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool DesktopApp::wait_loaded(const std::string& window) {
    return wait_until(window, "document.readyState === 'complete' && !!window.__KELTO__");
}

bool DesktopApp::visible(const std::string& window) {
    return op({{"op", "visible"}, {"window", window}})["ok"] == true;
}

void DesktopApp::show(const std::string& window) {
    // An ASSERT in a void method returns from show on failure, skipping the rest.
    ASSERT_TRUE(wait_loaded(window)) << window;
    value(window, "await __KELTO__.showWindow();");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!visible(window) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Mapped by us is not yet viewable: the window manager frames it first.
    std::string id = xid(window);
    while (run("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string DesktopApp::xid(const std::string& window) {
    auto r = op({{"op", "xid"}, {"window", window}});
    // Decimal, as xdotool and xwininfo accept it; "0" when the reply has no id.
    return r.contains("ok") ? std::to_string(r["ok"].get<std::uint64_t>()) : "0";
}

void DesktopApp::keys(const std::string& window, const std::string& keys) {
    std::string id = xid(window);
    // --sync waits until the window is active, and --clearmodifiers releases held modifiers so
    // only the named keys count.
    run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool key --clearmodifiers " + keys);
}

}  // namespace kelto::testing
