// The multi-literal matcher on every engine, checked against a plain search:
// the earliest-ending occurrence at or after a given offset, ASCII-only
// case folding, refusals, and copies scanning on several threads.
#include "platform/regex/literal_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kelto::regex {
namespace {

// The end returned when nothing is found, by the engines and the plain search alike.
constexpr std::size_t npos = std::string_view::npos;
using Engine = LiteralSet::Engine;
// automatic lets build pick the engine; each of the others forces one.
const Engine kEngines[] = {Engine::automatic, Engine::memmem, Engine::simd, Engine::dfa, Engine::nfa};

const char* name(Engine e) {
    switch (e) {
        case Engine::automatic: return "automatic";
        case Engine::memmem: return "memmem";
        case Engine::simd: return "simd";
        case Engine::dfa: return "dfa";
        case Engine::nfa: return "nfa";
    }
    return "?";
}

// The engines that take this set: memmem takes one case-sensitive literal,
// simd runs on a processor with SSSE3 (and is left out past 300 literals,
// which it would take seconds to compile and is never chosen for).
std::vector<std::pair<Engine, LiteralSet>> every_engine(const std::vector<std::string>& literals, bool ci) {
    std::vector<std::pair<Engine, LiteralSet>> sets;
    for (Engine e : kEngines) {
        if (e == Engine::simd && literals.size() > 300) continue;
        auto set = LiteralSet::build(literals, ci, e);
        if (set) {
            sets.emplace_back(e, std::move(*set));
        } else if (e != Engine::memmem && e != Engine::simd) {
            ADD_FAILURE() << name(e) << ": " << set.error();
        }
    }
    return sets;
}

// Only A to Z move, by 32 ('A' is 65, 'a' is 97). Every byte from 0x80 up is left as is, so a
// multi-byte letter never folds.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// Every start at or after `from`, every literal length: the smallest end.
class PlainSearch {
public:
    // Keeps the literals, folded when ci is set, and their distinct lengths in ascending order;
    // duplicates collapse in both sets.
    PlainSearch(const std::vector<std::string>& literals, bool ci) : ci_(ci) {
        for (const auto& l : literals) {
            set_.insert(ci ? fold(l) : l);
            lengths_.insert(l.size());
        }
    }

