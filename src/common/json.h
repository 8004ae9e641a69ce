// JSON types of the program. Result records keep a fixed key order
// (`Json`); values passed through as they came keep their members sorted by
// key (`SortedJson`), which is also how call arguments are read.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Deepest nesting accepted from outside, as the standard reader allows.
inline constexpr int kJsonNestingLimit = 128;

// Parses text from outside (a page, a peer). Nesting deeper than the limit
// and malformed text are errors, never a crash.
Result<SortedJson> parse_json(std::string_view text);

// Compact JSON; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const SortedJson& value);

// Appends `text` (valid UTF-8) as a JSON string, quoted and escaped exactly
// as dump_compact writes it; for replies written as text.
void append_json_string(std::string& out, std::string_view text);

// Describes a value in the wording of the standard reader's errors:
// null, boolean `true`, integer `7`, floating point `1.5`, string "a",
// sequence, map.
std::string describe_json_value(const SortedJson& value);

// A float in its shortest round-trip decimal form, never in exponent form,
// with ".0" added when it has no fraction.
std::string format_float_like_reader(double value);

// A string as the standard reader quotes it in messages.
std::string quote_like_reader(std::string_view text);

}  // namespace kelto
