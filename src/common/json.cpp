/*
 * Parses JSON into SortedJson through a SAX builder that enforces the nesting limit. For call
 * arguments, it also keeps integer literals too large for 64 bits as their digits in a tagged byte
 * string, and the helpers after it detect, read and settle those into doubles. It also holds the
 * writers: compact dumps that replace bad UTF-8, a JSON string escaper, and the float formatting,
 * quoting and type naming used to describe a value in messages.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace kelto {

namespace {

// Marks the byte string holding a kept integer's digits; text never yields
// a byte string, so nothing else carries it.
constexpr std::uint8_t kKeptIntegerSubtype = 'i';

// Only the literal's text decides: "2.0" and "1e3" stay floats. A 25-digit integer reaches
// number_float because it overflows 64 bits, has none of ".eE", and is kept.
bool integer_literal(const std::string& text) {
    return text.find_first_of(".eE") == std::string::npos;
}

// Builds the tree as the library's own reader does, with the nesting limit,
// and keeps the digits of an integer literal too large for 64 bits.
class TreeBuilder {
public:
    using number_integer_t = SortedJson::number_integer_t;
    using number_unsigned_t = SortedJson::number_unsigned_t;
    using number_float_t = SortedJson::number_float_t;
    using string_t = SortedJson::string_t;
    using binary_t = SortedJson::binary_t;

    // root_ is filled in place; stack_ points at the open containers, innermost last.
    TreeBuilder(SortedJson& root, bool keep_integers) : root_(root), keep_integers_(keep_integers) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t& text) {
        if (keep_integers_ && integer_literal(text)) {
            return put(SortedJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kKeptIntegerSubtype));
        }
        return put(v);
    }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(SortedJson::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(SortedJson::object()); }
    // Inserts the member now, as null, and keeps its address for put to fill; a repeated key
    // reuses that member, so the last value wins.
    bool key(string_t& k) {
        member_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(SortedJson::array()); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Puts a value at the current position: the root when nothing is open, the end of an open
    // array, or the member of the last key. Returns its new address so open can push it.
    SortedJson* put(SortedJson value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        SortedJson& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool open(SortedJson container) {
        // Depth is the number of open containers; one more opening past the limit stops the parse.
        if (stack_.size() >= static_cast<std::size_t>(kJsonNestingLimit)) {
            error_ = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    SortedJson& root_;
    bool keep_integers_;
    std::vector<SortedJson*> stack_;
    SortedJson* member_ = nullptr;
    std::string error_;
};

Result<SortedJson> parse_tree(std::string_view text, bool keep_integers) {
    SortedJson root;
    TreeBuilder builder(root, keep_integers);
    try {
        // False means a callback refused, with the text kept in the builder; exceptions the
        // library throws become failures too.
        if (!SortedJson::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return root;
}

}  // namespace

// Plain parse: oversized integers arrive as the library's doubles.
Result<SortedJson> parse_json(std::string_view text) { return parse_tree(text, false); }

Result<SortedJson> parse_call_json(std::string_view text) { return parse_tree(text, true); }

bool is_kept_integer(const SortedJson& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kKeptIntegerSubtype;
}

std::optional<std::string> kept_integer_digits(const SortedJson& value) {
    if (!is_kept_integer(value)) return std::nullopt;
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// Recurses through arrays and objects, replacing each kept integer with strtod's nearest double,
// e.g. "18446744073709551616" becomes 1.8446744073709552e19.
void settle_kept_integers(SortedJson& value) {
    if (value.is_structured()) {
        for (auto& item : value) settle_kept_integers(item);
    } else if (auto digits = kept_integer_digits(value)) {
        value = std::strtod(digits->c_str(), nullptr);
    }
}

SortedJson settled(const SortedJson& value) {
    SortedJson copy = value;
    settle_kept_integers(copy);
    return copy;
}

std::string dump_compact(const Json& value) {
    // Indent -1 gives one line, false keeps non-ASCII bytes as they are, and invalid UTF-8 is
    // replaced rather than thrown on.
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

// Lays out the shortest round-trip digits without an exponent. For example, 0.0015 gives
// "1.5e-03", digits "15" and point -2, so "0.0015". 2000 gives digits "2" and point 4, so
// "2000.0". 12.5 gives point 2, so "12.5".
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

// Names the type and, for scalars, the value, e.g. integer `42`, floating point `0.5` or string
// "a". A kept integer reads as an integer with its own digits, and any other byte string as byte
// array.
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
        case SortedJson::value_t::binary:
            if (auto digits = kept_integer_digits(value)) return "integer `" + *digits + "`";
            return "byte array";
        case SortedJson::value_t::discarded: return "unit value";
    }
    return "unit value";
}

}  // namespace kelto
