/*
 * Supplies the built-in configuration that `generate_context` gathers into one `AppContext`:
 * product identity, the hidden main window, the updater feed and public key, the allowed shell
 * plug-in commands, the opener scope, a generated window icon and the page-serving functions from
 * the embedded assets. The plug-in allow-list is a fixed array searched by exact string. The icon
 * is drawn once and kept in a static. The context is checked before it is returned, and start-up
 * stops with an exception if the updater key has the wrong length.
 */
#include "app/config.h"

#include "app/assets.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kelto::config {
namespace {

// The only feed given to the updater; `updater()` wraps it in a one-element list.
constexpr std::string_view kUpdateFeed = "https://releases.kelto.app/desktop/kelto/latest.json";
// Base64 of the minisign public-key file that signs every update.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREVDQjQxMkVFQTQ2RkQwOApSV1FJL1VicUxrSEwzalZDengwMFFZ"
    "ekFJUnU3OEVVcVBvY1RHZnZTU3p5RFJVUFlqd1BUZmtkVAo=";

// Matched by whole string in `plugin_command_allowed`, so a key must include both the "plugin:"
// prefix and the "|command" part; the order of the entries does not matter.
constexpr std::array<std::string_view, 135> kAllowed = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|shell_version",
    "plugin:app|version",
    "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:log|log",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
    "plugin:os|platform", "plugin:os|version",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:process|exit", "plugin:process|restart",
    "plugin:resources|close",
    "plugin:selection|read_primary",
    "plugin:store|clear", "plugin:store|delete", "plugin:store|entries", "plugin:store|get",
    "plugin:store|get_store", "plugin:store|has", "plugin:store|keys", "plugin:store|length", "plugin:store|load",
    "plugin:store|reload", "plugin:store|reset", "plugin:store|save", "plugin:store|set", "plugin:store|values",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|minimize",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|set_focus", "plugin:window|show", "plugin:window|start_dragging", "plugin:window|theme",
    "plugin:window|title", "plugin:window|toggle_maximize",
    "plugin:window-state|filename", "plugin:window-state|restore_state", "plugin:window-state|save_window_state",
};

// 32 x 32 RGBA: a rounded square in the product's indigo, drawn once.
std::array<std::uint8_t, 4096> make_icon() {
    // Value-initialised to zero, so every pixel the loop leaves alone stays fully transparent.
    std::array<std::uint8_t, 4096> px{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Distance from x to the band 3..28, zero inside the band: x=0 gives 3, x=30 gives 2,
            // x=10 gives 0.
            const int dx = std::max({3 - x, x - 28, 0});
            const int dy = std::max({3 - y, y - 28, 0});
            // Together with dy, this rounds the corners with radius 3. Pixel (0,0) has 3²+3²=18 >
            // 9 and stays transparent; (1,1) has 2²+2²=8 ≤ 9 and is painted; every pixel with
            // either distance zero and the other at most 3 is inside.
            const bool inside = dx * dx + dy * dy <= 9;
            // Rows are stored one after another, four bytes per pixel, so (31,31) starts at
            // (31·32+31)·4 = 4092, the last pixel of the 4096 bytes.
            std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
            if (inside) {
                p[0] = 0x4f; p[1] = 0x46; p[2] = 0xe5; p[3] = 0xff;
            }
        }
    }
    return px;
}

}  // namespace

// The window is created hidden and this code does not show it; the page loads from "index.html"
// through `serve_page`, and the window cannot be shrunk below 420 by 280.
WindowSpec main_window() {
    WindowSpec w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.inner_size = {800, 600};
    w.min_inner_size = Size{420, 280};
    w.visible = false;
    return w;
}

// Aggregate order: the list of feed URLs first, then the base64 public key.
UpdaterSettings updater() { return {{std::string(kUpdateFeed)}, std::string(kUpdaterPubkey)}; }

std::span<const std::string_view> allowed_plugin_commands() { return kAllowed; }

// Linear scan over the fixed array with exact comparison; an empty or partial key finds nothing.
bool plugin_command_allowed(std::string_view key) {
    return std::find(kAllowed.begin(), kAllowed.end(), key) != kAllowed.end();
}

// The static is built on the first call and kept for the life of the program, so the returned span
// never dangles.
std::span<const std::uint8_t> default_window_icon() {
    static const auto icon = make_icon();
    return icon;
}

// The page-serving and MIME functions are stored as plain function pointers, so the context holds
// no state of its own for them.
AppContext generate_context() {
    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kVersion);
    ctx.identifier = std::string(kIdentifier);
    ctx.windows.push_back(main_window());
    ctx.description = std::string(kDescription);
    ctx.updater = updater();
    ctx.granted_windows = kCapabilityWindows;
    ctx.allowed_plugin_commands = allowed_plugin_commands();
    ctx.opener_scope = kOpenerScope;
    ctx.window_icon = default_window_icon();
    ctx.serve_page = serve_asset;
    ctx.mime_for = mime_for;
    // Checked after the context is assembled; a key of any other length throws `std::logic_error`
    // and stops start-up instead of reaching the updater.
    if (ctx.updater.pubkey.size() != 152) throw std::logic_error("the updater public key must be 152 characters");
    return ctx;
}

}  // namespace kelto::config
