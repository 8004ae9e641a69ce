// The pattern dialect on both engines: what matches a line, what is
// refused, and that no match crosses a line feed.
#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kelto::regex {
namespace {

bool line_has_match(const std::string& pattern, bool ci, const std::string& line) {
    auto re = Regex::compile(pattern, ci);
    EXPECT_TRUE(re.ok()) << pattern << ": " << (re.ok() ? "" : re.error());
    if (!re) return false;
    return re->find(line, 0) != std::string::npos;
}

TEST(Regex, Dialect) {
    struct Case {
        const char* pattern;
        bool ci;
        const char* line;
        bool match;
    };
    const std::vector<Case> cases = {
        {"main", false, "fn main()", true},
        {"MAIN", false, "fn main()", false},
        {"MAIN", true, "fn main()", true},
        {"(?i)straße", false, "STRASSE", false},  // simple folding only
        {"(?i)ÉTÉ", false, "été", true},
        {"\\d+", false, "x ٣٤ y", true},  // Unicode digits
        {"^\\d$", false, "x", false},
        {"\\w+", false, "é", true},
        {"^\\w+$", false, "héllo_wörld", true},
        {"^\\w+$", false, "a-b", false},
        {"^\\W$", false, "-", true},
        {"^\\W$", false, "é", false},
        {"\\s", false, "a\u00a0b", true},  // no-break space is white space
        {"^\\S+$", false, "a\u00a0b", false},
        {"\\bйод\\b", false, "это йод.", true},  // Cyrillic word boundaries
        {"\\bйод\\b", false, "йодид", false},
        {"\\bété\\b", false, "l'été", true},
        {"\\bcafé\\b", false, "cafés", false},  // é is a word character
        {"\\w+_init\\b", false, "static int __init foo_init(void)", true},
        {"\\Bb", false, "ab", true},
        {"\\Bb", false, "b", false},
        {"(?-u:\\bx\\b)", false, "éxé", true},  // ASCII boundaries on request
        {"(?x) a  b # comment", false, "ab", true},
        {"(?x) a\\ b", false, "a b", true},
        {"(?x)[a b]", false, " ", false},  // white space in classes is ignored too
        {"(?<word>ab)c", false, "abc", true},
        {"(?P<w>ab)c", false, "abc", true},
        {"\\u{e9}", false, "é", true},
        {"\\x{e9}|\\u00e9", false, "é", true},
        {"\\x41", false, "A", true},
        {"^abc$", false, "abc", true},
        {"\\Aabc\\z", false, "abc", true},
        {"a.c", false, "abc", true},
        {"(?s)a.c", false, "abc", true},
        {"[^a]", false, "a", false},
        {"[\\d_]+$", false, "٣_", true},
        {"[\\W\\d]", false, "é", false},
        {"[\\W\\d]", false, "-", true},
        {"[[:alpha:]]", false, "é", false},  // POSIX classes are ASCII
        {"[[:alpha:]]", false, "e", true},
        {"\\p{Greek}+", false, "αβγ", true},
        {"\\pL", false, "ж", true},
        {"a{2,3}", false, "aa", true},
        {"a{2}", false, "a", false},
        {"x*", false, "", true},
        {" ", false, "a b", true},
        {"\\.", false, "a.b", true},
        {"\\.", false, "ab", false},
        {"^[a--b]$", false, "a", true},  // set operations and nested classes
        {"^[a~~b]$", false, "b", true},
        {"^[a[b]]$", false, "b", true},
        {"^[^\\W_]$", false, "x", true},
        {"^[^\\W_]$", false, "_", false},
        {"^\\w$", false, "\u0cf3", true},  // new in Unicode 15: a word character for \w and \b alike
        {"^.\\b", false, "\u0cf3", true},
        {"\\B\u0cf3", false, "\u0c95\u0cf3", true},
        {"\\b\u0cf3", false, "\u0c95\u0cf3", false},
        {"\\p{Alphabetic}", false, "\u0cf3", true},
        {"^\\w+$", false, "\u0c95\u0cf3", true},
        {"\\bk\\b", true, "\u212a", true},  // case folding with the same tables (the Kelvin sign)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_has_match(c.pattern, c.ci, c.line), c.match) << c.pattern << " ~ " << c.line;
    }
}

TEST(Regex, Refusals) {
    const std::vector<const char*> refused = {
        "a\\nb", "a\nb", "\\x0A", "\\u{a}",  // a literal line feed
        "[a&&b]", "[a--a]", "[a~~a]", "[a[^\\x00-\\x{10FFFF}]&&b]",  // set operations leaving no character
        "\\<foo", "foo\\>", "\\b{start}x",   // word-start forms RE2 reads otherwise
        "\\1", "\\0", "\\012",               // back-references and octal
        "(?=a)", "(?!a)", "(?<=a)b", "(?<!a)b",  // look-around
        "(abc", "abc)", "[abc", "a{2", "{", "*a", "(?q)a", "\\Qa\\E", "\\pZz{",
        "[\\n]", "[\\x0a]", "a[\\n]b", "(?i)\\n",  // classes that only hold a line feed
        "\\p{Foo}", "\\p{sc=Foo}", "\\p{Cs}", "\\p{Script}",  // unknown properties and values
        "\\w{886}",  // the program would exceed its size limit
    };
    for (const char* p : refused) {
        EXPECT_FALSE(Regex::compile(p, false).ok()) << p;
    }
    const std::vector<std::pair<const char*, const char*>> texts = {
        {"a[\\n]b", "the literal '\\n' is not allowed in a regex"},
        {"[a&&b]", "empty character classes are not allowed"},
        {"\\w{886}", "Compiled regex exceeds size limit of 104857600 bytes."},
        {"\\p{Foo}", "Unicode property not found"},
    };
    for (const auto& [p, text] : texts) {
        auto re = Regex::compile(p, false);
        ASSERT_FALSE(re.ok()) << p;
        EXPECT_EQ(re.error(), text) << p;
    }
    // Nesting beyond the limit.
    std::string deep(251, '(');
    deep += "a" + std::string(251, ')');
    EXPECT_FALSE(Regex::compile(deep, false).ok());
    EXPECT_FALSE(Regex::compile("a" + std::string(300, '*'), false).ok());  // repetitions nest as well
    EXPECT_TRUE(Regex::compile("a" + std::string(200, '*'), false).ok());
    std::string ok(200, '(');
    ok += "a" + std::string(200, ')');
    EXPECT_TRUE(Regex::compile(ok, false).ok());
}

TEST(Regex, MatchesStayInsideLines) {
    const std::string text = "ab\ncd\n  \nend";
    struct Case {
        const char* pattern;
        std::vector<std::size_t> lines;  // starts of the lines found, in order
    };
    const std::vector<Case> cases = {
        {"b\\s*c", {}},
        {"[^x]+d", {3, 9}},
        {"\\W+c", {}},
        {"^\\s+$", {6}},
        {"^", {0, 3, 6, 9}},
        {"d$", {3, 9}},
        {"\\bcd\\b", {3}},
        {"(?s)b.c", {}},
        {"\\P{L}c", {}},
        {"nd\\z", {9}},
    };
    for (const auto& c : cases) {
        auto re = Regex::compile(c.pattern, false);
        ASSERT_TRUE(re.ok()) << c.pattern;
        std::vector<std::size_t> found;
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t at = re->find(text, from);
            if (at == std::string::npos) break;
            const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
            const std::size_t line = (at == 0 || start == std::string::npos) ? 0 : start + 1;
            found.push_back(at < line ? at : line);
            const std::size_t nl = text.find('\n', at);
            if (nl == std::string::npos) break;
            from = nl + 1;
        }
        EXPECT_EQ(found, c.lines) << c.pattern;
    }
}

TEST(Regex, RequiredLiteralAndPlainLiteral) {
    auto plain = translate("PM_RESUME", false);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->pure_literal);
    EXPECT_EQ(plain->literal, "PM_RESUME");
    auto word = translate("\\w+_init\\b", false);
    ASSERT_TRUE(word.ok());
    EXPECT_EQ(word->literal, "_init");
    EXPECT_TRUE(word->unicode_boundary);
    auto quant = translate("abcd?x", false);
    EXPECT_EQ(quant->literal, "abc");
    auto alt = translate("abc|xyz", false);
    EXPECT_EQ(alt->literal, "");
    auto folded = translate("abc", true);
    EXPECT_EQ(folded->literal, "");
    EXPECT_FALSE(folded->pure_literal);
}

// An alternation of literals is searched for all of its literals at once;
// the lines found are those that hold a match.
TEST(Regex, LiteralAlternations) {
    struct Case {
        const char* pattern;
        bool ci;
        std::vector<std::string> literals;
    };
    const std::vector<Case> plans = {
        {"foo|bar|baz", false, {"foo", "bar", "baz"}},
        {"\\b(?:alpha|beta_\\w+)\\b", false, {"alpha", "beta_"}},
        {"(?:ab|cd)+\\d", false, {"ab", "cd"}},
        {"Foo|BAR", true, {"foo", "bar"}},
        {"foo|\\w+", false, {}},  // a branch without a literal
        {"(?i)kelvin|bar", false, {"elvin", "bar"}},  // k also folds to the Kelvin sign: not an ASCII-case byte
    };
    for (const auto& c : plans) {
        auto plan = translate(c.pattern, c.ci);
        ASSERT_TRUE(plan.ok()) << c.pattern;
        EXPECT_EQ(plan->literals, c.literals) << c.pattern;
    }
    // Non-ASCII literals found past the first 64 bytes too.
    for (std::size_t pad : {0, 63, 64, 200}) {
        auto re = Regex::compile("(?:Ω|é)", false);
        ASSERT_TRUE(re.ok());
        EXPECT_NE(re->find("y\n" + std::string(pad, 'x') + "Ω\n", 0), std::string::npos) << pad;
    }
    std::vector<std::string> words;
    std::string alternation;
    for (int k = 0; k < 10'000; ++k) {
        words.push_back("name" + std::to_string(k * 7919 % 100'000) + "x");
        alternation += (k ? "|" : "") + words.back();
    }
    std::string text;
    std::vector<std::size_t> expected;  // line starts
    for (int line = 0; line < 5'000; ++line) {
        const std::string s = "call name" + std::to_string(line * 31) + "x(" + (line % 3 ? "é" : "") + ");";
        // The line's one name is a word or not.
        const bool hit = std::find(words.begin(), words.end(), "name" + std::to_string(line * 31) + "x") != words.end();
        if (hit) expected.push_back(text.size());
        text += s + "\n";
    }
    ASSERT_FALSE(expected.empty());
    for (const std::string& pattern : {alternation, "\\b(?:" + alternation + ")\\b"}) {
        auto re = Regex::compile(pattern, false);
        ASSERT_TRUE(re.ok());
        std::vector<std::size_t> found;
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t at = re->find(text, from);
            if (at == std::string::npos) break;
            const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
            found.push_back(at == 0 || start == std::string::npos ? 0 : start + 1);
            from = text.find('\n', at) + 1;
        }
        EXPECT_EQ(found, expected) << pattern.substr(0, 20);
    }
}

// Patterns that backtrack badly in a naive engine finish quickly.
TEST(Regex, NoExponentialTime) {
    const std::string line = std::string(5000, 'a') + "!";
    for (const char* p : {"(a+)+$x", "(a|aa)+\\bb", "(\\w+\\s?)+\\b!x"}) {
        auto re = Regex::compile(p, false);
        ASSERT_TRUE(re.ok()) << p;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(re->find(line, 0), std::string::npos) << p;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << p;
    }
}

// Lines that exhaust a backtracking engine still match, on ASCII lines and
// on lines with other characters (which take the other engine).
TEST(Regex, LongLinesAreNeverDropped) {
    std::string minified;
    for (int k = 0; minified.size() < 200'000; ++k) minified += "obj" + std::to_string(k) + ".";
    minified += "end";
    const std::string as = std::string(100'000, 'a');
    struct Case {
        const char* pattern;
        std::string line;
        bool match;
    };
    const std::vector<Case> cases = {
        {"\\b(?:\\w+\\.)+\\w+\\b", minified, true},
        {"\\b(?:\\w+\\.)+\\w+\\b", "é " + minified, true},
        {"\\b(?:(a+)+!|a+\\?)", as + "?", true},
        {"\\b(?:(a+)+!|a+\\?)", "é " + as + "?", true},
        {"\\b(?:(a+)+!|a+\\?)", "é" + as + "?", false},  // é is a word character: no boundary before the a's
        {"\\b(a+)+$", as + "é", false},
        {"\\b(a+)+$", "é " + as, true},
        {"(?:a|aa){1500}\\bz", as, false},  // beyond RE2's counts
    };
    for (const auto& c : cases) {
        auto re = Regex::compile(c.pattern, false);
        ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
        const std::string text = "first\n" + c.line + "\nlast";
        const std::size_t at = re->find(text, 0);
        EXPECT_EQ(at != std::string::npos, c.match) << c.pattern << " on " << c.line.substr(0, 20);
        if (c.match && at != std::string::npos) EXPECT_TRUE(at >= 6 && at <= 6 + c.line.size()) << c.pattern;
    }
}

TEST(Regex, CopiesMatchAlike) {
    auto re = Regex::compile("\\bfoo\\w*", true);
    ASSERT_TRUE(re.ok());
    const Regex copy(*re);
    EXPECT_NE(copy.find("x FOObar", 0), std::string::npos);
    EXPECT_EQ(copy.find("xfoo", 0), std::string::npos);
}

}  // namespace
}  // namespace kelto::regex
