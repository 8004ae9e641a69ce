/*
 * Parses ignore-file lines into patterns and answers, for a relative path, which pattern matched
 * last. Each line becomes one Pattern of kind exact, suffix, prefix or wild. Exact patterns and
 * single-extension suffix patterns are also filed by key in hash indexes; every other pattern goes
 * into one list, and all of these hold line indexes in ascending order. match looks up the path's
 * name, extension and full path, then scans the list backwards, skipping any index not above the
 * best found so far. Wild patterns are first screened by their literal head, tail and inner run,
 * and only then run through the recursive Wild matcher.
 */
#include "platform/glob/ignore.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kelto::glob {
namespace {

// Results of Wild::run. kAbortAll tells every enclosing star that no later text position can help.
// kAbortToStarStar tells enclosing single stars to stop, while a "**" may keep trying past a "/".
enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// Views of the pattern and text for one match; pc and tc return 0 past either end, so lookahead
// never reads out of range.
struct Wild {
    std::string_view p, t;
    unsigned char pc(std::size_t i) const { return i < p.size() ? static_cast<unsigned char>(p[i]) : 0; }
    unsigned char tc(std::size_t i) const { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; }

    // Characters that make a pattern non-literal; "]" is not among them, so add() tests for it
    // separately.
    static bool special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

    // Returns 1 or 0 for a known class name and -1 for an unknown one, which run turns into
    // kAbortAll.
    static int posix_class(std::string_view name, unsigned char c) {
        if (name == "alnum") return std::isalnum(c) != 0;
        if (name == "alpha") return std::isalpha(c) != 0;
        if (name == "blank") return c == ' ' || c == '\t';
        if (name == "cntrl") return std::iscntrl(c) != 0;
        if (name == "digit") return std::isdigit(c) != 0;
        if (name == "graph") return std::isgraph(c) != 0;
        if (name == "lower") return std::islower(c) != 0;
        if (name == "print") return std::isprint(c) != 0;
        if (name == "punct") return std::ispunct(c) != 0;
        if (name == "space") return std::isspace(c) != 0;
        if (name == "upper") return std::isupper(c) != 0;
        if (name == "xdigit") return std::isxdigit(c) != 0;
        return -1;
    }

    // Bytes above 0x7F never fall in a POSIX class.
    static int ascii_class(std::string_view name, unsigned char c) { return c < 0x80 ? posix_class(name, c) : (posix_class(name, 'a') < 0 ? -1 : 0); }