    std::size_t find_end(std::string_view text, std::size_t from) const {
        std::size_t best = npos;
        // A start is tried only while the shortest literal from it would end before the best end
        // so far. For abcd and bc in xabcd: start 1 gives abcd ending at 5, start 2 gives bc
        // ending at 4, and at start 3 the shortest end would be 5, not below 4, so the search
        // stops with 4.
        for (std::size_t s = from; s < text.size() && (best == npos || s + *lengths_.begin() < best); ++s) {
            for (std::size_t len : lengths_) {
                // Lengths ascend, so once one overruns the text or cannot beat best, no longer one
                // can either. An equal end keeps the earlier start.
                if (s + len > text.size() || s + len >= best) break;
                const std::string candidate(text.substr(s, len));
                // The candidate is folded the same way as the stored literals, so case is ignored
                // only for ASCII.
                if (set_.count(ci_ ? fold(candidate) : candidate)) best = s + len;
            }
        }
        return best;
    }

private:
    bool ci_;
    std::unordered_set<std::string> set_;
    std::set<std::size_t> lengths_;
};

TEST(LiteralSet, EarliestEndingOccurrence) {
    struct Case {
        const char* what;
        std::vector<std::string> literals;
        bool ci;
        std::string text;
        std::size_t from;
        std::size_t end;
    };
    // An end is one past the match's last byte, and a match must start at or after from. In abcabc
    // from 1, the abc at 0 is skipped and the one ending at 6 is found.
    const std::vector<Case> cases = {
        {"single literal", {"main"}, false, "fn main() {}", 0, 7},
        {"single literal, none", {"main"}, false, "fn Main() {}", 0, npos},
        {"at the buffer's start", {"fn", "zz"}, false, "fn main", 0, 2},
        {"at the buffer's end", {"zz", "main"}, false, "fn main", 0, 7},
        {"cut by the buffer's end", {"mainly"}, false, "fn main", 0, npos},
        {"overlapping: the later start ends first", {"abcd", "bc"}, false, "xabcd", 0, 4},
        {"overlapping: equal ends", {"abc", "bc", "c"}, false, "xxabc", 0, 5},
        {"a prefix of another", {"foo", "foobar"}, false, "a foobar", 0, 5},
        {"a prefix of another, only the long one", {"foobar", "fooq"}, false, "a foobar", 0, 8},
        {"a suffix of another", {"barfoo", "foo"}, false, "barfoo", 0, 6},
        {"a suffix found through the failure link", {"abcx", "bcy"}, false, "abcy", 0, 4},
        {"from in the middle", {"ab"}, false, "ab ab ab", 1, 5},
        {"from inside an occurrence", {"abc"}, false, "abcabc", 1, 6},
        {"from at an occurrence's start", {"abc"}, false, "xabc", 1, 4},
        {"from at the end", {"a"}, false, "aaa", 3, npos},
        {"from past the end", {"a"}, false, "aaa", 9, npos},
        {"empty text", {"a"}, false, "", 0, npos},
        {"repeated literal", {"aa", "aa"}, false, "baab", 0, 3},
        {"case-sensitive by default", {"Error"}, false, "error ERROR Error", 0, 17},
        {"ASCII case folding", {"Error"}, true, "an eRRoR", 0, 8},
        {"folding both ways", {"error", "WARN"}, true, "x Warn", 0, 6},
        {"one literal, folded", {"kelto"}, true, "KELTO", 0, 5},
        {"non-ASCII bytes", {"\xc3\xa9t\xc3\xa9"}, false, "l'\xc3\xa9t\xc3\xa9", 0, 7},
        {"non-ASCII letters are not folded", {"\xc3\xa9t\xc3\xa9", "zz"}, true, "\xc3\x89T\xc3\x89", 0, npos},
        {"non-ASCII beside folded ASCII", {"\xc3\xa9T"}, true, "x\xc3\xa9t", 0, 4},
        {"bytes above 0x7f in literal and text", {"\xff\xfe", "\x80"}, false, "a\xff\xfe\x80", 0, 3},
        {"a NUL byte", {std::string("a\0b", 3)}, false, std::string("xa\0b", 4), 0, 4},
        {"line feeds in the text", {"b\rc"}, false, "a\nb\rc\n", 0, 5},
        {"identifier inside a longer one", {"init"}, false, "foo_initialize", 0, 8},
    };
    for (const auto& c : cases) {
        const PlainSearch plain(c.literals, c.ci);
        // ASSERT checks the reference itself first, so a wrong expectation is not blamed on an
        // engine.
        ASSERT_EQ(plain.find_end(c.text, c.from), c.end) << "plain search: " << c.what;
        for (const auto& [engine, set] : every_engine(c.literals, c.ci)) {
            EXPECT_EQ(set.find_end(c.text, c.from), c.end) << c.what << " (" << name(engine) << ")";
        }
    }
}

// Words over a small alphabet, so that many are prefixes, suffixes and
// parts of others and occurrences overlap everywhere.
std::vector<std::string> words(std::mt19937& rng, std::size_t count) {
    // é enters as its two bytes, each a letter of its own, so words can hold halves of a UTF-8
    // character. Words are 3 to 12 bytes long and duplicates are kept.
    const std::string alphabet = "abcdeAB_9\xc3\xa9";
    std::uniform_int_distribution<std::size_t> length(3, 12), letter(0, alphabet.size() - 1);
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string w;
        for (std::size_t n = length(rng); w.size() < n;) w += alphabet[letter(rng)];
        out.push_back(w);
    }
    return out;
}

// 300 literals fill the full table, 30,000 need the sparse automaton.
TEST(LiteralSet, ManyLiteralsAgainstPlainSearch) {
    for (std::size_t count : {300, 30000}) {
        // A fixed seed keeps the literals, text and offsets the same on every run.
        std::mt19937 rng(24);
        const std::vector<std::string> literals = words(rng, count);
        // No literal holds uppercase C to E, a space or a line feed, so these break up
        // occurrences. With folding on, C to E still match c to e.
        const std::string alphabet = "abcdeABCDE_9\n \xc3\xa9\x89";
        std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
        std::string text;
        for (int i = 0; i < 20000; ++i) text += alphabet[letter(rng)];
        // Offsets run up to text.size() inclusive, so a search from the very end is tried too.
        std::uniform_int_distribution<std::size_t> offset(0, text.size());

        for (bool ci : {false, true}) {
            const PlainSearch plain(literals, ci);
            std::vector<std::size_t> froms = {0, text.size() - 1};
            for (int i = 0; i < 1500; ++i) froms.push_back(offset(rng));
            for (const auto& [engine, set] : every_engine(literals, ci)) {
                std::size_t found = 0;
                for (std::size_t from : froms) {
                    const std::size_t want = plain.find_end(text, from);
                    found += want != npos;
                    // ASSERT stops at the first disagreement instead of reporting up to 1502 per
                    // engine.
                    ASSERT_EQ(set.find_end(text, from), want) << count << " literals, from " << from
                                                              << (ci ? ", folded" : "") << " (" << name(engine) << ")";
                }
                // froms holds 1502 offsets, so more than 751 must find an occurrence; otherwise
                // the comparison would mostly check npos against npos.
                EXPECT_GT(found, froms.size() / 2);  // the text is dense with occurrences
            }
        }
    }
}

