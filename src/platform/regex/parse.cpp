// The pattern dialect (the Unicode-aware one of code-search tools) read
// into a tree; see syntax.h.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/unicode/unicode_tables.h"
#include "platform/regex/syntax.h"

namespace kelto::regex {
namespace {

// Caps the depth of groups, bracketed classes and repetitions of repetitions, which bounds the
// parser's recursion and the depth of the tree it returns.
constexpr int kNestLimit = 250;

// Table ranges are inclusive, from first to last.
CharSet from_table(const unicode::Range* r, std::size_t n) {
    CharSet s;
    for (std::size_t i = 0; i < n; ++i) s.add(r[i].first, r[i].last);
    return s;
}

// A linear search for an exact name of the given kind; it returns nullptr when there is none.
const unicode::PropertySet* find_set(unicode::PropertyKind kind, std::string_view name) {
    for (std::size_t i = 0; i < unicode::kPropertySetCount; ++i) {
        const auto& s = unicode::kPropertySets[i];
        if (s.kind == kind && name == s.name) return &s;
    }
    return nullptr;
}

CharSet set_of(const unicode::PropertySet& s) { return from_table(unicode::kPropertyRanges + s.first, s.count); }

const CharSet& unicode_digit() {
    // In Unicode mode \d is general category Nd, and the set is built once, on first use.
    static const CharSet s = set_of(*find_set(unicode::PropertyKind::category, "Nd"));
    return s;
}
const CharSet& unicode_space() {
    // Unicode \s is the whitespace table, built once.
    static const CharSet s = from_table(unicode::kWhiteSpace, unicode::kWhiteSpaceCount);
    return s;
}

// Each pair gives inclusive bounds.
CharSet ascii_set(std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    CharSet s;
    for (auto [lo, hi] : ranges) s.add(lo, hi);
    return s;
}

Result<CharSet> posix_class(std::string_view name) {
    // POSIX classes are ASCII whatever the u flag says; "space", for instance, is tab through
    // carriage return plus the space character.
    if (name == "alnum") return ascii_set({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}});
    if (name == "alpha") return ascii_set({{'A', 'Z'}, {'a', 'z'}});
    if (name == "ascii") return ascii_set({{0, 0x7F}});
    if (name == "blank") return ascii_set({{'\t', '\t'}, {' ', ' '}});
    if (name == "cntrl") return ascii_set({{0, 0x1F}, {0x7F, 0x7F}});
    if (name == "digit") return ascii_set({{'0', '9'}});
    if (name == "graph") return ascii_set({{0x21, 0x7E}});
    if (name == "lower") return ascii_set({{'a', 'z'}});
    if (name == "print") return ascii_set({{0x20, 0x7E}});
    if (name == "punct") return ascii_set({{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}});
    if (name == "space") return ascii_set({{'\t', '\r'}, {' ', ' '}});
    if (name == "upper") return ascii_set({{'A', 'Z'}});
    if (name == "word") return ascii_set({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}});
    if (name == "xdigit") return ascii_set({{'0', '9'}, {'A', 'F'}, {'a', 'f'}});
    return fail("invalid ASCII character class");
}

// Property names compare loosely: case, " ", "_", "-" and a leading "is"
// do not count.
std::string loose(std::string_view name) {
    // The "is" prefix is removed before anything else is dropped, so "Is_Greek" and "is greek"
    // both become "greek"; bytes at or above 0x80 are dropped too.
    if (name.size() >= 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 's' || name[1] == 'S')) {
        name.remove_prefix(2);
    }
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '_' || c == '-' || u >= 0x80) continue;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

const unicode::PropertyName* find_name(std::string_view key, unicode::PropertyKind kind) {
    // A binary search on key, which needs kPropertyNames sorted by key. Names shared by several
    // kinds sit in one run, which is scanned for the wanted kind.
    const auto* begin = unicode::kPropertyNames;
    const auto* end = begin + unicode::kPropertyNameCount;
    auto it = std::lower_bound(begin, end, key, [](const unicode::PropertyName& n, std::string_view k) {
        return std::string_view(n.key) < k;
    });
    for (; it != end && key == it->key; ++it) {
        if (it->kind == kind) return it;
    }
    return nullptr;
}

