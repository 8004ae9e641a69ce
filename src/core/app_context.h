// What a window host is given of the application: its identity, its
// windows, the pages' permissions and the pages themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/window_spec.h"

namespace kelto {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// One page as it is served: the body and its media type.
struct ServedPage {
    std::string body;
    std::string mime;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<WindowSpec> windows;
    UpdaterSettings updater;
    // The windows whose local pages may call the shell's own commands, and
    // those commands, as "plugin:{plug-in}|{command}". These four point at
    // texts and bytes that live as long as the program.
    std::span<const std::string_view> granted_windows;
    std::span<const std::string_view> allowed_plugin_commands;
    // URL patterns the opener may open.
    std::span<const std::string_view> opener_scope;
    // The default window icon: 32 x 32 RGBA.
    std::span<const std::uint8_t> window_icon;
    // A page by request path ("index.html", "settings.html?tab=x",
    // "/assets/…"); nullopt when there is none.
    std::function<std::optional<ServedPage>(std::string_view)> serve_page;
    // The media type of a path by its extension.
    std::function<std::string(std::string_view)> mime_for;
};

}  // namespace kelto
