// The shell's plug-ins: one file each, installed in order by plugins.cpp.
// Their commands run on the main thread with the call already admitted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/shell.h"

namespace kelto::shell::plugins {

// The arguments of a shell command, read with the bridge's rejection texts:
// "invalid args `{key}` for command `{command}`: expected …".
Result<std::string> string_arg(std::string_view command, const SortedJson& args, const char* key);
Result<std::vector<std::string>> list_arg(std::string_view command, const SortedJson& args, const char* key);
Result<std::uint32_t> u32_arg(std::string_view command, const SortedJson& args, const char* key);
inline Result<std::string> string_arg(const PluginCall& c, const char* key) { return string_arg(c.name, c.args, key); }
inline Result<std::vector<std::string>> list_arg(const PluginCall& c, const char* key) {
    return list_arg(c.name, c.args, key);
}
inline Result<std::uint32_t> u32_arg(const PluginCall& c, const char* key) { return u32_arg(c.name, c.args, key); }

// A command answered with what its body returns.
void command(Shell& shell, std::string name, std::function<Result<Json>(Shell&, PluginCall&)> body);
// null for success, else the error.
Result<Json> done(const Status& status);

// The window's scale factor (window.cpp).
double scale(Window& w);

// The display-free plug-ins' commands by their whole name
// ("plugin:path|join"): path folders under `identifier` for the app's own.
Result<Json> path_command(std::string_view name, const SortedJson& args, std::string_view identifier);
Result<Json> os_command(std::string_view name);

void install_event(Shell& shell);
void install_window(Shell& shell);
void install_webview(Shell& shell);
void install_app(Shell& shell);
void install_os(Shell& shell);
void install_log(Shell& shell);
void install_path(Shell& shell);
void install_resources(Shell& shell);
void install_image(Shell& shell);
void install_menu(Shell& shell);
void install_tray(Shell& shell);
void install_selection(Shell& shell);

}  // namespace kelto::shell::plugins