const char* find_property(std::string_view key) {
    // Maps a loosened alias to the property's full name, or to nullptr; it needs the aliases
    // sorted by key.
    const auto* begin = unicode::kPropertyAliases;
    const auto* end = begin + unicode::kPropertyAliasCount;
    auto it = std::lower_bound(begin, end, key, [](const unicode::PropertyAlias& a, std::string_view k) {
        return std::string_view(a.key) < k;
    });
    return it != end && key == it->key ? it->name : nullptr;
}

// Builds a fresh set from the property set at that index.
CharSet cached(std::uint16_t index) { return set_of(unicode::kPropertySets[index]); }

// "\p{…}" contents: a binary property, category or script, or
// "name=value" (also "name:value", "name!=value") for a category, script or
// script extension.
Result<CharSet> property(std::string_view text, bool& negate) {
    using unicode::PropertyKind;
    // The first '=' or ':' splits name from value, so "sc:Greek" and "Script=Greek" ask for the
    // same set.
    std::size_t eq = text.find_first_of("=:");
    if (eq != std::string_view::npos) {
        std::string_view name = text.substr(0, eq);
        const std::string_view value = text.substr(eq + 1);
        // "!=" flips the negation, so \P{sc!=Greek} negates twice and means the script itself.
        if (text[eq] == '=' && !name.empty() && name.back() == '!') {
            negate = !negate;
            name.remove_suffix(1);
        }
        // A name that loosens to no known property fails here, before the value is looked at.
        const char* prop = find_property(loose(name));
        if (!prop) return fail("Unicode property not found");
        const std::string v = loose(value);
        if (std::strcmp(prop, "General_Category") == 0) {
            if (const auto* n = find_name(v, PropertyKind::category)) return cached(n->set);
        } else if (std::strcmp(prop, "Script") == 0 || std::strcmp(prop, "Script_Extensions") == 0) {
            if (const auto* n = find_name(v, PropertyKind::script)) {
                // "Script" is six characters long, so prop[6] tells it apart from
                // "Script_Extensions".
                if (prop[6] == '\0') return cached(n->set);
                // The extension set is found by the script's own name from the table, so any alias
                // of the script works as the value.
                const auto* ext = find_set(PropertyKind::script_extensions, unicode::kPropertySets[n->set].name);
                if (ext) return set_of(*ext);
            }
        } else {
            // Any other property given with a value is refused.
            return fail(fmt::format("the Unicode property {} is not supported", prop));
        }
        return fail("Unicode property value not found");
    }
    // Without a separator, the text is tried as a binary property, then a category, then a script.
    const std::string key = loose(text);
    // "sc" and "lc" alone are neither the property nor the category.
    if (key == "sc" || key == "lc") return fail("Unicode property not found");
    // "cf" also names a property but means the category.
    if (key != "cf" && find_property(key)) {
        // A known property that has no binary set cannot stand alone.
        if (const auto* n = find_name(key, PropertyKind::binary)) return cached(n->set);
        return fail("Unicode property not found");
    }
    // Categories are tried before scripts, so a key naming both means the category.
    if (const auto* n = find_name(key, PropertyKind::category)) return cached(n->set);
    if (const auto* n = find_name(key, PropertyKind::script)) return cached(n->set);
    return fail("Unicode property not found");
}

// i folds case, s lets . include the line feed, x allows spaces and # comments, and u (on by
// default) makes \w, \d, \s and \b Unicode.
struct Flags {
    bool i = false, s = false, x = false, u = true;
};

// A recursive-descent reader: p is the pattern, pos the next byte, f the flags in force and depth
// the current nesting, checked against kNestLimit.
struct Parser {
    std::string_view p;
    std::size_t pos = 0;
    Flags f;
    int depth = 0;

    bool at_end() const { return pos >= p.size(); }
    // Reading past the end gives '\0', so lookahead needs no bound checks.
    char peek(std::size_t k = 0) const { return pos + k < p.size() ? p[pos + k] : '\0'; }

