/*
 * Reads and writes the recents list. parse_recents runs a strict hand-written JSON reader over the
 * text. It accepts {"entries": [{"path": ..., "openedMs": ...}]}, where each record may also be
 * written as an array of its members in order, and it skips unknown members of objects. Anything
 * else is refused with a message ending in the line and column. Syntax faults are thrown as
 * ParseFailure and become a failed Result at the top. A DataFailure for a record's content is held
 * until the record's container is closed. recents_json builds the same record for answers, and
 * format_recents writes it for the file.
 */
#include "modules/cloud/recents.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/text.h"

namespace kelto::cloud {
namespace {

// Nesting deeper than 128 containers fails instead of recursing further; every container opened,
// skipped ones included, counts through Depth.
constexpr int kDepthLimit = 128;

// Thrown inside the reader only; parse_recents turns it into an Error.
struct ParseFailure {
    std::string message;
};
// A fault in a record's content, placed once the record is closed.
struct DataFailure {
    std::string message;
};

// A strict JSON reader for the two record shapes, reporting faults as the
// standard reader words them, with the line and column where it stood.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // After the record only white space may follow; end() reports anything else as trailing
    // characters.
    std::vector<RecentEntry> record() {
        std::vector<RecentEntry> entries;
        read_struct(
            "struct KeltoCloudRecents", "struct KeltoCloudRecents with 1 element", {"entries"},
            [&](std::size_t) { entries = read_entries(); });
        end();
        return entries;
    }

private:
    // ---- positions and errors

    std::string where(std::size_t index) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < index && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fmt::format("line {} column {}", line, column);
    }
    [[noreturn]] void fail_at(std::size_t index, std::string_view code) const {
        throw ParseFailure{fmt::format("{} at {}", code, where(index))};
    }
    // At the byte looked at (counted), or where the reader stands.
    [[noreturn]] void peek_error(std::string_view code) const { fail_at(std::min(pos_ + 1, s_.size()), code); }
    [[noreturn]] void error(std::string_view code) const { fail_at(pos_, code); }

