// The built-in application configuration: identity, the main window, the
// updater's settings, the pages' permissions and the embedded pages. The
// program reads no configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lsp/image.h"

namespace kelto::config {

inline constexpr std::string_view kProductName = "Kelto Desk";
inline constexpr std::string_view kVersion = "0.6.1";
inline constexpr std::string_view kIdentifier = "com.kelto.kelto";
inline constexpr std::string_view kPackageName = "kelto";
inline constexpr std::string_view kDescription = "A desktop development environment for working with AI agents";
inline constexpr std::string_view kLspRuntimeImage = lsp::kRuntimeImage;

struct Size {
    double width;
    double height;
};

// A window as the shell builds it. Defaults are the shell's defaults, the
// same for configured windows and windows built in code.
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
    std::optional<std::string> parent;  // label of the parent window
};

// The one window the shell creates by itself, hidden.
WindowSpec main_window();

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};
UpdaterSettings updater();

// The shell's own commands the local pages of "main" and "settings" may
// call, as "plugin:{plug-in}|{command}"; 134 entries.
std::span<const std::string_view> allowed_plugin_commands();
bool plugin_command_allowed(std::string_view key);
inline constexpr std::string_view kCapabilityWindows[] = {"main", "settings"};
// URL patterns the opener may open.
inline constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The default window icon: 32 x 32 RGBA, 4096 bytes.
std::span<const std::uint8_t> default_window_icon();

// The application context that the shell is built from.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSpec> windows;
    UpdaterSettings updater;
};

// Assembles the context; run once at start-up on a thread of its own.
AppContext generate_context();

}  // namespace kelto::config