    // Matches p from pi against t from ti and returns kMatch only when both are used up. Each star
    // tries text positions in turn by recursing on the rest of the pattern.
    int run(std::size_t pi, std::size_t ti) const {
        for (; pi < p.size(); ++pi, ++ti) {
            unsigned char p_ch = pc(pi);
            unsigned char t_ch = tc(ti);
            // The text ran out while pattern remains, and only a star can match nothing, so every
            // shorter split fails too. For example, "ab" against "a" aborts at the 'b'.
            if (ti >= t.size() && p_ch != '*') return kAbortAll;
            switch (p_ch) {
                case '\\':
                    p_ch = pc(++pi);
                    // A lone backslash at the end of the pattern matches nothing.
                    if (pi >= p.size()) return kNoMatch;
                    if (t_ch != p_ch) return kNoMatch;
                    continue;
                default:
                    if (t_ch != p_ch) return kNoMatch;
                    continue;
                case '?':
                    // "?" takes any one byte except "/".
                    if (t_ch == '/') return kNoMatch;
                    continue;
                case '*': {
                    bool match_slash = false;
                    // Two or more stars in a row; first records where the run began.
                    if (pc(++pi) == '*') {
                        const std::size_t first = pi - 1;
                        while (pc(++pi) == '*') {
                        }
                        // The run counts as "**" only when it forms a whole component: it follows
                        // the start or a "/", and it precedes the end or a "/" (escaped or not).
                        // Otherwise, as in "a**b", it acts as one star.
                        const bool after_slash = first == 0 || p[first - 1] == '/';
                        const bool before_slash = pi >= p.size() || pc(pi) == '/' || (pc(pi) == '\\' && pc(pi + 1) == '/');
                        if (after_slash && before_slash) {
                            // "**/" may match no folder at all: try the rest here first.
                            if (pc(pi) == '/' && run(pi + 1, ti) == kMatch) return kMatch;
                            // Lets this star consume "/" characters.
                            match_slash = true;
                        }
                    }
                    if (pi >= p.size()) {
                        // A trailing single star takes the rest of the text only when that rest
                        // has no "/". For "*" against "a/b" it returns kAbortToStarStar, so an
                        // outer "**" can try a later split.
                        if (!match_slash && std::memchr(t.data() + ti, '/', t.size() - ti)) return kAbortToStarStar;
                        return kMatch;
                    }
                    // A single star followed by "/" must stop at the text's next "/", so ti jumps
                    // straight there; with no "/" left, no split can work.
                    if (!match_slash && pc(pi) == '/') {
                        const void* slash = std::memchr(t.data() + ti, '/', t.size() - ti);
                        if (!slash) return kAbortAll;
                        ti = static_cast<std::size_t>(static_cast<const char*>(slash) - t.data());
                        break;  // the loop steps over both slashes
                    }
                    for (;;) {
                        if (ti >= t.size()) break;
                        // A literal next: what comes before it belongs to the star.
                        if (!special(pc(pi))) {
                            // Skips to the next occurrence of the literal that the rest must begin
                            // with, crossing "/" only for "**". Reaching the end aborts
                            // everything; stopping at a "/" first fails only this branch.
                            const unsigned char want = pc(pi);
                            while (ti < t.size() && (match_slash || tc(ti) != '/') && tc(ti) != want) ++ti;
                            if (ti >= t.size()) return kAbortAll;
                            if (tc(ti) != want) return kNoMatch;
                        }
                        // Tries the rest of the pattern at this split. Any result but kNoMatch is
                        // passed up, except that a "**" keeps going on kAbortToStarStar.
                        const int m = run(pi, ti);
                        if (m != kNoMatch) {
                            if (!match_slash || m != kAbortToStarStar) return m;
                        } else if (!match_slash && tc(ti) == '/') {
                            return kAbortToStarStar;
                        }
                        ++ti;
                    }
                    // Reached only when the text ran out before any split matched.
                    return kAbortAll;
                }
                case '[': {
                    p_ch = pc(++pi);
                    // "[^" is handled exactly like "[!".
                    if (p_ch == '^') p_ch = '!';
                    const bool negated = p_ch == '!';
                    // The do-while tests for "]" only after the first member, so a "]" right after
                    // "[" or "[!" is a literal member.
                    if (negated) p_ch = pc(++pi);
                    unsigned char prev = 0;
                    bool matched = false;
                    do {
                        // The pattern ended before the closing "]"; an unterminated class aborts
                        // the whole match.
                        if (pi >= p.size()) return kAbortAll;
                        if (p_ch == '\\') {
                            p_ch = pc(++pi);
                            if (pi >= p.size()) return kAbortAll;
                            if (t_ch == p_ch) matched = true;
                        } else if (p_ch == '-' && prev && pi + 1 < p.size() && pc(pi + 1) != ']') {
                            p_ch = pc(++pi);
                            if (p_ch == '\\') {
                                p_ch = pc(++pi);
                                if (pi >= p.size()) return kAbortAll;
                            }
                            if (t_ch <= p_ch && t_ch >= prev) matched = true;
                            p_ch = 0;  // a range cannot start another
                        } else if (p_ch == '[' && pc(pi + 1) == ':') {
                            // For "[:name:]", s is where the name starts and e is the first "]"
                            // after it.
                            const std::size_t s = pi + 2;
                            std::size_t e = s;
                            while (e < p.size() && p[e] != ']') ++e;
                            if (e >= p.size()) return kAbortAll;
                            if (e == s || p[e - 1] != ':') {
                                // No ":]": an ordinary "[".
                                if (t_ch == '[') matched = true;
                            } else {
                                const int in = ascii_class(p.substr(s, e - 1 - s), t_ch);
                                // An unknown class name aborts the whole match.
                                if (in < 0) return kAbortAll;
                                if (in) matched = true;
                                // Scanning resumes after the class's "]".
                                pi = e;
                                p_ch = 0;
                            }
                        } else if (t_ch == p_ch) {
                            matched = true;
                        }
                        prev = p_ch;
                        p_ch = pc(++pi);
                    } while (p_ch != ']');
                    // The member test must agree with the negation, and a class never matches "/",
                    // not even "[!a]".
                    if (matched == negated || t_ch == '/') return kNoMatch;
                    continue;
                }
            }
        }
        // The pattern is used up, so it is a match only if the text is too.
        return ti < t.size() ? kNoMatch : kMatch;
    }
};

// True when s holds any wildcard or backslash; such a line cannot be looked up by its text.
bool has_special(std::string_view s) {
    for (const char c : s) {
        if (Wild::special(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// One bit per key length, with lengths of 63 and up sharing bit 63; size 5 gives 1 << 5, which is
// 32.
std::uint64_t size_bit(std::size_t size) { return 1ull << std::min<std::size_t>(size, 63); }

// Trailing spaces go unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view s) {
    std::size_t keep = s.size();
    std::size_t last_space = std::string_view::npos;
    // last_space marks the first space of the current run. Any other character, or an escaped one,
    // clears it, so only a run that reaches the end is cut. "a b  " keeps "a b", and a trailing
    // escaped space keeps everything. A lone trailing backslash returns s unchanged.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
        } else if (s[i] == '\\') {
            if (++i >= s.size()) return s;
            last_space = std::string_view::npos;
        } else {
            last_space = std::string_view::npos;
        }
    }
    if (last_space != std::string_view::npos) keep = last_space;
    return s.substr(0, keep);
}

}  // namespace

// Both abort codes count as no match here.
bool wildmatch(std::string_view pattern, std::string_view text) { return Wild{pattern, text}.run(0, 0) == kMatch; }

// Splits on "\n", drops one "\r" from each line's end, and adds the lines in order, so line order
// becomes pattern index order. A last line without "\n" is still added.
IgnoreFile IgnoreFile::parse(std::string_view bytes) {
    IgnoreFile f;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        std::string_view line = bytes.substr(0, nl);
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f.add(line);
    }
    return f;
}

