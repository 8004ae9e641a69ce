// Base64 with the standard alphabet and padding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

std::string base64_encode(std::string_view bytes);
std::size_t base64_encoded_size(std::size_t bytes);
// Writes exactly base64_encoded_size(bytes.size()) characters; returns the end.
char* base64_encode_into(std::string_view bytes, char* out);
// Strict decoding: padding required, no white space; nullopt on bad input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelto
