// JSON types of the program. Result records keep a fixed key order
// (`Json`); values passed through as they came keep their members sorted by
// key (`SortedJson`), which is also how call arguments are read.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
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

// Parses a command call like parse_json, except that an integer past the
// 64-bit range keeps the digits it was sent with (see kept_integer_digits),
// so that argument texts can name it exactly. Such a value is no JSON
// number: settle_kept_integers turns it into the floating point parse_json
// gives before the value goes anywhere else.
Result<SortedJson> parse_call_json(std::string_view text);

// The digits of an integer kept by parse_call_json; nullopt for any other value.
std::optional<std::string> kept_integer_digits(const SortedJson& value);
bool is_kept_integer(const SortedJson& value);

// Replaces every kept integer in `value` by the floating point parse_json
// reads for it.
void settle_kept_integers(SortedJson& value);
SortedJson settled(const SortedJson& value);

// Compact JSON; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const SortedJson& value);

// Appends `text` (valid UTF-8) as a JSON string, quoted and escaped exactly
// as dump_compact writes it; for replies written as text.
void append_json_string(std::string& out, std::string_view text);

// Describes a value in the wording of the standard reader's errors:
// null, boolean `true`, integer `7`, floating point `1.5`, string "a",
// sequence, map; a kept integer is an integer with its digits as sent.
std::string describe_json_value(const SortedJson& value);

// A float in its shortest round-trip decimal form, never in exponent form,
// with ".0" added when it has no fraction.
std::string format_float_like_reader(double value);

// A string as the standard reader quotes it in messages.
std::string quote_like_reader(std::string_view text);

}  // namespace kelto
