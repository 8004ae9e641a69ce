// The pattern dialect, turned into what RE2 (or PCRE2) reads the same way.
#include <fmt/format.h>

#include <vector>

#include "common/text.h"
#include "common/unicode/unicode_tables.h"
#include "platform/regex/regex.h"

namespace kelto::regex {
namespace {

// The nesting limit counts open groups and open classes together. group() and char_class() each
// raise `depth` and fail once it passes the limit. The same counter decides whether literal_cp is
// at the top level.
constexpr int kNestLimit = 250;

// Class bodies (without brackets) of the Unicode and ASCII shorthands.
constexpr std::string_view kWordU =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200c}\\x{200d}\\x{24b6}-\\x{24e9}\\x{1f130}-\\x{1f149}"
    "\\x{1f150}-\\x{1f169}\\x{1f170}-\\x{1f189}";
// ASCII bodies are used when the u flag is off. Like the Unicode ones they carry no brackets, so
// they can be spliced into a larger class body.
constexpr std::string_view kWordA = "0-9A-Za-z_";
constexpr std::string_view kDigitU = "\\p{Nd}";
constexpr std::string_view kDigitA = "0-9";
constexpr std::string_view kSpaceA = "\\x{9}-\\x{d}\\x{20}";

// Builds the Unicode \s body once from the white space table. A range is written as
// \x{first}-\x{last}, and a range of one code point as a single \x{first}. The static string
// outlives every string_view that space() hands out.
const std::string& space_u() {
    static const std::string body = [] {
        std::string s;
        for (std::size_t i = 0; i < unicode::kWhiteSpaceCount; ++i) {
            const auto& r = unicode::kWhiteSpace[i];
            // The doubled braces are fmt's escapes, so each entry comes out as \x{hex}.
            fmt::format_to(std::back_inserter(s), "\\x{{{:x}}}", r.first);
            if (r.last != r.first) fmt::format_to(std::back_inserter(s), "-\\x{{{:x}}}", r.last);
        }
        return s;
    }();
    return body;
}

// Maps a POSIX class name to an ASCII-only class body, whatever the u flag says. An empty view
// marks an unknown name, which char_class reports as an error.
std::string_view posix_body(std::string_view name) {
    if (name == "alnum") return "0-9A-Za-z";
    if (name == "alpha") return "A-Za-z";
    if (name == "ascii") return "\\x{0}-\\x{7f}";
    if (name == "blank") return "\\x{9}\\x{20}";
    if (name == "cntrl") return "\\x{0}-\\x{1f}\\x{7f}";
    if (name == "digit") return "0-9";
    if (name == "graph") return "\\x{21}-\\x{7e}";
    if (name == "lower") return "a-z";
    if (name == "print") return "\\x{20}-\\x{7e}";
    if (name == "punct") return "\\x{21}-\\x{2f}\\x{3a}-\\x{40}\\x{5b}-\\x{60}\\x{7b}-\\x{7e}";
    if (name == "space") return "\\x{9}-\\x{d}\\x{20}";
    if (name == "upper") return "A-Z";
    if (name == "word") return "0-9A-Za-z_";
    if (name == "xdigit") return "0-9A-Fa-f";
    return {};
}

// Flags of one scope. i and x are set or cleared by group flags. u, which starts on, picks Unicode
// or ASCII shorthand bodies. x makes skip_space and class_space drop whitespace.
struct Flags {
    bool i = false, x = false, u = true;
};

// Translator makes one pass over the pattern. It appends engine syntax to `out`, saves flags per
// group on `stack`, and tracks nesting in `depth`. Alongside, it collects the longest literal run
// that any match must contain. translate() builds a fresh instance for each engine, and run_all is
// the entry point.
struct Translator {
    Translator(std::string_view pattern, bool for_pcre, bool ci) : p(pattern), pcre(for_pcre), ci_global(ci) {}
    std::string_view p;
    // In PCRE2 mode, classes are wrapped in a line-feed guard and \b and \B are spelled out as
    // look-arounds.
    bool pcre;  // emit for PCRE2
    bool ci_global;
    std::size_t pos = 0;
    std::string out;
    Flags f;
    std::vector<Flags> stack;
    int depth = 0;
    // The RE2 pass sets this when it meets \b or \B under the u flag. translate() then redoes the
    // whole pattern for PCRE2.
    bool needs_pcre = false;

