#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace kelto {

Result<SortedJson> parse_json(std::string_view text) {
    bool too_deep = false;
    auto depth_guard = [&](int depth, SortedJson::parse_event_t event, SortedJson&) {
        if ((event == SortedJson::parse_event_t::object_start ||
             event == SortedJson::parse_event_t::array_start) &&
            depth >= kJsonNestingLimit) {
            too_deep = true;
            throw std::runtime_error("recursion limit exceeded");
        }
        return true;
    };
    try {
        return SortedJson::parse(text.begin(), text.end(), depth_guard);
    } catch (const std::exception& e) {
        if (too_deep) return fail("recursion limit exceeded");
        return fail(e.what());
    }
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const SortedJson& value) {
    return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string format_float_like_reader(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then laid out without an exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    if (sci[0] == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int point = 1 + exponent;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string quote_like_reader(std::string_view text) {
    std::string out = "\"";
    std::string valid = utf8_lossy(text);
    for (unsigned char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_json_value(const SortedJson& value) {
    switch (value.type()) {
        case SortedJson::value_t::null: return "null";
        case SortedJson::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case SortedJson::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case SortedJson::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case SortedJson::value_t::number_float: return "floating point `" + format_float_like_reader(value.get<double>()) + "`";
        case SortedJson::value_t::string: return "string " + quote_like_reader(value.get_ref<const std::string&>());
        case SortedJson::value_t::array: return "sequence";
        case SortedJson::value_t::object: return "map";
        case SortedJson::value_t::binary: return "byte array";
        case SortedJson::value_t::discarded: return "unit value";
    }
    return "unit value";
}

}  // namespace kelto
