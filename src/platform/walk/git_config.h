// Reads a git configuration file the way git does: "[section]" and
// "[section \"subsection\"]" headers (the older "[section.subsection]"
// too), section and key names without regard to case, subsections with
// it, values with quotes, escapes, comments and backslash-newline
// continuations. Include directives are not followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto::walk {

// The last value `name` is given in `text`; `name` is written as git
// writes it: section and key in lower case, a subsection as it is
// ("core.excludesfile", "remote.Origin.url"). nullopt when unset, or when
// the text is not a valid configuration file (git refuses those whole).
std::optional<std::string> git_config_value(std::string_view text, std::string_view name);

}  // namespace kelto::walk
