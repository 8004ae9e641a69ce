// Drives the real application (with the shell's test seams) under X.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app_control.h"
#include "common/json.h"
#include "support/host_client.h"

namespace kelto::testing {

// The app's home folder, made before the app starts.
struct DeskHome {
    TempDir home_;
};

class DeskApp : private DeskHome, public AppControl {
public:
    DeskApp();
    ~DeskApp();

    // Waits for a window's page to have the page interface (or, for remote
    // pages, just to be loaded at `href_prefix`).
    bool wait_loaded(const std::string& window, const std::string& href_prefix = "kelto://localhost/");
    bool wait_visible(const std::string& window, bool visible, int seconds = 60);
    // Opens a window on a test page (or an app page) and waits for it.
    void open(const std::string& label, const std::string& url = "__test__/blank.html", bool visible = true);

    std::string key() { return op({{"op", "key"}})["ok"].get<std::string>(); }
    std::vector<std::string> dispatched();
    // A call posted straight to the message handler, as a forged page would.
    SortedJson raw_call(const std::string& window, const SortedJson& message);
    // Waits for the app to end on its own (its input stays open); its exit
    // status, or -1 when it is still running.
    int exit_status(int seconds = 20);

private:
    bool exited_ = false;
};

// Skips the test when there is no X display to run windows on.
#define KELTO_NEED_DISPLAY()                                                           \
    do {                                                                               \
        const char* d = std::getenv("DISPLAY");                                        \
        if (!d || !*d) GTEST_SKIP() << "needs an X display (scripts/test.sh runs Xvfb)"; \
    } while (0)

// A loopback HTTP server that answers every request with one HTML page.
class LoopbackPage {
public:
    explicit LoopbackPage(std::string html);
    ~LoopbackPage();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string html_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelto::testing