void IgnoreFile::add(std::string_view line) {
    // Only empty and "#" lines are skipped before trimming; a line of spaces goes on and is
    // dropped once trimmed.
    if (line.empty() || line[0] == '#') return;
    line = trim_trailing_spaces(line);
    Pattern pat{};
    // "!" is removed before the trailing "/" is checked, so "!build/" is a negated, folder-only
    // pattern.
    if (!line.empty() && line[0] == '!') {
        pat.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        pat.dir_only = true;
        line.remove_suffix(1);
    }
    if (line.empty()) return;
    // With no "/" left, the pattern matches the last component. "/a" is not a basename pattern, so
    // its leading "/" is dropped and it is matched against the whole path.
    pat.basename = line.find('/') == std::string_view::npos;
    if (!pat.basename && line[0] == '/') line.remove_prefix(1);
    if (line.empty()) return;
    pat.text = std::string(line);
    pat.kind = Kind::wild;
    // The index equals the pattern's future position in patterns_, so every index list stays
    // ascending.
    const auto index = static_cast<std::uint32_t>(patterns_.size());
    // Literal lines are filed under their text in the name or path index, with their length's bit
    // set.
    if (!has_special(line)) {
        pat.kind = Kind::exact;
        (pat.basename ? by_name_ : by_path_)[pat.text].push_back(index);
        (pat.basename ? name_sizes_ : path_sizes_) |= size_bit(pat.text.size());
    } else if (pat.basename && line.size() > 1 && line[0] == '*' && !has_special(line.substr(1))) {
        pat.kind = Kind::suffix;
        pat.literal = std::string(line.substr(1));
        if (pat.literal[0] == '.' && pat.literal.find('.', 1) == std::string::npos) {
            by_ext_[pat.literal].push_back(index);
        } else {
            rest_.push_back(index);
        }
    } else if (pat.basename && line.size() > 1 && line.back() == '*' && !has_special(line.substr(0, line.size() - 1))) {
        pat.kind = Kind::prefix;
        pat.literal = std::string(line.substr(0, line.size() - 1));
        rest_.push_back(index);
    } else {
        // Outside the special characters a pattern is literal, so its first
        // and last runs of plain characters must stand at the subject's ends.
        const auto plain = [](char c) { return !Wild::special(static_cast<unsigned char>(c)) && c != ']'; };
        // h ends the leading plain run and t starts the trailing one, and t never drops below h.
        // For "a*b.c", head is "a" and tail is "b.c".
        std::size_t h = 0;
        while (h < line.size() && plain(line[h])) ++h;
        std::size_t t = line.size();
        while (t > h && plain(line[t - 1])) --t;
        // A "/" beside "**" may match nothing ("a/**/b" matches "a/b").
        if (h > 0 && line[h - 1] == '/' && line.substr(h).starts_with("**")) --h;
        // Likewise, the "/" right after a "**" run leaves the tail.
        if (t < line.size() && line[t] == '/' && line.substr(0, t).ends_with("**")) ++t;
        pat.head = std::string(line.substr(0, h));
        pat.tail = std::string(line.substr(t));
        // Runs before the first bracket class only: inside one, plain
        // characters are members, not literals.
        std::string_view best;
        for (std::size_t i = 0, start = 0; i <= line.size(); ++i) {
            const char c = i < line.size() ? line[i] : '[';
            if (plain(c) && c != '/') continue;
            if (i - start > best.size()) best = line.substr(start, i - start);
            if (c == '[') break;
            if (c == '\\') ++i;
            start = i + 1;
        }
        // Kept only when longer than both head and tail; otherwise inner stays empty and matches()
        // skips that check.
        if (best.size() > pat.head.size() && best.size() > pat.tail.size()) pat.inner = std::string(best);
        rest_.push_back(index);
    }
    // Appended after its index was filed, so the index is its position.
    patterns_.push_back(std::move(pat));
}

