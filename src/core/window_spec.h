// A window as a host builds it.
#pragma once

#include <optional>
#include <string>

namespace kelto {

struct Size {
    double width;
    double height;
};

// Defaults are the shell's defaults, the same for configured windows and
// windows built in code.
struct WindowSpec {
    std::string label;
    std::string url;  // an application page, with an optional query
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    std::optional<Size> max_inner_size;
    bool resizable = true;
    bool visible = true;
    bool always_on_top = false;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool preferences = false;  // Escape and Ctrl+W close it, as a preferences window
    std::optional<std::string> parent;  // label of the parent window
};

}  // namespace kelto