    // The required literal: runs of literal characters at the top level.
    std::string run, best;
    // This is the byte length of the last code point added to `run`, so that quantifier() can take
    // it off again.
    std::size_t last_len = 0;
    // A | at depth 0 means no single run is required of every match. translate() then leaves the
    // literal empty.
    bool top_alternation = false;
    // This stays true only while every token has been a literal character. not_literal, zero_width
    // and quantifier clear it.
    bool pure = true;

    bool at_end() const { return pos >= p.size(); }
    // peek returns NUL past the end, so lookaheads like peek(1) need no bounds check.
    char peek(std::size_t k = 0) const { return pos + k < p.size() ? p[pos + k] : '\0'; }

    // end_run keeps the longer of `run` and `best`; on a tie the earlier run stays. It is called
    // wherever a non-literal token breaks the run.
    void end_run() {
        if (run.size() > best.size()) best = run;
        run.clear();
        last_len = 0;
    }
    void not_literal() {
        pure = false;
        end_run();
    }
    // An anchor or boundary consumes no text, so the run goes on across it. last_len is cleared so
    // that a quantifier right after the assertion takes nothing off the run.
    void zero_width() {
        pure = false;
        last_len = 0;
    }
    // Only characters at depth 0 with no case-insensitivity extend the run. Anywhere else the
    // pattern bytes might not appear verbatim in the text, so the run ends.
    void literal_cp(char32_t cp) {
        std::string utf8;
        append_utf8(utf8, cp);
        if (depth == 0 && !f.i && !ci_global) {
            run += utf8;
            last_len = utf8.size();
        } else {
            not_literal();
        }
    }
    // A quantified character may be missing or repeated, so it is taken off the run before the run
    // ends. Example: in "abc+d" the run "abc" drops to "ab", which becomes best, and "d" starts a
    // new run. After a group or class, last_len is 0 and the run only ends.
    void quantifier() {
        pure = false;
        if (last_len) run.resize(run.size() - last_len);
        end_run();
    }

    void emit_class_like(std::string_view cls) {
        // PCRE2 has no never-match-newline switch: keep classes off it.
        if (pcre) {
            // The non-capturing group keeps the (?!\n) guard and the class together as one unit,
            // so a following quantifier applies to both.
            out += "(?:(?!\\n)";
            out += cls;
            out += ')';
        } else {
            out += cls;
        }
    }