    void skip_space() {
        // Spaces and comments are skipped only in x mode, and a comment runs up to the line feed.
        if (!f.x) return;
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos;
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') ++pos;
            } else {
                return;
            }
        }
    }

    char32_t next_cp() {
        // The pattern arrives as UTF-8 text.
        const auto b = static_cast<unsigned char>(p[pos]);
        // The length comes from the lead byte alone, and continuation bytes are not checked. For
        // example, "é" (C3 A9) gives (0x03 << 6) | 0x29 = 0xE9.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // A stray continuation byte counts as one byte and yields U+FFFD.
        if (b < 0xC0 && b >= 0x80) len = 1;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        std::size_t i = 1;
        // A sequence cut short by the pattern's end keeps the bits read so far.
        for (; i < len && pos + i < p.size(); ++i) cp = cp << 6 | (static_cast<unsigned char>(p[pos + i]) & 0x3F);
        pos += i;
        return b >= 0x80 && b < 0xC0 ? U'\uFFFD' : cp;
    }

    Node literal(char32_t cp) const {
        Node n;
        n.kind = Node::Kind::set;
        n.set = CharSet::of(cp, cp);
        // Under i, case_fold widens the set to the character's other cases.
        if (f.i) n.set.case_fold();
        return n;
    }

    static Node of_set(CharSet s) {
        Node n;
        n.kind = Node::Kind::set;
        n.set = std::move(s);
        return n;
    }

    // With u off, these are the ASCII sets.
    CharSet word() const { return f.u ? unicode_word() : ascii_set({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}); }
    CharSet digit() const { return f.u ? unicode_digit() : ascii_set({{'0', '9'}}); }
    CharSet space() const { return f.u ? unicode_space() : ascii_set({{'\t', '\r'}, {' ', ' '}}); }

    Result<char32_t> hex_escape(char kind) {
        std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
        bool braced = false;
        if (peek() == '{') {
            braced = true;
            ++pos;
            digits = 8;
        }
        std::uint32_t cp = 0;
        std::size_t n = 0;
        // Eight hex digits at most keep cp within 32 bits.
        while (!at_end() && n < digits && std::isxdigit(static_cast<unsigned char>(peek()))) {
            const char c = p[pos++];
            cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                          ? c - '0'
                                                          : (std::tolower(c) - 'a' + 10));
            ++n;
        }
        if (braced) {
            if (n == 0 || peek() != '}') return fail("invalid hexadecimal escape");
            ++pos;
        } else if (n != digits) {
            return fail("invalid hexadecimal escape");
        }
        // Values past 0x10FFFF and surrogates are refused.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail("hexadecimal literal is not a Unicode scalar value");
        }
        return static_cast<char32_t>(cp);
    }

    // A character given by an escape (after the backslash); `handled` is
    // false when the escape is not a single character.
    Result<char32_t> char_escape(char c, bool& handled) {
        handled = true;
        switch (c) {
            case 'x':
            case 'u':
            case 'U': return hex_escape(c);
            case 'n': return U'\n';
            case 't': return U'\t';
            case 'r': return U'\r';
            case 'f': return U'\f';
            case 'v': return U'\v';
            case 'a': return U'\a';
            default: break;
        }
        // \0 to \9 would be backreferences or octal escapes, and neither is read.
        if (c >= '0' && c <= '9') return fail("backreferences and octal escapes are not supported");
        if (c == '<' || c == '>') return fail(fmt::format("\\{} is not supported; use \\b", c));
        // An escaped space or ASCII punctuation stands for itself, so "\." is a dot.
        if (c == ' ' || (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c)))) {
            return static_cast<char32_t>(c);
        }
        // Letters and other bytes are left to the caller, which reports them.
        handled = false;
        return U'\0';
    }

    // After "\p" or "\P": the class, folded and negated as asked.
    Result<CharSet> unicode_class(bool negated) {
        std::string_view text;
        // \p{Greek} takes the text up to '}', while \pL takes a single code point.
        if (peek() == '{') {
            const std::size_t close = p.find('}', pos);
            if (close == std::string_view::npos) return fail("unclosed Unicode class");
            text = p.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        } else if (!at_end()) {
            const std::size_t start = pos;
            next_cp();
            text = p.substr(start, pos - start);
        } else {
            return fail("incomplete Unicode class");
        }
        // Starts negated for \P, and property may flip it again for "!=".
        bool negate = negated;
        auto set = property(text, negate);
        if (!set) return set;
        // Folding comes before negation, so under i the complement excludes every case form of the
        // class.
        if (f.i) set->case_fold();
        if (negate) set->negate();
        return set;
    }

    // A shorthand class after a backslash (d D w W s S p P), or nullopt.
    Result<std::optional<CharSet>> shorthand(char c) {
        CharSet s;
        // Lowercase shorthands return their set; uppercase ones fall through to be negated.
        switch (c) {
            case 'd': return std::optional(digit());
            case 'w': return std::optional(word());
            case 's': return std::optional(space());
            case 'D': s = digit(); break;
            case 'W': s = word(); break;
            case 'S': s = space(); break;
            case 'p':
            case 'P': {
                auto u = unicode_class(c == 'P');
                if (!u) return std::move(u).take_error();
                return std::optional(std::move(*u));
            }
            // Not a shorthand: the result is an empty optional rather than an error, so the caller
            // tries other escapes.
            default: return std::optional<CharSet>();
        }
        s.negate();
        return std::optional(std::move(s));
    }

    Result<Node> escape() {
        ++pos;  // the backslash
        if (at_end()) return fail("incomplete escape sequence");
        const char c = p[pos++];
        Node n;
        n.kind = Node::Kind::assertion;
        switch (c) {
            // \b and \B pick the Unicode or ASCII boundary according to the u flag, and \b{…} is
            // refused.
            case 'b':
            case 'B':
                if (peek() == '{') return fail("\\b{…} boundaries are not supported");
                n.assertion = c == 'b' ? (f.u ? Assertion::word_boundary : Assertion::ascii_word_boundary)
                                       : (f.u ? Assertion::not_word_boundary : Assertion::ascii_not_word_boundary);
                return n;
            // Each line is matched alone, so \A and \z are the line's start and end.
            case 'A': n.assertion = Assertion::line_start; return n;
            case 'z': n.assertion = Assertion::line_end; return n;
            case 'Q':
            case 'E':
            case 'C':
            case 'K':
            case 'G':
            // These escapes are refused by name rather than read as literals.
            case 'Z': return fail(fmt::format("unrecognized escape sequence \\{}", c));
            default: break;
        }
        // Shorthands are tried before single-character escapes, so \d is a class.
        auto sh = shorthand(c);
        if (!sh) return std::move(sh).take_error();
        if (*sh) return of_set(std::move(**sh));
        bool handled = false;
        auto cp = char_escape(c, handled);
        if (!cp) return std::move(cp).take_error();
        if (!handled) return fail(fmt::format("unrecognized escape sequence \\{}", c));
        return literal(*cp);
    }

    // One item of a bracketed class: a set, with `single` set when it is
    // one character (which may start a range).
    Result<CharSet> class_atom(bool& single, char32_t& cp) {
        single = false;
        // "[:" starts a POSIX class only when ":]" follows somewhere; otherwise "[" opens a nested
        // class.
        if (peek() == '[') {
            if (peek(1) == ':') {
                const std::size_t close = p.find(":]", pos + 2);
                if (close != std::string_view::npos) {
                    std::string_view name = p.substr(pos + 2, close - pos - 2);
                    // "[[:^alpha:]]" negates the POSIX class.
                    const bool neg = name.starts_with('^');
                    if (neg) name.remove_prefix(1);
                    auto s = posix_class(name);
                    if (!s) return s;
                    pos = close + 2;
                    if (neg) s->negate();
                    return s;
                }
            }
            return bracketed();
        }
        // Any other character stands for itself and may start a range.
        if (peek() != '\\') {
            single = true;
            cp = next_cp();
            return CharSet::of(cp, cp);
        }
        // Inside a class an escape is a shorthand or a single character, so \b and the like fail
        // as unrecognized.
        ++pos;
        if (at_end()) return fail("incomplete escape sequence");
        const char c = p[pos++];
        auto sh = shorthand(c);
        if (!sh) return std::move(sh).take_error();
        if (*sh) return std::move(**sh);
        bool handled = false;
        auto r = char_escape(c, handled);
        if (!r) return std::move(r).take_error();
        if (!handled) return fail(fmt::format("unrecognized escape sequence \\{}", c));
        single = true;
        cp = *r;
        return CharSet::of(cp, cp);
    }

    bool at_set_operator() const {
        const char c = peek();
        // "&&", "--" and "~~" are intersection, difference and symmetric difference.
        return (c == '&' || c == '-' || c == '~') && peek(1) == c;
    }

    // Items up to "]" or a set operator, as one union.
    Result<CharSet> class_union(bool first) {
        // first marks the start of a union, where a ']' is literal, so "[]a]" holds ']' and 'a'.
        CharSet u;
        for (;;) {
            skip_space();
            if (at_end()) return fail("unclosed character class");
            // A later ']' or set operator ends the union and is left for bracketed.
            if (peek() == ']' && !first) return u;
            if (!first && at_set_operator()) return u;
            const bool literal_close = first && peek() == ']';
            first = false;
            if (literal_close) {
                ++pos;
                u.add(']', ']');
                continue;
            }
            bool single = false;
            char32_t lo = 0;
            auto a = class_atom(single, lo);
            if (!a) return a;
            skip_space();
            // '-' makes a range only when a character other than ']' or '-' follows it, so in
            // "[a-]" the '-' is a literal read on the next pass.
            if (peek() == '-' && peek(1) != ']' && peek(1) != '-' && pos + 1 < p.size()) {
                // Both ends of a range must be single characters, so "[\d-z]" fails.
                if (!single) return fail("invalid range boundary, must be a literal");
                ++pos;
                skip_space();
                bool single_hi = false;
                char32_t hi = 0;
                auto b = class_atom(single_hi, hi);
                if (!b) return b;
                if (!single_hi) return fail("invalid range boundary, must be a literal");
                // Reversed ranges such as "z-a" fail.
                if (hi < lo) return fail("invalid character class range, the start must be <= the end");
                u.add(lo, hi);
                continue;
            }
            u.add(*a);
        }
    }

    // "[…]" at pos: folded and negated as written.
    Result<CharSet> bracketed() {
        ++pos;  // "["
        // depth counts brackets as well as groups.
        if (++depth > kNestLimit) return fail(fmt::format("exceeds the nesting limit of {}", kNestLimit));
        skip_space();
        bool negated = false;
        // A leading '^' negates the whole class, and it is applied after any set operators.
        if (peek() == '^') {
            negated = true;
            ++pos;
        }
        auto lhs = class_union(true);
        if (!lhs) return lhs;
        // Operators apply left to right, each to the result so far.
        while (at_set_operator()) {
            const char op = peek();
            pos += 2;
            auto rhs = class_union(false);
            if (!rhs) return rhs;
            // Under i both operands are folded first. So "[a-z--A]" removes both 'a' and 'A',
            // since the folded right operand holds both.
            if (f.i) {
                lhs->case_fold();
                rhs->case_fold();
            }
            if (op == '&') lhs->intersect(*rhs);
            else if (op == '-') lhs->subtract(*rhs);
            else lhs->symmetric_difference(*rhs);
        }
        // class_union stops only at ']' or an operator, and the loop has consumed every operator,
        // so this is the ']'.
        ++pos;  // "]"
        --depth;
        // Folding again covers a class that had no operator.
        if (f.i) lhs->case_fold();
        if (negated) lhs->negate();
        return lhs;
    }

    Result<Node> char_class() {
        auto s = bracketed();
        if (!s) return std::move(s).take_error();
        // A class that matches nothing, such as "[a&&b]", is refused.
        if (s->empty()) return fail("empty character classes are not allowed");
        return of_set(std::move(*s));
    }

    // "(?flags" after "(?": applies them; true when the group ends there.
    Result<bool> flags(Flags& nf) {
        // "(?i-s:" sets i and clears s: every flag after the '-' is cleared.
        bool on = true;
        for (;;) {
            if (at_end()) return fail("unclosed group");
            const char c = p[pos++];
            // ':' opens a group under the new flags; ')' ends a run of flags that stands alone.
            if (c == ':') return false;
            if (c == ')') return true;
            switch (c) {
                case '-':
                    if (!on) return fail("repeated negation in flags");
                    on = false;
                    break;
                case 'i': nf.i = on; break;
                case 's': nf.s = on; break;
                case 'x': nf.x = on; break;
                case 'u': nf.u = on; break;
                case 'm':
                case 'U': break;  // lines are matched one at a time; greed does not change which lines match
                default: return fail("unrecognized flag");
            }
        }
    }

    Result<std::uint32_t> decimal() {
        // In x mode, spaces around the digits are skipped.
        skip_space();
        const std::size_t start = pos;
        std::uint64_t v = 0;
        while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) {
            v = v * 10 + static_cast<std::uint64_t>(p[pos++] - '0');
            // Counts above 0xFFFFFFFE fail as soon as they are read, before v can overflow.
            if (v > 0xFFFFFFFEu) return fail("repetition count is too large");
        }
        if (pos == start) return fail("repetition quantifier expects a valid decimal");
        skip_space();
        return static_cast<std::uint32_t>(v);
    }

    // A quantifier at pos applied to `atom`; false when there is none.
    Result<bool> quantifier(Node& atom) {
        const char c = peek();
        // '*' is {0,}, '+' is {1,} and '?' is {0,1}; "{n}" sets both bounds, and "{n,}" leaves the
        // top unbounded.
        std::uint32_t lo = 0, hi = Node::kUnbounded;
        if (c == '*' || c == '+' || c == '?') {
            ++pos;
            lo = c == '+' ? 1 : 0;
            hi = c == '?' ? 1 : Node::kUnbounded;
        } else if (c == '{') {
            ++pos;
            auto a = decimal();
            if (!a) return std::move(a).take_error();
            lo = hi = *a;
            if (peek() == ',') {
                ++pos;
                skip_space();
                hi = Node::kUnbounded;
                if (peek() != '}') {
                    auto b = decimal();
                    if (!b) return std::move(b).take_error();
                    hi = *b;
                }
            }
            if (peek() != '}') return fail("unclosed counted repetition");
            ++pos;
            // "{5,2}" fails here.
            if (hi < lo) return fail("invalid repetition count range, the start must be <= the end");
        } else {
            return false;
        }
        skip_space();
        if (peek() == '?') ++pos;  // lazy: the same lines match
        // Repetitions of repetitions nest too.
        int nested = 1;
        // A quantifier on a repetition wraps it again, so "a**" nests twice, and the whole chain
        // counts toward the nesting limit.
        for (const Node* k = &atom; k->kind == Node::Kind::repeat; k = &k->kids[0]) ++nested;
        if (depth + nested > kNestLimit) return fail(fmt::format("exceeds the nesting limit of {}", kNestLimit));
        Node r;
        r.kind = Node::Kind::repeat;
        r.min = lo;
        r.max = hi;
        r.kids.push_back(std::move(atom));
        atom = std::move(r);
        return true;
    }

    // Alternatives up to ")" or the end.
    Result<Node> alternation() {
        Node alt;
        alt.kind = Node::Kind::alternate;
        Node cat;
        cat.kind = Node::Kind::concat;
        // A branch of one item is that item, and an empty branch is an empty node, so "a|" also
        // matches the empty string.
        const auto finish_branch = [&] {
            if (cat.kids.size() == 1) alt.kids.push_back(std::move(cat.kids[0]));
            else if (cat.kids.empty()) alt.kids.push_back(Node{});
            else alt.kids.push_back(std::move(cat));
            cat = Node{};
            cat.kind = Node::Kind::concat;
        };
        for (;;) {
            skip_space();
            // A ')' is left for the caller, which checks that it closes a group.
            if (at_end() || peek() == ')') break;
            const char c = peek();
            if (c == '|') {
                ++pos;
                finish_branch();
                continue;
            }
            if (c == '*' || c == '+' || c == '?' || c == '{') {
                // A quantifier needs something before it in the branch, so "*a" and "a|*b" fail.
                if (cat.kids.empty()) return fail("repetition operator missing expression");
                // A quantifier wraps only the last item of the branch, so in "ab*" it repeats just
                // 'b'.
                auto q = quantifier(cat.kids.back());
                if (!q) return std::move(q).take_error();
                continue;
            }
            Result<Node> atom = Node{};
            switch (c) {
                case '\\': atom = escape(); break;
                case '[': atom = char_class(); break;
                case '(': {
                    ++pos;
                    if (++depth > kNestLimit) return fail(fmt::format("exceeds the nesting limit of {}", kNestLimit));
                    const Flags saved = f;
                    if (peek() == '?') {
                        ++pos;
                        // "(?P<name>" and "(?<name>" name a group; the name is skipped.
                        if ((peek() == 'P' && peek(1) == '<') || (peek() == '<' && peek(1) != '=' && peek(1) != '!')) {
                            pos += peek() == 'P' ? 2 : 1;
                            const std::size_t close = p.find('>', pos);
                            if (close == std::string_view::npos) return fail("unclosed group name");
                            if (close == pos) return fail("empty capture group name");
                            pos = close + 1;
                        } else if (peek() == '=' || peek() == '!' || peek() == '<') {
                            return fail("look-around is not supported");
                        } else {
                            Flags nf = f;
                            auto ends = flags(nf);
                            if (!ends) return std::move(ends).take_error();
                            f = nf;
                            // Flags alone, as in "(?i)", open no group: depth drops back, and the
                            // flags stay in f until the enclosing group restores its saved copy.
                            if (*ends) {
                                // Applies to the rest of the enclosing group.
                                --depth;
                                continue;
                            }
                        }
                    }
                    // The group's contents are read recursively, and depth bounds the nesting.
                    auto inner = alternation();
                    if (!inner) return inner;
                    if (peek() != ')') return fail("unclosed group");
                    ++pos;
                    --depth;
                    // Restoring the flags keeps "(?i:…)" and inline flags inside the group from
                    // reaching past it.
                    f = saved;
                    atom = std::move(*inner);
                    break;
                }
                case '.': {
                    CharSet any;
                    any.negate();  // every scalar value
                    // Without s, '.' excludes the line feed, though strip_line_feed later removes
                    // it from every class anyway.
                    if (!f.s) any.subtract(CharSet::of('\n', '\n'));
                    atom = of_set(std::move(any));
                    ++pos;
                    break;
                }
                case '^':
                case '$': {
                    Node n;
                    n.kind = Node::Kind::assertion;
                    // ^ and $ hold at the line's edges whatever the m flag says.
                    n.assertion = c == '^' ? Assertion::line_start : Assertion::line_end;
                    atom = std::move(n);
                    ++pos;
                    break;
                }
                // Any other character, such as ']' or '}', is a literal code point.
                default: atom = literal(next_cp());
            }
            if (!atom) return atom;
            cat.kids.push_back(std::move(*atom));
        }
        finish_branch();
        // A pattern with no '|' is its single branch.
        if (alt.kids.size() == 1) return std::move(alt.kids[0]);
        return alt;
    }
};

