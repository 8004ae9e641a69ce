// Opening URLs and revealing files with the desktop's own programs, never
// through a shell.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelto::opener {

// The URL as a browser reads it: leading and trailing C0 controls and
// spaces removed, tabs and newlines dropped, the scheme lower-cased; http
// and https addresses parsed and written again in full. None when it does
// not begin with a valid scheme or a web address does not parse.
std::optional<std::string> normalize_url(std::string_view url);

// A glob where "*" matches any run of characters and "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the normalized URL matches one of the patterns; the scheme of a
// pattern is compared case-insensitively too.
bool scope_allows(std::string_view url, std::span<const std::string_view> patterns);

// Starts a program found on PATH with these arguments, detached from our
// session, and reaps it in the background (a failure exit is logged).
Status launch(const std::vector<std::string>& argv);

// Checks the URL against the scope, then hands it to xdg-open.
Status open_url(std::string_view url, std::span<const std::string_view> scope);

// Shows the item selected in the file manager through the desktop's
// org.freedesktop.FileManager1 interface; when that fails, opens the
// folder that holds it. Blocks while the desktop answers.
Status reveal_item_in_dir(std::string_view path);

// "file://" URI of an absolute path, percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace kelto::opener
