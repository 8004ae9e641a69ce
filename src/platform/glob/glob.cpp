/*
 * Compiles command globs into RE2 patterns and matches paths against a set of them. Translator
 * walks the glob once, appending RE2 source, and fails on stray or unclosed braces, unclosed
 * classes or a trailing backslash. compile also marks globs that are a plain literal, or a literal
 * after a leading "*" or before a trailing "*". GlobSet tests those with string comparisons and
 * joins only the rest into one alternation, compiled once.
 */
#include "platform/glob/glob.h"

#include <re2/re2.h>

#include <optional>

#include <fmt/format.h>

#include "common/text.h"

namespace kelto::glob {
namespace {

// These block the literal fast paths; ',' and '}' count here even where they would match
// themselves.
bool is_meta(char c) { return c == '*' || c == '?' || c == '[' || c == '{' || c == '}' || c == ',' || c == '\\'; }

// ASCII other than letters, digits and '_' gets a backslash, and any other code point becomes
// \x{hex}, so glob text reaches RE2 as literals: "a.b" gives "a\.b".
void append_quoted(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        const char c = static_cast<char>(cp);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) out += '\\';
        out += c;
    } else {
        fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
}

std::string as_utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// Inside a class every character becomes \x{hex}, so ']', '^', '-' and '\' from the glob stay
// members.
void append_class_char(std::string& out, char32_t cp) { fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<std::uint32_t>(cp)); }

struct Translator {
    explicit Translator(std::string_view pattern) : p(pattern) {}
    std::string_view p;
    std::size_t i = 0;
    std::string out;
    // Counts the '{' groups still open; ',' and '}' act as operators only while it is above zero.
    int braces = 0;

    char32_t next_char() { return utf8_next(p, i); }

    Status run() {
        while (i < p.size()) {
            const char c = p[i];
            if (c == '*') {
                if (auto s = star(); !s) return s;
            } else if (c == '?') {
                out += '.';
                ++i;
            } else if (c == '[') {
                if (auto s = bracket(); !s) return s;
            } else if (c == '{') {
                out += "(?:";
                ++braces;
                ++i;
            } else if (c == '}' && braces > 0) {
                out += ')';
                --braces;
                ++i;
            } else if (c == '}') {
                return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
            } else if (c == ',' && braces > 0) {
                out += '|';
                ++i;
            } else if (c == '\\') {
                ++i;
                if (i >= p.size()) return fail("dangling '\\'");
                append_quoted(out, next_char());
            } else {
                append_quoted(out, next_char());
            }
        }
        if (braces > 0) return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
        return {};
    }

    Status star() {
        const std::size_t start = i;
        while (i < p.size() && p[i] == '*') ++i;
        const std::size_t count = i - start;
        const bool at_start = start == 0 || p[start - 1] == '/';
        const bool at_end = i == p.size() || p[i] == '/';
        if (count >= 2 && at_start && at_end) {
            if (i == p.size()) {
                out += ".*";  // "**" or ".../**": anything, including nothing
            } else {
                ++i;                 // "**/": any run of whole folders, or none
                out += "(?:.*/)?";
            }
        } else {
            out += ".*";
        }
        return {};
    }

    Status bracket() {
        ++i;
        std::string cls = "[";
        if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
            cls += '^';
            ++i;
        }
        bool first = true;
        for (;;) {
            if (i >= p.size()) return fail("unclosed character class; missing ']'");
            // A ']' first in the class is a member, so "[]a]" matches ']' or 'a'.
            if (p[i] == ']' && !first) {
                ++i;
                break;
            }
            first = false;
            if (p[i] == '\\') {
                ++i;
                if (i >= p.size()) return fail("dangling '\\'");
            }
            const char32_t lo = next_char();
            char32_t hi = lo;
            // A '-' just before ']' is a literal member. Otherwise it forms a range whose ends may
            // be escaped, and a reversed range such as "[z-a]" is refused.
            if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                ++i;
                if (p[i] == '\\') {
                    ++i;
                    if (i >= p.size()) return fail("dangling '\\'");
                }
                hi = next_char();
                if (hi < lo) {
                    return fail(fmt::format("invalid range; '{}' > '{}'", as_utf8(lo), as_utf8(hi)));
                }
            }
            append_class_char(cls, lo);
            if (hi != lo) {
                cls += '-';
                append_class_char(cls, hi);
            }
        }
        cls += ']';
        out += cls;
        return {};
    }
};

