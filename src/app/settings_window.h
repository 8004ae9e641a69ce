// The settings window: created on demand, at most one, opened by the page
// command and by the menu through one routine.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/command.h"
#include "app/config.h"

namespace kelto {

// "settings.html?tab={tab}" with the tab put in unencoded, or
// "settings.html" without a tab or with an empty one.
std::string settings_page_address(const std::optional<std::string>& tab);

// The window as it is built, without a parent.
WindowSpec settings_window_spec(std::string address);

// Opens the settings window or, when it exists, focuses it and tells its
// page the tab. The look-up and the build are one step on the main thread,
// so overlapping opens make one window. `done` gets the outcome there.
void show_settings_window(App& app, std::optional<std::string> tab, std::function<void(Status)> done);

// The menu's road: no tab, outcome dropped.
void open_settings_task(App& app);

}  // namespace kelto