bool IgnoreFile::matches(const Pattern& p, std::string_view path, std::string_view name, bool is_dir) const {
    // A folder-only pattern never matches a file.
    if (p.dir_only && !is_dir) return false;
    const std::string_view subject = p.basename ? name : path;
    switch (p.kind) {
        case Kind::exact: return subject == p.text;
        case Kind::suffix: return subject.ends_with(p.literal);
        case Kind::prefix: return subject.starts_with(p.literal);
        // The cheap literal checks run first, and any one of them failing rejects the subject
        // before wildmatch runs.
        case Kind::wild:
            return subject.starts_with(p.head) && subject.ends_with(p.tail) &&
                   (p.inner.empty() || subject.find(p.inner) != std::string_view::npos) && wildmatch(p.text, subject);
    }
    return false;
}

IgnoreMatch IgnoreFile::match(std::string_view path, bool is_dir) const {
    if (patterns_.empty()) return IgnoreMatch::none;
    const std::size_t slash = path.rfind('/');
    // name is the text after the last "/", or the whole path.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The highest matching pattern index so far, or -1 for none.
    long best = -1;
    const auto consider = [&](const std::vector<std::uint32_t>& list) {
        // Walks a list from its highest index down and stops at the first match, which is that
        // list's latest line. Indexes at or below best are never tested, so each later list only
        // looks for later lines.
        for (auto it = list.rbegin(); it != list.rend() && static_cast<long>(*it) > best; ++it) {
            if (matches(patterns_[*it], path, name, is_dir)) {
                best = *it;
                return;
            }
        }
    };
    // A key whose length bit is not set in sizes cannot be in the map, so it is never hashed; the
    // extension lookup passes no mask.
    const auto lookup = [&](const Index& map, std::string_view key, std::uint64_t sizes = ~0ull) {
        if (map.empty() || !(sizes & size_bit(key.size()))) return;
        const auto it = map.find(key);
        if (it != map.end()) consider(it->second);
    };
    lookup(by_name_, name, name_sizes_);
    // The key runs from the last dot, so "a.tar.gz" gives ".gz" and ".bashrc" gives ".bashrc".
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) lookup(by_ext_, name.substr(dot));
    lookup(by_path_, path, path_sizes_);
    // rest_ goes last and is scanned only above the best index so far.
    consider(rest_);
    if (best < 0) return IgnoreMatch::none;
    // The winning line decides, and a "!" line re-includes.
    return patterns_[best].negated ? IgnoreMatch::include : IgnoreMatch::ignore;
}

}  // namespace kelto::glob