// The literal a glob spells when it has no special character; nullopt
// otherwise. Escapes are resolved.
std::optional<std::string> literal_of(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (++i >= s.size()) return std::nullopt;
            out += s[i];
        } else if (is_meta(s[i])) {
            return std::nullopt;
        } else {
            out += s[i];
        }
    }
    return out;
}

re2::RE2::Options regex_options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    // dot_nl lets '.' match newlines, so "*" spans any character; errors come back through ok()
    // and error() instead of being logged.
    o.set_dot_nl(true);
    o.set_max_mem(64 << 20);
    return o;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
    Translator t(pattern);
    if (auto s = t.run(); !s) return std::move(s).take_error();
    Glob g;
    g.pattern_ = std::string(pattern);
    g.regex_ = std::move(t.out);
    if (auto lit = literal_of(pattern)) {
        g.kind_ = Kind::exact;
        g.literal_ = std::move(*lit);
    } else if (pattern.size() > 1 && pattern[0] == '*' && pattern[1] != '*') {
        if (auto lit = literal_of(pattern.substr(1))) {
            g.kind_ = Kind::suffix;
            g.literal_ = std::move(*lit);
        }
    } else if (pattern.size() > 1 && pattern.back() == '*' && pattern[pattern.size() - 2] != '*' &&
               pattern[pattern.size() - 2] != '\\') {
        if (auto lit = literal_of(pattern.substr(0, pattern.size() - 1))) {
            g.kind_ = Kind::prefix;
            g.literal_ = std::move(*lit);
        }
    }
    return g;
}

Result<GlobSet> GlobSet::build(const std::vector<Glob>& globs) {
    GlobSet set;
    for (const Glob& g : globs) {
        switch (g.kind_) {
            case Glob::Kind::exact: set.exact_.push_back(g.literal_); break;
            case Glob::Kind::suffix: set.suffix_.push_back(g.literal_); break;
            case Glob::Kind::prefix: set.prefix_.push_back(g.literal_); break;
            case Glob::Kind::regex:
                if (!set.regex_.empty()) set.regex_ += '|';
                // Each glob sits in its own group, so its inner alternation stays inside it.
                set.regex_ += "(?:" + g.regex_ + ")";
                break;
        }
    }
    if (!set.regex_.empty()) {
        set.re_ = std::make_unique<re2::RE2>(set.regex_, regex_options());
        if (!set.re_->ok()) return fail(fmt::format("{}: {}", kBuildLabel, set.re_->error()));
    }
    return set;
}

GlobSet::GlobSet(const GlobSet& other)
    : exact_(other.exact_), suffix_(other.suffix_), prefix_(other.prefix_), regex_(other.regex_) {
    // The copy compiles its own RE2 from the saved source, so copies share no compiled program.
    if (other.re_) re_ = std::make_unique<re2::RE2>(regex_, regex_options());
}

GlobSet& GlobSet::operator=(const GlobSet& other) {
    // Builds the whole copy first and then moves it in.
    if (this != &other) *this = GlobSet(other);
    return *this;
}

GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

bool GlobSet::matches(std::string_view path) const {
    for (const auto& e : exact_) {
        if (path == e) return true;
    }
    for (const auto& s : suffix_) {
        if (path.ends_with(s)) return true;
    }
    for (const auto& s : prefix_) {
        if (path.starts_with(s)) return true;
    }
    // The literal kinds are tried first with plain comparisons; the regex must match the whole
    // path.
    return re_ && re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

}  // namespace kelto::glob
