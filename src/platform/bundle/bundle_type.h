// How the running program was installed, as far as can be told.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelto::bundle {

// "appimage" (APPIMAGE is set), "flatpak" (FLATPAK_ID), "snap" (SNAP), "deb"
// (a package in `dpkg_info` lists `exe` among its files), or none for a
// plain build. `env` looks a variable up (null when unset).
std::optional<std::string> bundle_type(const std::string& exe, const std::function<const char*(const char*)>& env,
                                       const std::string& dpkg_info = "/var/lib/dpkg/info");

}  // namespace kelto::bundle
