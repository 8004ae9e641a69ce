// The one container image of the language-server runtime; the capability
// catalogue reports the same name.
#pragma once

#include <string_view>

namespace kelto::lsp {

inline constexpr std::string_view kRuntimeImage = "keltons/lsp-runtime:latest";

}  // namespace kelto::lsp
