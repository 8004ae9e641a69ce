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

#include "app/version.h"
#include "core/app_context.h"
#include "core/window_spec.h"
#include "modules/lsp/image.h"

namespace kelto::config {

inline constexpr std::string_view kProductName = "Kelto Desk";
// kVersion comes from app/version.h, which the build writes from package.json.
inline constexpr std::string_view kIdentifier = "com.kelto.kelto";
inline constexpr std::string_view kDescription = "A desktop development environment for working with AI agents";
inline constexpr std::string_view kLspRuntimeImage = lsp::kRuntimeImage;

// The one window the shell creates by itself, hidden.
WindowSpec main_window();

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

// Assembles the context; run once at start-up on a thread of its own.
AppContext generate_context();

}  // namespace kelto::config
