// The window operations the core asks of the shell.
#include "shell/shell_private.h"

namespace kelto::shell {

bool Shell::focus_window(std::string_view label) {
    Window* w = window(label);
    if (!w) return false;
    // Presenting would map a window whose page has not shown it yet.
    if (w->is_visible()) w->focus();
    return true;
}

Status Shell::build_window(const WindowSpec& spec) {
    auto built = create_window(spec);
    if (!built) return std::move(built).take_error();
    return {};
}

}  // namespace kelto::shell
