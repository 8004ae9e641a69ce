// Window geometry on GTK windows: followed while they live, put back while
// they are still hidden, written on close and at exit.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shell/shell.h"
#include "platform/window_state/window_state.h"

namespace kelto::shell {

class WindowStateKeeper {
public:
    explicit WindowStateKeeper(window_state::Store& store) : store_(store) {}

    // Puts the saved state back (a window not yet shown stays hidden) and
    // follows the window from now on.
    void adopt(Window& window);
    // Applies the saved attributes named by `flags` to a window now.
    void restore(Window& window, std::uint32_t flags);
    // Reads the windows still open once more, then takes the attributes named
    // by `flags` of every window followed so far into the store and writes
    // the file.
    Status save_all(std::uint32_t flags);

private:
    struct Followed {
        window_state::WindowState state;
        bool observed = false;
        unsigned pending_idle = 0;
        GtkWindow* live = nullptr;  // until it is destroyed
    };
    void observe(GtkWindow* gtk, const std::string& label);
    void closed(const std::string& label);

    window_state::Store& store_;
    std::map<std::string, Followed> followed_;  // main thread
};

}  // namespace kelto::shell
