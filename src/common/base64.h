// Base64 with the standard alphabet and padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto {

std::string base64_encode(std::string_view bytes);
// Strict decoding: padding required, no white space; nullopt on bad input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelto
