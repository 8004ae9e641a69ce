// The dialect against ripgrep, run at test time on a small file of mixed
// scripts: the same patterns are accepted or refused, and the same lines
// match.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/regex/regex.h"
#include "platform/search/search.h"
#include "support/fs_fixture.h"
#include "support/host_client.h"

namespace kelto::regex {
namespace {

// Letters of many kinds, case-folding cycles (K and the Kelvin sign, s and
// the long s, the three iotas), white space beyond ASCII, combining marks
// and a byte that is not UTF-8. Nothing new in Unicode 15: ripgrep 13's
// tables are older.
constexpr const char* kLines[] = {
    "plain ascii words_here and 42",
    "αβγ Ω Greek λόγος",
    "кириллица йод",
    "ಕನ್ನಡ ಠ",
    "ж",
    "straße STRASSE ſ \u212a kelvin k",
    "Ⓐⓑ circled",
    "ǅ title Ǆ ǆ",
    "x\u00a0y\u2003z",
    "٣٤ ١٢ digits",
    "é composed e\u0301 decomposed",
    "emoji \U0001F600 ok",
    "漢字 かな",
    "tab\there",
    "",
    "aaaa?",
    "a\xff" "b invalid",
    "İı Turkish",
    "x\u200dy zwj",
    "_under_ score-dash",
    "ABC abc 123",
    "a.b.c minified.code.here",
    "ʰ modifier ᵃ",
    "Ⅻ roman",
    "\u0345 ypogegrammeni \u1fbe ι",
    "abc-b",
};

// Collects only the line numbers the searcher reports, in the order reported; returning true asks
// the searcher to keep going, so every matching line is recorded.
class Lines final : public search::Sink {
public:
    std::vector<std::uint64_t> numbers;
    bool line(std::uint64_t n, std::string_view) override {
        numbers.push_back(n);
        return true;
    }
};

// Adapts a compiled Regex to the searcher's Matcher interface by forwarding find; it holds a
// reference, so the Regex must outlive the matcher, as it does in ours where both live in one
// scope.
class RegexMatcher final : public search::Matcher {
public:
    explicit RegexMatcher(const Regex& re) : re_(re) {}
    std::size_t find(std::string_view text, std::size_t from) override { return re_.find(text, from); }

private:
    const Regex& re_;
};

struct Outcome {
    bool refused = false;
    std::vector<std::uint64_t> lines;
};

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s', so any pattern reaches ripgrep as one
// literal argument.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Outcome ripgrep(const std::string& file, const std::string& pattern, bool ci) {
    // -n prefixes each match with its line number, --no-heading keeps that prefix on the same
    // line, --no-config ignores user configuration, and -e lets a pattern starting with a dash
    // pass as a pattern; stderr is folded in and the shell appends the exit status as a last line.
    const std::string cmd = "rg -n --no-heading --no-config " + std::string(ci ? "-i " : "") + "-e " +
                            shell_quote(pattern) + " " + shell_quote(file) + " 2>&1; echo \"exit $?\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    Outcome out;
    // If the shell cannot be started, an empty outcome comes back: not refused, with no lines.
    if (!p) return out;
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    ::pclose(p);
    // ripgrep exits with 2 on an error such as a pattern it refuses, 1 when nothing matches and 0
    // on a match, so only a final "exit 2" line marks a refusal.
    out.refused = all.ends_with("exit 2\n");
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        // Keeps only lines shaped as digits, colon, text: the first non-digit must be exactly the
        // first colon. "12:ж" gives 12, "exit 1" has no colon, and an error line has letters
        // before its colon, so both are dropped.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        if (line.find_first_not_of("0123456789") != colon) continue;
        out.lines.push_back(std::stoull(line.substr(0, colon)));
    }
    return out;
}

// Compiles with the same case flag ripgrep gets; a failed compile counts as a refusal with no
// lines, so when both sides refuse their line lists are both empty.
Outcome ours(const std::string& text, const std::string& pattern, bool ci) {
    Outcome out;
    auto re = Regex::compile(pattern, ci);
    if (!re) {
        out.refused = true;
        return out;
    }
    RegexMatcher m(*re);
    Lines sink;
    search::Searcher searcher;
    // The searcher reads the very bytes written to the file, so both sides number the same lines,
    // starting at 1.
    searcher.search_bytes(text, m, sink);
    out.lines = sink.numbers;
    return out;
}

TEST(RegexAgainstRipgrep, SameRefusalsAndLines) {
    // Skips rather than fails when rg is not on the path, since every case needs it.
    if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
    kelto::testing::TempDir dir;
    std::string text;
    // Every entry, the empty one included, gets its own line feed, so the empty entry is a blank
    // line and line numbers follow kLines order from 1.
    for (const char* l : kLines) text += std::string(l) + "\n";
    const std::string file = dir / "mixed.txt";
    kelto::fs_test::put_file(file, text);
    // ci selects -i for ripgrep and the case-insensitive flag of Regex::compile.
    struct Case {
        const char* pattern;
        bool ci;
    };
    const std::vector<Case> cases = {
        // Properties: long and short names, loose spelling, values, negation.
        {"\\p{Letter}", false}, {"\\p{Uppercase_Letter}", false}, {"\\p{Alphabetic}", false},
        {"\\p{White_Space}", false}, {"\\p{sc=Greek}", false}, {"\\p{Script=Greek}", false},
        {"\\p{gc=Lu}", false}, {"\\p{Greek}", false}, {"\\p{isGreek}", false}, {"\\p{ g c = L u }", false},
        {"\\p{scx=Grek}", false}, {"\\p{Script_Extensions=Greek}", false}, {"\\p{sc:Cyrillic}", false},
        {"\\P{L}", false}, {"\\PL", false}, {"\\p{Is_L}", false},
        {"\\p{Cased_Letter}", false}, {"\\p{gc=LC}", false}, {"\\p{Nl}", false}, {"\\p{Lm}", false},
        {"\\p{Lt}", false}, {"\\p{Mn}", false}, {"\\p{Emoji}", false}, {"\\p{Extended_Pictographic}", false},
        {"\\p{Common}", false}, {"\\p{Inherited}", false}, {"\\p{Han}", false}, {"\\p{Cn}", false},
        {"\\p{Assigned}", false}, {"\\p{Any}", false}, {"\\p{ASCII}", false}, {"\\p{Lowercase}", false},
        {"\\p{Uppercase}", false}, {"\\p{Dash}", false}, {"\\p{Hex_Digit}", false}, {"\\p{XID_Start}", false},
        {"\\p{Other_Alphabetic}", false}, {"\\p{Join_Control}", false}, {"\\p{Wspace}", false},
        {"\\p{digit}", false}, {"\\p{punct}", false}, {"\\p{Sc}", false}, {"\\p{cf}", false},
        {"\\p{Currency_Symbol}", false}, {"\\p{lc}", false},
        // Classes: negated shorthands, nesting, set operations, ASCII classes.
        {"[^\\W\\d_]", false}, {"[^\\W\\d]", false}, {"[a[bc]]", false}, {"[^a[bc]]", false},
        {"[a-z&&[^b]]", false}, {"[\\w--\\d]", false}, {"[a-c~~b-d]", false}, {"[\\p{Greek}&&\\p{Lu}]", false},
        {"[\\pL&&[^\\p{Latin}]&&[^\\p{Greek}]]", false}, {"[[:^alpha:]]", false}, {"[[:alpha:][:digit:]]+$", false},
        {"[\\d--[0-9]]", false}, {"[\\s--\\x20]", false}, {"^[^a]", false},
        // Case folding uses the same tables.
        {"\\p{Lu}", true}, {"[[:upper:]]", true}, {"K", true}, {"S", true}, {"ß", true}, {"ǆ", true},
        {"\\x{3b9}", true}, {"STRASSE", true}, {"[^k]elvin", true}, {"(?i)İ", false}, {"\\P{Lu}", true},
        {"[a-z&&\\p{Lu}]", true},
        // Word characters and boundaries agree (one Unicode version).
        {"^\\w$", false}, {"^.\\b", false}, {"\\bж", false}, {".\\b.", false}, {"\\b\\w+\\b", false},
        {"\\Bκ", false}, {"\\bйод\\b", false}, {"\\bλόγος\\b", false}, {"\\b漢", false}, {"é\\b", false},
        {"e\\b", false}, {"\\by\\b", false}, {"\\Bb\\B", false}, {"(?-u:\\b)y", false}, {"\\bⓑ", false},
        {"\\b(?:\\w+\\.)+\\w+\\b", false}, {"\\b(?:(a+)+!|a+\\?)", false}, {"\\bb\\b", false},
        // Line feeds: classes merely holding one are fine.
        {"[\\na]", false}, {"\\s", false}, {"a\\sb", false}, {"[^\\n]", false}, {"(?s:.)c", false},
        // Counted repetitions beyond RE2's 1000.
        {"(?:a|b){1001}", false}, {"\\w{0,1200}z", false}, {"a{2000}|\\bт", false},
        // Refused by both.
        {"a[\\n]b", false}, {"[\\x0a]", false}, {"\\n", false}, {"(?-u:[\\n])", false}, {"[\\n\\x0a]", false},
        {"[a&&b]", false}, {"\\p{Foo}", false}, {"\\p{Cs}", false}, {"\\p{LC}", false}, {"\\p{sc=Foo}", false},
        {"\\p{Script}", false}, {"x{5,3}", false}, {"[z-a]", false}, {"[\\d-z]", false}, {"\\x{d800}", false},
        {"\\p{L}{1000}{1000}", false}, {"(?<=a)b", false}, {"a{,5}", false},
    };
    // Each case runs through both engines and failures name the pattern and case mode; line lists
    // are compared even for refusals, where both should be empty.
    for (const auto& c : cases) {
        const Outcome theirs = ripgrep(file, c.pattern, c.ci);
        const Outcome mine = ours(text, c.pattern, c.ci);
        EXPECT_EQ(mine.refused, theirs.refused) << c.pattern << (c.ci ? " (case-insensitive)" : "");
        EXPECT_EQ(mine.lines, theirs.lines) << c.pattern << (c.ci ? " (case-insensitive)" : "");
    }
}

}  // namespace
}  // namespace kelto::regex