// Classes lose the line feed (no match holds one); a class that held
// nothing else, or a line feed written as a literal, is refused.
Status strip_line_feed(Node& n) {
    // A class like \s or [^a] just loses the line feed, while "a\nb" fails because its line-feed
    // class is left empty.
    if (n.kind == Node::Kind::set && n.set.contains('\n')) {
        n.set.subtract(CharSet::of('\n', '\n'));
        if (n.set.empty()) return fail("the literal '\\n' is not allowed in a regex");
    }
    for (Node& k : n.kids) {
        if (auto s = strip_line_feed(k); !s) return s;
    }
    return {};
}

}  // namespace

// Used by nfa.cpp's word-boundary test as well as by \w; built once.
const CharSet& unicode_word() {
    static const CharSet s = from_table(unicode::kWord, unicode::kWordCount);
    return s;
}

Result<Node> parse(std::string_view pattern, bool case_insensitive) {
    Parser parser;
    parser.p = pattern;
    // The caller's case-insensitivity seeds the i flag, which inline flags may still turn off.
    parser.f.i = case_insensitive;
    auto root = parser.alternation();
    if (!root) return root;
    // alternation stops at ')', so leftover text means a ')' with no '(' before it, as in "a)b".
    if (!parser.at_end()) return fail("unopened group");
    // This runs after parsing, so it sees the final classes, already folded and negated.
    if (auto s = strip_line_feed(*root); !s) return std::move(s).take_error();
    return root;
}

}  // namespace kelto::regex