    std::optional<char> peek_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
        if (pos_ >= s_.size()) return std::nullopt;
        return s_[pos_];
    }

    void end() {
        if (peek_ws()) peek_error("trailing characters");
    }

    // Counts nesting for the lifetime of one container's parse, and gives the level back on
    // leaving scope, also when an exception passes.
    struct Depth {
        explicit Depth(Reader& r) : r_(r) {
            if (++r_.depth_ > kDepthLimit) r_.error("recursion limit exceeded");
        }
        ~Depth() { --r_.depth_; }
        Reader& r_;
    };

    // ---- scalars

    void ident(std::string_view rest) {
        // Called with the first letter already consumed: "nul" at the end of the text reports EOF,
        // and "nulx" reports expected ident.
        for (char c : rest) {
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            if (s_[pos_++] != c) error("expected ident");
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Exactly four hex digits, most significant first: "00e9" gives 0xe9.
    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const int h = hex(s_[pos_++]);
            if (h < 0) error("invalid escape");
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    }

    // At the opening quote.
    std::string string() {
        // Steps over the opening quote. Bytes other than escapes and controls are copied
        // unchanged, so multi-byte UTF-8 passes through as it is.
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            switch (s_[pos_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // A low surrogate cannot come first.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                            error("unexpected end of hex escape");
                        }
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: error("invalid escape");
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // At '-' or a digit: the number as a JSON value (integers that fit
    // stay integers; others become floating point).
    SortedJson number() {
        // A leading zero may only stand alone: "01" fails at the 1, while "0.5" and "0e3" are
        // read. A lone "-" reports EOF.
        const std::size_t start = pos_;
        const bool negative = s_[pos_] == '-';
        if (negative) ++pos_;
        if (pos_ >= s_.size()) error("EOF while parsing a value");
        if (!digit(s_[pos_])) peek_error("invalid number");
        if (s_[pos_] == '0' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1])) {
            ++pos_;
            peek_error("invalid number");
        }
        while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        bool is_float = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            if (!digit(s_[pos_])) peek_error("invalid number");
            while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            if (!digit(s_[pos_])) peek_error("invalid number");
            while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        }
        const std::string text(s_.substr(start, pos_ - start));
        // strtoll or strtoull set errno on overflow, and the number then falls through to strtod:
        // 18446744073709551616 becomes a floating-point value. Non-negative integers are kept as
        // unsigned, negative ones as signed.
        if (!is_float) {
            errno = 0;
            if (negative) {
                const long long v = std::strtoll(text.c_str(), nullptr, 10);
                if (errno == 0) return SortedJson(static_cast<std::int64_t>(v));
            } else {
                const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
                if (errno == 0) return SortedJson(static_cast<std::uint64_t>(v));
            }
        }
        const double d = std::strtod(text.c_str(), nullptr);
        // Only infinite results are refused, such as 1e400; a value that underflows toward zero is
        // kept.
        if (d == HUGE_VAL || d == -HUGE_VAL) error("number out of range");
        return SortedJson(d);
    }

    // ---- values

    [[noreturn]] void invalid_type(std::string_view expected) {
        // The offending scalar is read so that it can be described, and the error is placed after
        // it; containers are named without being read. Example: true where a path belongs gives
        // "invalid type: boolean `true`, expected a string".
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a value");
        std::string found;
        switch (*c) {
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            case 'n': ++pos_; ident("ull"); found = "null"; break;
            case 't': ++pos_; ident("rue"); found = "boolean `true`"; break;
            case 'f': ++pos_; ident("alse"); found = "boolean `false`"; break;
            case '"': found = describe_json_value(SortedJson(string())); break;
            default:
                if (*c == '-' || digit(*c)) {
                    found = describe_json_value(number());
                    break;
                }
                peek_error("expected value");
        }
        error(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    // Reads and drops one value of any shape, checking its syntax as strictly as a kept value.
    void skip_value() {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a value");
        switch (*c) {
            case 'n': ++pos_; ident("ull"); return;
            case 't': ++pos_; ident("rue"); return;
            case 'f': ++pos_; ident("alse"); return;
            case '"': (void)string(); return;
            case '[': {
                Depth d(*this);
                ++pos_;
                for (bool first = true; next_element(first); first = false) skip_value();
                end_seq();
                return;
            }
            case '{': {
                Depth d(*this);
                ++pos_;
                map_keys([&](const std::string&) {
                    colon();
                    skip_value();
                });
                end_map();
                return;
            }
            default:
                if (*c == '-' || digit(*c)) {
                    (void)number();
                    return;
                }
                peek_error("expected value");
        }
    }

    std::string read_string() {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a value");
        if (*c != '"') invalid_type("a string");
        return string();
    }

    std::uint64_t read_u64() {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a value");
        if (*c != '-' && !digit(*c)) invalid_type("u64");
        const SortedJson v = number();
        // A negative integer is a wrong value, a fraction a wrong type: -5 reports "invalid
        // value", 1.5 "invalid type".
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer()) error(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
        error(fmt::format("invalid type: {}, expected u64", describe_json_value(v)));
    }

    // ---- containers (after the opening bracket or brace)

    // True when another element follows (the reader then stands at it).
    bool next_element(bool first) {
        // The first call only looks for ']'; later ones demand ',' and refuse "[1,]" as a trailing
        // comma.
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a list");
        if (*c == ']') return false;
        if (first) return true;
        if (*c != ',') peek_error("expected `,` or `]`");
        ++pos_;
        const auto n = peek_ws();
        if (!n) peek_error("EOF while parsing a value");
        if (*n == ']') peek_error("trailing comma");
        return true;
    }

    void end_seq() {
        // Called after the expected elements of an array. A ',' before ']' reports a trailing
        // comma, and any extra element reports trailing characters: ["a", 1, 2] as an entry fails
        // here.
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a list");
        if (*c == ']') {
            ++pos_;
            return;
        }
        if (*c == ',') {
            ++pos_;
            const auto n = peek_ws();
            if (n == ']') peek_error("trailing comma");
        }
        peek_error("trailing characters");
    }

    template <class F>
    void map_keys(F&& member) {
        bool first = true;
        for (;;) {
            const auto c = peek_ws();
            if (!c) peek_error("EOF while parsing an object");
            if (*c == '}') return;
            if (!first) {
                if (*c != ',') peek_error("expected `,` or `}`");
                ++pos_;
                const auto n = peek_ws();
                if (!n) peek_error("EOF while parsing a value");
                if (*n == '}') peek_error("trailing comma");
                if (*n != '"') peek_error("key must be a string");
            } else if (*c != '"') {
                peek_error("key must be a string");
            }
            first = false;
            member(string());
        }
    }

    void colon() {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing an object");
        if (*c != ':') peek_error("expected `:`");
        ++pos_;
    }

    void end_map() {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing an object");
        if (*c == '}') {
            ++pos_;
            return;
        }
        peek_error("trailing characters");
    }

    // A record read as an object with the named members (others skipped;
    // each at most once) or an array of exactly those members in order.
    // `field(i)` reads member i's value. A fault in the record's content is
    // reported where the closing step leaves the reader.
    template <class F>
    void read_struct(std::string_view name, std::string_view seq_name, std::vector<std::string_view> fields,
                     F&& field) {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a value");
        if (*c != '{' && *c != '[') invalid_type(name);
        Depth d(*this);
        ++pos_;
        // Read before the bracket is consumed, since c is a copy of the byte peek_ws returned.
        const bool is_seq = *c == '[';
        try {
            if (is_seq) {
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    // An array that ends early fails with its count: ["a"] as an entry gives
                    // "invalid length 1, expected struct KeltoCloudRecentEntry with 2 elements".
                    if (!next_element(i == 0)) throw DataFailure{fmt::format("invalid length {}, expected {}", i, seq_name)};
                    field(i);
                }
            } else {
                std::vector<bool> seen(fields.size(), false);
                map_keys([&](const std::string& key) {
                    for (std::size_t i = 0; i < fields.size(); ++i) {
                        if (key != fields[i]) continue;
                        // A repeated key fails at once, before its value is read.
                        if (seen[i]) throw DataFailure{fmt::format("duplicate field `{}`", fields[i])};
                        seen[i] = true;
                        colon();
                        field(i);
                        return;
                    }
                    // A member that is not asked for still has its value read, so that its syntax
                    // is checked.
                    colon();
                    skip_value();
                });
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    if (!seen[i]) throw DataFailure{fmt::format("missing field `{}`", fields[i])};
                }
            }
        } catch (const DataFailure& f) {
            // The container is closed first so that the content fault is placed after it; a syntax
            // fault met while closing is dropped, and the content fault is reported from wherever
            // the reader stopped.
            try {
                is_seq ? end_seq() : end_map();
            } catch (const ParseFailure&) {
                // the content's fault is the one reported
            }
            error(f.message);
        }
        is_seq ? end_seq() : end_map();
    }

    // Each entry needs a string path and an unsigned integer openedMs, as an object or as a
    // two-element array.
    std::vector<RecentEntry> read_entries() {
        const auto c = peek_ws();
        if (!c) peek_error("EOF while parsing a value");
        if (*c != '[') invalid_type("a sequence");
        Depth d(*this);
        ++pos_;
        std::vector<RecentEntry> out;
        for (bool first = true; next_element(first); first = false) {
            RecentEntry e;
            read_struct("struct KeltoCloudRecentEntry", "struct KeltoCloudRecentEntry with 2 elements",
                        {"path", "openedMs"}, [&](std::size_t i) {
                            if (i == 0) e.path = read_string();
                            else e.opened_ms = read_u64();
                        });
            out.push_back(std::move(e));
        }
        end_seq();
        return out;
    }

    // A view of the caller's text, which must outlive the Reader; pos_ is the index of the next
    // unread byte.
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

Result<std::vector<RecentEntry>> parse_recents(std::string_view text) {
    try {
        // Each content fault is rethrown by read_struct as a ParseFailure, so only ParseFailure
        // needs catching here.
        return Reader(text).record();
    } catch (const ParseFailure& f) {
        return fail(f.message);
    }
}

// Uses the key names the reader expects, so an answer or file written from it parses back.
Json recents_json(const std::vector<RecentEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) {
        Json entry = Json::object();
        entry["path"] = e.path;
        entry["openedMs"] = e.opened_ms;
        list.push_back(std::move(entry));
    }
    Json record = Json::object();
    record["entries"] = std::move(list);
    return record;
}

// Indented by two spaces; the push command catches anything dump throws.
std::string format_recents(const std::vector<RecentEntry>& entries) { return recents_json(entries).dump(2); }

}  // namespace kelto::cloud
