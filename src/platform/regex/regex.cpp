/*
 * Finds matches line by line for the regex dialect described in the header. translate parses a
 * pattern into a tree and rewrites it in RE2 syntax. It also records a literal every match must
 * contain, or a list of literals of which every match holds one. Regex::build picks engines from
 * that plan: a plain substring search, a literal-set prefilter, RE2, and the automaton for lines
 * RE2 cannot judge. find first narrows the search to candidate lines through the literals, then
 * hands each line to line_find or engine_find.
 */
#include "platform/regex/regex.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/text.h"
#include "platform/regex/literal_set.h"

namespace kelto::regex {
namespace {

// RE2 gives its lazy automata a third of max_mem: this makes that third
// the cache limit. The program's size is checked against kProgramLimit
// before RE2 sees the pattern.
constexpr std::int64_t kLazyCacheLimit = 1048576000;
// 3 × 1048576000 = 3145728000 bytes, so the third RE2 keeps for its lazy automata equals
// kLazyCacheLimit.
constexpr std::int64_t kRe2MaxMem = kLazyCacheLimit * 3;

// Offset of the first byte of the line holding `at`, never earlier than `floor`. For "ab\ncd" with
// at = 4 and floor = 0, memrchr finds the line feed at 2, so the result is 3.
std::size_t line_start(std::string_view text, std::size_t at, std::size_t floor) {
    if (at <= floor) return floor;
    const void* nl = ::memrchr(text.data() + floor, '\n', at - floor);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

// Offset of the line feed ending the line that holds `at`, or text.size() on the last line, so
// [line_start, line_end) never includes a line feed.
std::size_t line_end(std::string_view text, std::size_t at) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

// Guarding from > size keeps the pointer arithmetic and the length text.size() - from from
// wrapping.
std::size_t find_literal(std::string_view text, std::size_t from, std::string_view lit) {
    if (from > text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, lit.data(), lit.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// The first byte at or after `from` that is not ASCII, or npos.
std::size_t find_non_ascii(std::string_view text, std::size_t from) {
    std::size_t i = from;
    // Tests eight bytes per step; memcpy avoids unaligned loads, and the mask picks the high bit
    // of every byte, which only a non-ASCII byte sets.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // A word with a high bit stops the fast loop; the byte loop below then finds which of the
        // eight it was.
        if (w & 0x8080808080808080ULL) break;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
    }
    return std::string_view::npos;
}

bool is_ascii(std::string_view text, std::size_t begin, std::size_t end) {
    // Cutting the view at `end` makes the scan stop at the line's end instead of running to the
    // text's end.
    const std::size_t at = find_non_ascii(text.substr(0, end), begin);
    return at == std::string_view::npos;
}

void append_cp(std::string& s, char32_t cp) {
    // Only ASCII letters and digits go out bare; every other code point, including '-', ']' and
    // '\\', becomes \x{hex}. Nothing emitted can then act as RE2 syntax inside or outside a class.
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
        s += static_cast<char>(cp);
    } else {
        // The doubled braces are fmt escapes: code point 0x2d yields the text \x{2d}.
        fmt::format_to(std::back_inserter(s), "\\x{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
}

// The tree in RE2's syntax: classes as explicit ranges, case-sensitive.
void emit_re2(const Node& n, std::string& out) {
    switch (n.kind) {
        case Node::Kind::empty: out += "(?:)"; return;
        case Node::Kind::set: {
            const auto& r = n.set.ranges();
            // A class of one code point is written as that character alone, without brackets.
            if (r.size() == 1 && r[0].first == r[0].second) {
                append_cp(out, r[0].first);
                return;
            }
            out += '[';
            for (const auto& [lo, hi] : r) {
                append_cp(out, lo);
                if (hi != lo) {
                    out += '-';
                    append_cp(out, hi);
                }
            }
            out += ']';
            return;
        }
        case Node::Kind::assertion:
            switch (n.assertion) {
                case Assertion::line_start: out += "(?m:^)"; return;
                case Assertion::line_end: out += "(?m:$)"; return;
                case Assertion::word_boundary:
                // RE2's \b and \B only know ASCII word characters. The Unicode forms are flagged
                // through has_unicode_boundary so that non-ASCII lines go to the automaton.
                case Assertion::ascii_word_boundary: out += "\\b"; return;
                case Assertion::not_word_boundary:
                case Assertion::ascii_not_word_boundary: out += "\\B"; return;
            }
            return;
        case Node::Kind::concat:
            for (const Node& k : n.kids) emit_re2(k, out);
            return;
        case Node::Kind::alternate:
            out += "(?:";
            for (std::size_t k = 0; k < n.kids.size(); ++k) {
                if (k) out += '|';
                emit_re2(n.kids[k], out);
            }
            out += ')';
            return;
        case Node::Kind::repeat:
            // The child is wrapped in a group so the quantifier binds to all of it. For min 2 and
            // max unbounded the output is (?:x){2,}, and for min = max = 3 it is (?:x){3}.
            out += "(?:";
            emit_re2(n.kids[0], out);
            out += ')';
            if (n.max == Node::kUnbounded) {
                if (n.min == 0) out += '*';
                else if (n.min == 1) out += '+';
                else fmt::format_to(std::back_inserter(out), "{{{},}}", n.min);
            } else if (n.min == 0 && n.max == 1) {
                out += '?';
            } else if (n.min == n.max) {
                fmt::format_to(std::back_inserter(out), "{{{}}}", n.min);
            } else {
                fmt::format_to(std::back_inserter(out), "{{{},{}}}", n.min, n.max);
            }
            return;
    }
}

// True when the tree holds a Unicode \b or \B. The ASCII variants are left out because RE2 already
// matches them exactly on every line.
bool has_unicode_boundary(const Node& n) {
    if (n.kind == Node::Kind::assertion) {
        return n.assertion == Assertion::word_boundary || n.assertion == Assertion::not_word_boundary;
    }
    for (const Node& k : n.kids) {
        if (has_unicode_boundary(k)) return true;
    }
    return false;
}

// What the literal fast paths can use of a subtree.
struct Literals {
    bool exact = false;      // always matches exactly `text`
    bool zero_width = false; // holds an assertion
    std::string text;
    std::string best;        // a literal every match contains
};

// Worked from the leaves up. For the concat "ab" [0-9] "cde", the exact runs are "ab" and "cde",
// the class ends the first run, and best becomes "cde" with exact false.
Literals literals(const Node& n) {
    Literals out;
    switch (n.kind) {
        // Empty and assertions match no bytes, so they add nothing to a concat's run and leave it
        // exact.
        case Node::Kind::empty: out.exact = true; return out;
        case Node::Kind::assertion:
            out.exact = true;
            out.zero_width = true;
            return out;
        case Node::Kind::set: {
            const auto& r = n.set.ranges();
            if (r.size() == 1 && r[0].first == r[0].second) {
                out.exact = true;
                append_utf8(out.text, r[0].first);
                out.best = out.text;
            }
            return out;
        }
        case Node::Kind::concat: {
            out.exact = true;
            std::string run;
            for (const Node& k : n.kids) {
                Literals l = literals(k);
                out.zero_width |= l.zero_width;
                if (l.exact) {
                    run += l.text;
                    continue;
                }
                out.exact = false;
                // A non-exact child breaks the run. The longer of the finished run and the child's
                // own required literal stays as best.
                if (run.size() > out.best.size()) out.best = run;
                if (l.best.size() > out.best.size()) out.best = l.best;
                run.clear();
            }
            if (run.size() > out.best.size()) out.best = run;
            // Only an all-exact concat is known to match exactly its concatenated text.
            if (out.exact) out.text = out.best;
            return out;
        }
        // Branches need not share a literal, so an alternation offers none.
        case Node::Kind::alternate: return out;
        case Node::Kind::repeat:
            // With min ≥ 1 the child occurs at least once, so its required literal carries over.
            // With min 0 nothing is required.
            if (n.min >= 1) out.best = literals(n.kids[0]).best;
            return out;
    }
    return out;
}

// A class as one literal byte under ASCII case folding: the character
// itself, or an ASCII letter with its other case (and nothing else).
std::optional<char32_t> literal_char(const CharSet& set, bool& folded) {
    // Relies on ranges being sorted, so an upper-case letter comes before its lower case. The
    // class [Aa] gives 'a' and sets `folded`.
    const auto& r = set.ranges();
    if (r.size() == 1 && r[0].first == r[0].second) return r[0].first;
    // 'a' − 'A' is 32, which is how the second range is checked to be the first letter's lower
    // case.
    if (r.size() == 2 && r[0].first == r[0].second && r[1].first == r[1].second && r[0].first >= 'A' &&
        r[0].first <= 'Z' && r[1].first == r[0].first + 32) {
        folded = true;
        return r[1].first;
    }
    return std::nullopt;
}

// Literals of which every match of `n` holds one (lower-cased where
// `folded`), or an empty list; `exact` when a match is exactly one of them.
std::vector<std::string> any_of(const Node& n, bool& folded, bool& exact) {
    // `folded` is shared by the whole walk and is only ever set, never cleared. One folded class
    // makes the entire list be searched with folding.
    exact = false;
    switch (n.kind) {
        case Node::Kind::set: {
            const auto c = literal_char(n.set, folded);
            if (!c) return {};
            std::string s;
            append_utf8(s, *c);
            exact = true;
            return {s};
        }
        case Node::Kind::concat: {
            // The longest run of literal characters, or else the best list
            // of one part.
            std::string run, best_run;
            bool all_literal = true;
            std::vector<std::string> best;
            for (const Node& k : n.kids) {
                bool part_exact = false;
                std::vector<std::string> part;
                // Literal characters extend the current run, and the loop skips the bookkeeping
                // below for them.
                if (k.kind == Node::Kind::set) {
                    if (const auto c = literal_char(k.set, folded)) {
                        append_utf8(run, *c);
                        continue;
                    }
                } else if (k.kind == Node::Kind::assertion) {
                    // Assertions add no bytes but make the concat more than plain text, so it
                    // cannot be exact.
                    all_literal = false;
                    continue;
                } else {
                    part = any_of(k, folded, part_exact);
                }
                all_literal = false;
                if (run.size() > best_run.size()) best_run = run;
                run.clear();
                // Shortest member length, with 0 for an empty list, so an empty list never
                // replaces a real one.
                const auto shortest = [](const std::vector<std::string>& v) {
                    std::size_t m = SIZE_MAX;
                    for (const auto& x : v) m = std::min(m, x.size());
                    return v.empty() ? 0 : m;
                };
                // Prefers the part whose shortest literal is longest. The shortest literal limits
                // how selective the prefilter can be.
                if (shortest(part) > shortest(best)) best = std::move(part);
            }
            if (run.size() > best_run.size()) best_run = run;
            exact = all_literal && !best_run.empty();
            std::size_t shortest_best = SIZE_MAX;
            for (const auto& x : best) shortest_best = std::min(shortest_best, x.size());
            // For (?:foo|bar)x the run "x" has length 1, below the shortest branch length 3, so
            // the result is {foo, bar}.
            if (!best_run.empty() && (best.empty() || best_run.size() >= shortest_best)) return {best_run};
            return best;
        }
        case Node::Kind::alternate: {
            std::vector<std::string> all;
            bool all_exact = true;
            for (const Node& k : n.kids) {
                bool branch_exact = false;
                auto branch = any_of(k, folded, branch_exact);
                // One branch without literals means some matches may hold none of them, so the
                // whole list is dropped.
                if (branch.empty()) return {};
                all_exact = all_exact && branch_exact;
                all.insert(all.end(), branch.begin(), branch.end());
            }
            exact = all_exact;
            return all;
        }
        case Node::Kind::repeat: {
            // Zero repetitions can match with none of the child's literals present.
            if (n.min == 0) return {};
            bool inner = false;
            auto v = any_of(n.kids[0], folded, inner);
            // Exactness only survives an exactly-once repeat, because more copies would make the
            // match longer than the literal.
            exact = inner && n.min == 1 && n.max == 1;
            return v;
        }
        case Node::Kind::empty:
        case Node::Kind::assertion: return {};
    }
    return {};
}

}  // namespace

Result<Plan> translate(std::string_view pattern, bool case_insensitive) {
    auto tree = parse(pattern, case_insensitive);
    if (!tree) return std::move(tree).take_error();
    // The size check comes before any RE2 work, so an oversized pattern is refused with this
    // message alone.
    if (program_bytes(*tree) > kProgramLimit) {
        return fail(fmt::format("Compiled regex exceeds size limit of {} bytes.", kProgramLimit));
    }
    Plan plan;
    plan.case_insensitive = case_insensitive;
    emit_re2(*tree, plan.source);
    plan.unicode_boundary = has_unicode_boundary(*tree);
    const Literals lit = literals(*tree);
    plan.literal = lit.best;
    // An assertion or an empty text rules out the substring-only path, because plain memmem would
    // ignore line starts, ends and boundaries.
    plan.pure_literal = lit.exact && !lit.zero_width && !lit.text.empty();
    if (plan.literal.empty()) {
        bool exact = false;
        // The list is only worth building when no single required literal exists.
        plan.literals = any_of(*tree, plan.literals_fold, exact);
        // Folded literals may stand for letters of one case only: verify.
        plan.literals_exact = exact && !lit.zero_width && !plan.literals_fold;
        for (const auto& l : plan.literals) {
            // An empty literal would occur everywhere, so its presence drops the whole list as a
            // filter.
            if (l.empty()) plan.literals.clear();
        }
        // No list means no folding or exactness claim may remain.
        if (plan.literals.empty()) plan.literals_fold = plan.literals_exact = false;
    }
    // Held by shared_ptr so copies of the plan reuse the tree, and the automaton can be compiled
    // from it later.
    plan.tree = std::make_shared<const Node>(std::move(*tree));
    return plan;
}

// Holds only the engines build chose; any of the three may be absent.
struct Regex::Engine {
    std::unique_ptr<re2::RE2> re2;  // absent when RE2 refuses the pattern
    std::optional<Nfa> nfa;         // for lines RE2 cannot judge
    std::optional<LiteralSet> prefilter;
};

Regex::Regex(Plan plan) : plan_(std::move(plan)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex::~Regex() = default;

// The copy reuses the other's prefilter and rebuilds the rest. A constructor cannot return Status,
// so failure is thrown.
Regex::Regex(const Regex& other) : plan_(other.plan_) {
    if (auto s = build(other.engine_->prefilter); !s) throw std::runtime_error(s.error());
}

Result<Regex> Regex::compile(std::string_view pattern, bool case_insensitive) {
    auto plan = translate(pattern, case_insensitive);
    if (!plan) return std::move(plan).take_error();
    Regex r(std::move(*plan));
    // A fresh Regex builds its own prefilter from the plan's literals.
    if (auto s = r.build(std::nullopt); !s) return std::move(s).take_error();
    return r;
}

// Replaces every engine and chooses them from the plan.
Status Regex::build(const std::optional<LiteralSet>& prefilter) {
    engine_ = std::make_unique<Engine>();
    // A pure literal is served by find_literal alone, with no engine at all.
    if (plan_.pure_literal) return {};
    if (prefilter) {
        engine_->prefilter = *prefilter;  // shares the compiled matcher
    } else if (!plan_.literals.empty()) {
        auto set = LiteralSet::build(plan_.literals, plan_.literals_fold);
        if (!set) return std::move(set).take_error();
        engine_->prefilter = std::move(*set);
    }
    // When an occurrence of a literal is itself a match, RE2 and the automaton are never needed.
    if (engine_->prefilter && plan_.literals_exact) return {};
    re2::RE2::Options o;
    o.set_log_errors(false);
    // never_nl stops RE2 from matching across a line feed, in line with the dialect's rule that no
    // match spans lines.
    o.set_never_nl(true);
    o.set_max_mem(kRe2MaxMem);
    engine_->re2 = std::make_unique<re2::RE2>(plan_.source, o);
    // RE2 refuses some patterns the dialect allows (counts above 1000);
    // the automaton takes those whole.
    if (!engine_->re2->ok()) engine_->re2.reset();
    // The automaton is built when RE2 refused the pattern, or to judge non-ASCII lines under
    // Unicode boundaries.
    if (!engine_->re2 || plan_.unicode_boundary) {
        auto nfa = Nfa::compile(*plan_.tree);
        if (!nfa) return std::move(nfa).take_error();
        engine_->nfa = std::move(*nfa);
    }
    return {};
}

// A match in the line text[begin, end), npos if none.
std::size_t Regex::line_find(std::string_view text, std::size_t begin, std::size_t end) const {
    // RE2 handles the line unless a Unicode boundary meets non-ASCII bytes.
    if (engine_->re2 && (!plan_.unicode_boundary || is_ascii(text, begin, end))) {
        re2::StringPiece m;
        // The text passed to RE2 is cut at `end` but starts at the text's start. RE2 then sees the
        // byte before `begin` for ^ and \b, while matching starts at `begin`.
        if (!engine_->re2->Match(re2::StringPiece(text.data(), end), begin, end, re2::RE2::UNANCHORED, &m, 1)) {
            return std::string_view::npos;
        }
        return static_cast<std::size_t>(m.data() - text.data());
    }
    // The automaton only reports whether the line matches, so the line's start stands for the
    // match.
    return engine_->nfa->matches(text, begin, end) ? begin : std::string_view::npos;
}

std::size_t Regex::engine_find(std::string_view text, std::size_t from) const {
    const auto& re = engine_->re2;
    // Without Unicode boundaries, one RE2 pass over the rest of the text is enough.
    if (re && !plan_.unicode_boundary) {
        re2::StringPiece m;
        if (!re->Match(text, from, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
        return static_cast<std::size_t>(m.data() - text.data());
    }
    while (from <= text.size()) {
        // RE2 over the run of ASCII lines, the automaton on the next line
        // that is not ASCII.
        std::size_t begin = from;
        if (re) {
            // If RE2 is absent, begin stays at from and every line goes to the automaton.
            const std::size_t other = find_non_ascii(text, from);
            // text.size() + 1 marks no non-ASCII byte ahead. Then stop is text.size() and RE2
            // covers all the rest.
            begin = other == std::string_view::npos ? text.size() + 1 : line_start(text, other, from);
            // begin == from means the current line is itself non-ASCII, so RE2 is skipped.
            if (begin > from) {
                const std::size_t stop = begin - 1;  // before the line feed ending the ASCII run
                re2::StringPiece m;
                if (re->Match(text, from, stop, re2::RE2::UNANCHORED, &m, 1)) {
                    return static_cast<std::size_t>(m.data() - text.data());
                }
                // RE2 found nothing in the final ASCII run, and no line is left for the automaton.
                if (begin > text.size()) return std::string_view::npos;
            }
        }
        const std::size_t end = line_end(text, begin);
        if (engine_->nfa->matches(text, begin, end)) return begin;
        // On the last line, end is text.size(), so from becomes size + 1 and the loop ends.
        from = end + 1;
    }
    return std::string_view::npos;
}

std::size_t Regex::find(std::string_view text, std::size_t from) const {
    const std::string& lit = plan_.literal;
    // A pure-literal plan has no Engine contents, so it must return before engine_ is read.
    if (plan_.pure_literal) return find_literal(text, from, lit);
    if (const auto& pre = engine_->prefilter) {
        // Lines holding one of the literals, verified unless an occurrence
        // is a match.
        while (from <= text.size()) {
            // stop − 1 is used as a byte of the occurrence, so its line is the candidate.
            const std::size_t stop = pre->find_end(text, from);
            if (stop == std::string_view::npos) return stop;
            // With exact literals, no further check is run: the offset just before the
            // occurrence's end is returned.
            if (plan_.literals_exact) return stop - 1;
            // The scan floor `from` is a line start, so the candidate line never starts before it.
            const std::size_t begin = line_start(text, stop - 1, from);
            const std::size_t end = line_end(text, stop - 1);
            const std::size_t at = line_find(text, begin, end);
            if (at != std::string_view::npos) return at;
            from = end + 1;
        }
        return std::string_view::npos;
    }
    // Without any literal, every line is searched by the engines.
    if (lit.empty()) return engine_find(text, from);
    for (;;) {
        // Only lines holding the required literal can match, so memmem skips the rest.
        const std::size_t hit = find_literal(text, from, lit);
        if (hit == std::string_view::npos) return hit;
        const std::size_t begin = line_start(text, hit, from);
        const std::size_t end = line_end(text, hit);
        const std::size_t at = line_find(text, begin, end);
        if (at != std::string_view::npos) return at;
        // The whole line was rejected, so the search resumes after its line feed.
        from = end + 1;
        if (from > text.size()) return std::string_view::npos;
    }
}

}  // namespace kelto::regex
