// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid
// subsequence (the WHATWG / Unicode "substitution of maximal subparts").
std::string utf8_lossy(std::string_view bytes);
// The same text without a copy when `bytes` is valid UTF-8 already;
// otherwise the replaced form is built in `scratch`.
std::string_view utf8_lossy_view(std::string_view bytes, std::string& scratch);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);
// The code point at s[i], advancing i past it; an invalid sequence gives
// U+FFFD and is skipped as utf8_lossy would.
char32_t utf8_next(std::string_view s, std::size_t& i);

// The full Unicode lower-case form (UnicodeData plus the unconditional
// SpecialCasing entries, and the Final_Sigma rule for capital sigma), as used
// for name order. Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view utf8);
// The same into `out`, which is overwritten (its storage reused).
void to_lower_into(std::string_view utf8, std::string& out);

// `text` without leading and trailing characters that have the Unicode
// White_Space property.
std::string_view trim_white_space(std::string_view text);

// A path as it appears in results, error texts and log records: invalid
// UTF-8 replaced by U+FFFD.
inline std::string display_path(std::string_view path) { return utf8_lossy(path); }

}  // namespace kelto
