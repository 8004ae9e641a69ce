// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid
// subsequence (the WHATWG / Unicode "substitution of maximal subparts").
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace kelto