    // ASCII letters and digits are written as they are. Every other code point becomes \x{hex},
    // which reads as a literal both inside and outside a class. So characters like ']', '-' or '.'
    // need no escaping of their own; '-' becomes \x{2d}.
    static void append_cp(std::string& s, char32_t cp) {
        if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
            s += static_cast<char>(cp);
        } else {
            fmt::format_to(std::back_inserter(s), "\\x{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }

    // Under x this skips whitespace, and #-comments up to but not past their line feed. It loops
    // so that runs of spaces and comments can alternate. Without x nothing is skipped and spaces
    // are literals.
    void skip_space() {
        if (!f.x) return;
        for (;;) {
            if (at_end()) return;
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

    // The body is chosen by the u flag in force where the shorthand appears, so (?-u:...) changes
    // only that scope.
    std::string_view word() const { return f.u ? kWordU : kWordA; }
    std::string_view digit() const { return f.u ? kDigitU : kDigitA; }
    std::string_view space() const { return f.u ? std::string_view(space_u()) : kSpaceA; }

    Result<char32_t> hex_escape(char kind) {
        // After "\x", "\u" or "\U".
        std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
        bool braced = false;
        if (peek() == '{') {
            braced = true;
            ++pos;
            digits = 8;
        }
        std::uint32_t cp = 0;
        std::size_t n = 0;
        while (!at_end() && n < digits && std::isxdigit(static_cast<unsigned char>(peek()))) {
            const char c = p[pos++];
            cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
            ++n;
        }
        if (braced) {
            if (n == 0 || peek() != '}') return fail("invalid hexadecimal escape");
            ++pos;
        } else if (n != digits) {
            return fail("invalid hexadecimal escape");
        }
        // Values above 0x10FFFF and UTF-16 surrogate values are refused, because neither is a
        // Unicode scalar value.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid Unicode scalar value in escape");
        return static_cast<char32_t>(cp);
    }

    // A character given by an escape (after the backslash), or an error.
    // `handled` is false when the escape is not a single character.
    Result<char32_t> char_escape(char c, bool& handled) {
        // handled starts out true, so every return from the switch, and every error, leaves it
        // set. Only the last fallthrough clears it.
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
        // Any escaped digit, \0 included, is an error. It is never read as an octal value or as a
        // group reference.
        if (c >= '0' && c <= '9') return fail("backreferences and octal escapes are not supported");
        if (c == '<' || c == '>') return fail(fmt::format("\\{} is not supported; use \\b", c));
        // An escaped space or ASCII punctuation mark stands for itself. For example "\." gives
        // '.', which append_cp later writes as \x{2e}.
        if (c == ' ' || (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c)))) {
            return static_cast<char32_t>(c);
        }
        // Other letters fall out with handled false, so callers can report an unrecognized escape
        // rather than a bad value.
        handled = false;
        return U'\0';
    }

    // "\pX" or "\p{Name}" (after "\p" or "\P"), as both engines spell it.
    Result<std::string> property(char c) {
        // The property text is copied verbatim, and its name is not checked here. "\p{Greek}" is
        // copied together with its braces, while "\pL" takes the single byte after p.
        std::string cls = "\\";
        cls += c;
        if (peek() == '{') {
            const std::size_t close = p.find('}', pos);
            if (close == std::string_view::npos) return fail("unclosed Unicode class");
            cls.append(p.substr(pos, close + 1 - pos));
            pos = close + 1;
        } else if (!at_end()) {
            cls += p[pos++];
        } else {
            return fail("incomplete Unicode class");
        }
        return cls;
    }

    // A literal line feed is refused. Any other character is written in escaped form and offered
    // to the literal run.
    Status literal_char(char32_t cp) {
        if (cp == '\n') return fail("the literal '\\n' is not allowed in a regex");
        append_cp(out, cp);
        literal_cp(cp);
        return {};
    }

    Status escape() {
        ++pos;  // the backslash
        if (at_end()) return fail("incomplete escape sequence");
        const char c = p[pos++];
        switch (c) {
            // Shorthands end the literal run. They go out as bracket classes, which in PCRE2 mode
            // also get the line-feed guard.
            case 'd': not_literal(); emit_class_like("[" + std::string(digit()) + "]"); return {};
            case 'D': not_literal(); emit_class_like("[^" + std::string(digit()) + "]"); return {};
            case 'w': not_literal(); emit_class_like("[" + std::string(word()) + "]"); return {};
            case 'W': not_literal(); emit_class_like("[^" + std::string(word()) + "]"); return {};
            case 's': not_literal(); emit_class_like("[" + std::string(space()) + "]"); return {};
            case 'S': not_literal(); emit_class_like("[^" + std::string(space()) + "]"); return {};
            case 'b':
            case 'B': {
                if (peek() == '{') return fail("\\b{…} boundaries are not supported");
                zero_width();
                // In the RE2 pass, \b and \B are emitted as they are. Under u, needs_pcre asks
                // translate() for a PCRE2 pass that builds the boundary from the Unicode word set.
                if (!pcre) {
                    if (f.u) needs_pcre = true;
                    out += '\\';
                    out += c;
                    return {};
                }
                // The PCRE2 boundary uses look-arounds over the current word class. \b holds where
                // exactly one side is a word character, and \B holds where both sides are or
                // neither is. Look-arounds consume nothing, so the line-feed guard is not needed.
                const std::string w = "[" + std::string(word()) + "]";
                if (c == 'b') {
                    out += fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", w);
                } else {
                    out += fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", w);
                }
                return {};
            }
            // \A and \z become ^ and $. Under the (?m) prefix that translate() adds, these anchor
            // at line edges.
            case 'A': zero_width(); out += '^'; return {};
            case 'z': zero_width(); out += '$'; return {};
            case 'p':
            case 'P': {
                not_literal();
                auto cls = property(c);
                if (!cls) return std::move(cls).take_error();
                emit_class_like(*cls);
                return {};
            }
            // These escapes are reported as unrecognized instead of being read as the literal
            // letters.
            case 'Q':
            case 'E':
            case 'C':
            case 'K':
            case 'G':
            case 'Z': return fail(fmt::format("unrecognized escape sequence \\{}", c));
            default: break;
        }
        bool handled = false;
        auto cp = char_escape(c, handled);
        if (!cp) return std::move(cp).take_error();
        if (!handled) return fail(fmt::format("unrecognized escape sequence \\{}", c));
        return literal_char(*cp);
    }

    // One element of a class: a character (with `cp`) or a class of its
    // own added to the body or, negated, to `negated`.
    Result<bool> class_item(std::string& body, std::vector<std::string>& negated, char32_t& cp) {
        // A character that is not an escape is decoded as one UTF-8 code point, so a multibyte
        // character counts as a single class item.
        if (peek() != '\\') {
            cp = utf8_next(p, pos);
            return true;
        }
        ++pos;
        if (at_end()) return fail("incomplete escape sequence");
        const char c = p[pos++];
        switch (c) {
            // Positive shorthands and \p or \P go straight into the body, since \P already carries
            // its own negation. Negated shorthands cannot be merged into a positive body, so they
            // go to `negated` for char_class to combine.
            case 'd': body += digit(); return false;
            case 'w': body += word(); return false;
            case 's': body += space(); return false;
            case 'D': negated.emplace_back(digit()); return false;
            case 'W': negated.emplace_back(word()); return false;
            case 'S': negated.emplace_back(space()); return false;
            case 'p':
            case 'P': {
                auto cls = property(c);
                if (!cls) return std::move(cls).take_error();
                body += *cls;
                return false;
            }
            default: break;
        }
        bool handled = false;
        auto r = char_escape(c, handled);
        if (!r) return std::move(r).take_error();
        if (!handled) return fail(fmt::format("unrecognized escape sequence \\{}", c));
        cp = *r;
        return true;
    }

    // Inside a class, x skips only whitespace. A '#' there is a literal.
    void class_space() {
        if (!f.x) return;
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos;
    }

    // char_class builds one body from escaped characters, ranges, shorthand bodies and POSIX
    // bodies, then emits it. The class raises `depth` so the nesting limit covers it. Nothing
    // inside a class reaches literal_cp, so the literal run stays closed.
    Status char_class() {
        not_literal();
        ++pos;  // "["
        if (++depth > kNestLimit) return fail(fmt::format("exceeds the nesting limit of {}", kNestLimit));
        class_space();
        bool neg = false;
        if (peek() == '^') {
            neg = true;
            ++pos;
        }
        std::string body;
        std::vector<std::string> negated;
        // A ']' right after "[" or "[^" is a member, not the end, so "[]a]" holds ']' and 'a'.
        bool first = true;
        for (;;) {
            class_space();
            if (at_end()) return fail("unclosed character class");
            const char c = peek();
            if (c == ']' && !first) {
                ++pos;
                break;
            }
            first = false;
            if (c == '[') {
                // This reads "[:name:]" or "[:^name:]" inside a class. If no ":]" follows, the '['
                // falls through to the nested-class error.
                if (peek(1) == ':') {
                    const std::size_t close = p.find(":]", pos + 2);
                    if (close != std::string_view::npos) {
                        std::string_view name = p.substr(pos + 2, close - pos - 2);
                        const bool posix_neg = name.starts_with('^');
                        if (posix_neg) name.remove_prefix(1);
                        const std::string_view b = posix_body(name);
                        if (b.empty()) return fail(fmt::format("unrecognized POSIX class '{}'", name));
                        (posix_neg ? negated.emplace_back(b) : (body += b));
                        pos = close + 2;
                        continue;
                    }
                }
                return fail("nested character classes are not supported");
            }
            // Doubled "&&", "--" and "~~" are refused rather than read as two literal characters.
            if ((c == '&' && peek(1) == '&') || (c == '-' && peek(1) == '-') || (c == '~' && peek(1) == '~')) {
                return fail("set operations in character classes are not supported");
            }
            char32_t lo = 0;
            auto single = class_item(body, negated, lo);
            if (!single) return std::move(single).take_error();
            // A shorthand item cannot start a range, so the loop moves on to the next item.
            if (!*single) continue;
            class_space();
            // A '-' before ']' or at the end of the pattern is not a range. The next pass of the
            // loop reads it as a literal member, so "[a-]" holds 'a' and '-'.
            if (peek() == '-' && peek(1) != ']' && pos + 1 < p.size()) {
                ++pos;
                class_space();
                char32_t hi = 0;
                std::vector<std::string> none;
                std::string ignored;
                // The end of a range must be a single character. Any shorthand output goes into
                // throwaway containers and is then rejected, so "[a-\d]" fails, and so does
                // "[z-a]".
                auto second = class_item(ignored, none, hi);
                if (!second) return std::move(second).take_error();
                if (!*second) return fail("invalid range in character class");
                if (hi < lo) return fail("invalid range in character class");
                append_cp(body, lo);
                body += '-';
                append_cp(body, hi);
            } else {
                append_cp(body, lo);
            }
        }
        --depth;
        // With no negated items, one class is emitted. When there are negated items and no '^',
        // the result is an alternation of the positive class and each flipped class, so "[a\W]"
        // becomes (?:[a]|[^word]). Under '^', only a lone negated item with nothing else can be
        // flipped, as in "[^\W]" becoming [word]. Every other mix fails.
        if (negated.empty()) {
            emit_class_like((neg ? "[^" : "[") + body + "]");
        } else if (!neg) {
            std::string alt = "(?:";
            if (!body.empty()) alt += "[" + body + "]|";
            for (std::size_t k = 0; k < negated.size(); ++k) {
                if (k) alt += '|';
                alt += "[^" + negated[k] + "]";
            }
            alt += ')';
            emit_class_like(alt);
        } else if (body.empty() && negated.size() == 1) {
            emit_class_like("[" + negated[0] + "]");
        } else {
            return fail("a negated class holding \\W, \\S, \\D or a negated POSIX class is not supported");
        }
        return {};
    }

    Status group() {
        not_literal();
        ++pos;  // "("
        if (++depth > kNestLimit) return fail(fmt::format("exceeds the nesting limit of {}", kNestLimit));
        // The flags are saved before the kind of group is known, so each group that stays open
        // leaves exactly one entry for close_group to restore.
        stack.push_back(f);
        if (peek() != '?') {
            out += '(';
            return {};
        }
        ++pos;
        // (?P<name> and (?<name> are both emitted as (?P<name>, with the name copied unchecked.
        // (?<= and (?<! are left for the look-around error on the next line.
        if ((peek() == 'P' && peek(1) == '<') || (peek() == '<' && peek(1) != '=' && peek(1) != '!')) {
            pos += peek() == 'P' ? 2 : 1;
            const std::size_t close = p.find('>', pos);
            if (close == std::string_view::npos) return fail("unclosed group name");
            out += "(?P<";
            out.append(p.substr(pos, close - pos));
            out += '>';
            pos = close + 1;
            return {};
        }
        if (peek() == '=' || peek() == '!' || peek() == '<') return fail("look-around is not supported");
        // Flags: "(?flags)" or "(?flags:".
        Flags nf = f;
        bool on = true;
        std::string kept;
        bool kept_off = false;
        for (;;) {
            if (at_end()) return fail("unclosed group");
            const char c = p[pos++];
            if (c == ':' || c == ')') {
                std::string flags;
                if (!kept.empty()) flags = kept;
                if (c == ')') {
                    // Applies to the rest of the enclosing group.
                    stack.pop_back();
                    --depth;
                    f = nf;
                    if (!flags.empty() && flags != "-") out += "(?" + flags + ")";
                    return {};
                }
                f = nf;
                out += (flags.empty() || flags == "-") ? "(?:" : "(?" + flags + ":";
                return {};
            }
            switch (c) {
                case '-':
                    // A second '-' fails, so "(?i-x-u)" is rejected.
                    if (!on) return fail("repeated negation in flags");
                    on = false;
                    break;
                case 'i':
                    nf.i = on;
                    if (!on && !kept_off) {
                        kept += '-';
                        kept_off = true;
                    }
                    kept += 'i';
                    break;
                case 'U':
                    if (!on && !kept_off) {
                        kept += '-';
                        kept_off = true;
                    }
                    kept += 'U';
                    break;
                case 'x': nf.x = on; break;
                case 'u': nf.u = on; break;
                case 'm':
                case 's': break;  // lines are matched one at a time either way
                default: return fail(fmt::format("unrecognized flag '{}'", c));
            }
        }
    }

    // This restores the flags saved when the group opened. end_run clears last_len, so a
    // quantifier after ')' takes nothing off the run.
    Status close_group() {
        if (stack.empty()) return fail("unopened group");
        f = stack.back();
        stack.pop_back();
        --depth;
        ++pos;
        out += ')';
        end_run();
        return {};
    }

    // "{n}", "{n,}" or "{n,m}" at pos; copied when it is one.
    Status repetition() {
        // Scans up to the closing brace. The count may hold only digits and at most one comma,
        // with a digit before the comma. Under x, spaces, tabs and line feeds are left out of the
        // copy. "{2,5}" is copied as it is, while "{,5}" and "{a}" fail. A '{' is never taken as a
        // literal.
        std::size_t k = pos + 1;
        std::string rep = "{";
        bool digits = false, comma = false;
        for (; k < p.size() && p[k] != '}'; ++k) {
            const char c = p[k];
            if (f.x && (c == ' ' || c == '\t' || c == '\n')) continue;
            if (std::isdigit(static_cast<unsigned char>(c))) {
                if (!comma) digits = true;
            } else if (c == ',' && !comma) {
                comma = true;
            } else {
                return fail("invalid counted repetition");
            }
            rep += c;
        }
        if (k >= p.size()) return fail("unclosed counted repetition");
        if (!digits) return fail("invalid counted repetition");
        quantifier();
        out += rep + "}";
        pos = k + 1;
        return {};
    }

    Status run_all() {
        // Case-insensitivity starts from the caller's setting, and group flags can later change it
        // per scope.
        f.i = ci_global;
        while (true) {
            skip_space();
            if (at_end()) break;
            const char c = peek();
            Status s;
            switch (c) {
                case '\\': s = escape(); break;
                case '[': s = char_class(); break;
                case '(': s = group(); break;
                case ')': s = close_group(); break;
                case '|':
                    // A | inside a group does not clear the literal. Literals inside groups never
                    // join a run, so a run found at the top level is still required.
                    if (depth == 0) top_alternation = true;
                    not_literal();
                    out += '|';
                    ++pos;
                    break;
                case '.': not_literal(); out += '.'; ++pos; break;
                case '^': zero_width(); out += '^'; ++pos; break;
                case '$': zero_width(); out += '$'; ++pos; break;
                case '*':
                case '+':
                case '?':
                    quantifier();
                    out += c;
                    ++pos;
                    break;
                case '{': s = repetition(); break;
                default: {
                    // Every other byte starts a literal code point decoded from UTF-8. This
                    // includes ']' and '}' outside their constructs.
                    const char32_t cp = utf8_next(p, pos);
                    s = literal_char(cp);
                }
            }
            if (!s) return s;
        }
        if (!stack.empty()) return fail("unclosed group");
        // The final run is closed so that `best` holds the longest run of the whole pattern.
        end_run();
        return {};
    }
};

}  // namespace

// The first pass targets RE2. A pattern with a Unicode boundary is translated again from scratch
// for PCRE2. The literal bookkeeping comes from the first pass, because emit_class_like and the
// boundary output change only `out` and never the run state. The (?m) prefix makes ^ and $ match
// at each line edge within the searched buffer.
Result<Plan> translate(std::string_view pattern, bool case_insensitive) {
    Translator t{pattern, false, case_insensitive};
    if (auto s = t.run_all(); !s) return std::move(s).take_error();
    Plan plan;
    plan.case_insensitive = case_insensitive;
    if (t.needs_pcre) {
        Translator again{pattern, true, case_insensitive};
        if (auto s = again.run_all(); !s) return std::move(s).take_error();
        plan.pcre = true;
        plan.source = "(?m)" + again.out;
    } else {
        plan.source = "(?m)" + t.out;
    }
    if (!t.top_alternation) plan.literal = t.best;
    // pure_literal means the pattern is nothing but its literal: every token was a literal,
    // matching is case-sensitive, and the literal was kept. For example, "foo" gives literal "foo"
    // with pure_literal true, while "fo+" gives literal "f" with pure_literal false.
    plan.pure_literal = t.pure && !case_insensitive && !plan.literal.empty() && plan.literal.size() == t.best.size();
    return plan;
}

}  // namespace kelto::regex