TEST(LiteralSet, Refusals) {
    struct Case {
        std::vector<std::string> literals;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{}, "empty literal set"},
        {{"a", ""}, "empty literal in a literal set"},
        {{"a", "b\nc"}, "literal holds a line feed: b\nc"},
    };
    for (const auto& c : cases) {
        for (Engine engine : kEngines) {
            // Each refusal must carry the same message from every engine, memmem and simd
            // included.
            const auto set = LiteralSet::build(c.literals, false, engine);
            ASSERT_FALSE(set.ok());
            EXPECT_EQ(set.error(), c.error);
        }
    }
    // memmem refuses two literals, and also one literal with folding on.
    for (const auto& [literals, ci] : {std::pair<std::vector<std::string>, bool>{{"a", "b"}, false}, {{"a"}, true}}) {
        const auto set = LiteralSet::build(literals, ci, Engine::memmem);
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error(), "memmem serves one case-sensitive literal only");
    }
}

// Literals of every byte value whose full table would pass its budget:
// the sparse automaton serves them.
TEST(LiteralSet, PastTheTableBudget) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    // 400 literals of 20 bytes each, drawn from every byte value but a line feed.
    std::vector<std::string> literals(400);
    for (auto& lit : literals) {
        while (lit.size() < 20) {
            const char c = static_cast<char>(byte(rng));
            if (c != '\n') lit += c;
        }
    }
    const auto set = LiteralSet::build(literals, false);
    ASSERT_TRUE(set.ok()) << set.error();
    // With the default engine, build must choose the sparse automaton for this set.
    EXPECT_EQ(set->engine(), Engine::nfa);
    std::string text = "x";
    // The text is x, the first 19 bytes of literal 123, literal 234, then y. The cut literal must
    // not match, and literal 234 spans offsets 20 to 39, so its end is 40.
    text += literals[123].substr(0, 19) + literals[234] + "y";
    EXPECT_EQ(set->find_end(text, 0), 1 + 19 + 20);
}

// Every line end of `text` that follows an occurrence on its line.
std::vector<std::size_t> matching_lines(const LiteralSet& set, const std::string& text) {
    std::vector<std::size_t> lines;
    for (std::size_t from = 0;;) {
        const std::size_t end = set.find_end(text, from);
        if (end == npos) return lines;
        // end - 1 is the match's last byte and literals hold no line feed, so the next line feed
        // from there ends the match's line. On the last line npos becomes text.size().
        const std::size_t nl = std::min(text.find('\n', end - 1), text.size());
        lines.push_back(nl);
        // Resuming past that line feed reports each line once, however many occurrences it holds.
        from = nl + 1;
    }
}

TEST(LiteralSet, CopiesOnSeveralThreads) {
    std::mt19937 rng(7);
    const std::vector<std::string> literals = words(rng, 2000);
    std::string text;
    std::uniform_int_distribution<std::size_t> pick(0, literals.size() - 1), noise(0, 25);
    for (int line = 0; line < 20000; ++line) {
        for (int k = 0; k < 4; ++k) text += std::string(1, static_cast<char>('f' + noise(rng))) + "x ";
        if (line % 3 == 0) text += literals[pick(rng)];
        text += '\n';
    }
    // With 2000 literals simd is skipped and memmem refuses, so only the other engines run here.
    for (const auto& [engine, original] : every_engine(literals, false)) {
        const std::vector<std::size_t> want = matching_lines(original, text);
        EXPECT_GE(want.size(), 20000u / 3) << name(engine);

        // Built with the same engine from another literal, then overwritten, so copy assignment
        // over an existing set is exercised.
        auto assigned = *LiteralSet::build({"zz"}, false, engine);
        assigned = original;
        // Four copies of the assigned set, plus a fifth copied from the first copy.
        std::vector<LiteralSet> copies(4, assigned);
        copies.push_back(LiteralSet(copies.front()));  // a copy of a copy
        std::vector<std::vector<std::size_t>> got(copies.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            threads.emplace_back([&, i] {
                // Each thread scans only its own copy, three times over, while the others scan
                // theirs; got[i] is written by thread i alone.
                for (int round = 0; round < 3; ++round) got[i] = matching_lines(copies[i], text);
            });
        }
        for (auto& t : threads) t.join();
        // Every copy must find exactly the lines the original found.
        for (const auto& lines : got) EXPECT_EQ(lines, want) << name(engine);
    }
}

}  // namespace
}  // namespace kelto::regex
