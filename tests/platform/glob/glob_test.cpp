// The two glob dialects: command globs and ignore-file lines, the latter
// also checked against git itself.
#include "platform/glob/glob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/glob/ignore.h"
#include "support/host_client.h"

namespace kelto::glob {
namespace {

// Compiles one pattern and wraps it in a GlobSet, which is how command globs are used. A failure
// to compile or build is recorded as a test failure and makes the result false.
bool glob_matches(const std::string& pattern, const std::string& path) {
    auto g = Glob::compile(pattern);
    EXPECT_TRUE(g.ok()) << pattern << ": " << (g.ok() ? "" : g.error());
    if (!g) return false;
    auto set = GlobSet::build({*g});
    EXPECT_TRUE(set.ok());
    return set && set->matches(path);
}

TEST(CommandGlob, Matches) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    };
    // In this dialect "*" and "?" cross "/", and the pattern must match the whole path. Braces
    // alternate and nest, "!" and "^" both negate a class, a "]" placed first in a class is
    // literal, ranges work on non-ASCII characters, and a backslash escapes the next character.
    const std::vector<Case> cases = {
        {"*.rs", "main.rs", true},
        {"*.rs", "src/main.rs", true},  // the star crosses "/"
        {"*.rs", "src/main.rsx", false},
        {"src/*", "src/a/b.c", true},
        {"?", "/", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"**/*.md", "a.md", true},
        {"**/*.md", "x/y/a.md", true},
        {"docs/**", "docs/a/b", true},
        {"docs/**", "docsx/a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"*.{rs,md}", "x/y.md", true},
        {"*.{rs,md}", "x/y.txt", false},
        {"{a,b{c,d}}", "bd", true},
        {"{a,b{c,d}}", "b", false},
        {"[abc].txt", "b.txt", true},
        {"[!abc].txt", "b.txt", false},
        {"[^abc].txt", "d.txt", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},
        {"[é-ë]", "ê", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a\\{b", "a{b", true},
        {"a,b", "a,b", true},
        {"Main.rs", "main.rs", false},  // case-sensitive
        {"main.rs", "main.rs", true},
        {"main.rs", "src/main.rs", false},  // the whole path
        {"src*", "src/x", true},
        {"a.b", "axb", false},  // "." is literal
        {"a+b(c)", "a+b(c)", true},
        {"*", "a\nb", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_matches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    }
}

TEST(CommandGlob, RefusesMalformed) {
    // The malformed patterns are an unclosed class, an unclosed brace, a brace never opened, a
    // trailing backslash, a reversed range, and a negation with nothing after it.
    for (const char* bad : {"[abc", "a{b", "a}b", "x\\", "[z-a]", "[!"}) {
        auto g = Glob::compile(bad);
        EXPECT_FALSE(g.ok()) << bad;
    }
    EXPECT_EQ(Glob::compile("[abc").error(), "unclosed character class; missing ']'");
}

TEST(CommandGlob, SetMatchesAnyAndCopiesAreIndependent) {
    std::vector<Glob> globs;
    for (const char* p : {"*.md", "src/**/*.rs", "Makefile"}) globs.push_back(*Glob::compile(p));
    auto set = GlobSet::build(globs);
    ASSERT_TRUE(set.ok());
    // The copy must give the same answers as the set it came from, for each of the four paths.
    const GlobSet copy = *set;
    // The cast gives both pointers the same type, so the braced list can deduce a single element
    // type.
    for (const GlobSet* s : {static_cast<const GlobSet*>(&*set), &copy}) {
        EXPECT_TRUE(s->matches("a/b.md"));
        EXPECT_TRUE(s->matches("src/x/y.rs"));
        EXPECT_TRUE(s->matches("Makefile"));
        EXPECT_FALSE(s->matches("lib/x.rs"));
    }
}

// Ignore lines: our own table of git's rules.
TEST(IgnoreLines, Table) {
    struct Case {
        const char* file;  // the ignore file's text
        const char* path;
        bool is_dir;
        IgnoreMatch want;
    };
    using M = IgnoreMatch;
    // In ignore lines, "#" starts a comment unless escaped, and trailing spaces are dropped unless
    // escaped. A CR line end and a leading byte-order mark are stripped. "!" re-includes a path,
    // and a later line overrides an earlier one. A trailing "/" limits the line to folders, and a
    // leading or inner "/" anchors it to the root. "*" and "?" stop at "/", "**" is special only
    // as a whole segment, braces are literal, and an unclosed class matches nothing.
    const std::vector<Case> cases = {
        {"*.o\n", "a/b/c.o", false, M::ignore},
        {"*.o\n", "c.oo", false, M::none},
        {"# comment\n", "# comment", false, M::none},
        {"\\#x\n", "#x", false, M::ignore},
        {"foo  \n", "foo", false, M::ignore},       // trailing spaces dropped
        {"foo\\ \n", "foo ", false, M::ignore},     // unless escaped
        {"foo\r\n", "foo", false, M::ignore},       // CR line end
        {"\xEF\xBB\xBF" "foo\n", "foo", false, M::ignore},  // byte-order mark
        {"*.log\n!keep.log\n", "keep.log", false, M::include},
        {"!keep.log\n*.log\n", "keep.log", false, M::ignore},  // last line wins
        {"\\!x\n", "!x", false, M::ignore},
        {"build/\n", "build", false, M::none},  // folders only
        {"build/\n", "build", true, M::ignore},
        {"build/\n", "a/build", true, M::ignore},
        {"/build\n", "a/build", true, M::none},  // anchored
        {"/build\n", "build", false, M::ignore},
        {"a/b\n", "x/a/b", false, M::none},  // an inner slash anchors
        {"a/b\n", "a/b", false, M::ignore},
        {"a/*\n", "a/b/c", false, M::none},  // "*" stops at "/"
        {"a/*/c\n", "a/b/c", false, M::ignore},
        {"a?c\n", "a/c", false, M::none},
        {"**/foo\n", "foo", false, M::ignore},
        {"**/foo\n", "x/y/foo", false, M::ignore},
        {"a/**\n", "a/x/y", false, M::ignore},
        {"a/**\n", "a", true, M::none},
        {"a/**/b\n", "a/b", false, M::ignore},
        {"a/**/b\n", "a/x/y/b", false, M::ignore},
        {"a**b\n", "axxb", false, M::ignore},  // a plain star pair
        {"a**b\n", "a/b", false, M::none},
        {"[a-c]x\n", "bx", false, M::ignore},
        {"[!a-c]x\n", "bx", false, M::none},
        {"[^a-c]x\n", "dx", false, M::ignore},
        {"[[:digit:]]z\n", "7z", false, M::ignore},
        {"[[:upper:]]z\n", "az", false, M::none},
        {"[]]\n", "]", false, M::ignore},
        {"{a,b}\n", "a", false, M::none},  // braces are literal
        {"{a,b}\n", "{a,b}", false, M::ignore},
        {"Foo\n", "foo", false, M::none},  // case-sensitive
        {"*.tar.gz\n", "x.tar.gz", false, M::ignore},
        {"doc*\n", "docs", true, M::ignore},
        {"[abc\n", "[abc", false, M::none},  // an unclosed class matches nothing
        // Names a pattern's literal ends or inner run rule out before matching.
        {"*.asn1.[ch]\n", "x.asn1.c", false, M::ignore},
        {"*.asn1.[ch]\n", "x.asn2.c", false, M::none},
        {"*.c.[012]*.*\n", "a.c.0r.x", false, M::ignore},
        {"*.c.[012]*.*\n", "a.c.3.x", false, M::none},
        {"*.o.*\n", "a.o.cmd", false, M::ignore},
        {"*.o.*\n", "a.oxcmd", false, M::none},
        {"\\#*#\n", "#x#", false, M::ignore},
        {"\\#*#\n", "#x", false, M::none},
        {"a*a\n", "a", false, M::none},
        {"a*a\n", "aa", false, M::ignore},
        {"ab\\*cd*\n", "ab*cdx", false, M::ignore},
        {"ab\\*cd*\n", "abxcdx", false, M::none},
        {"*[.]txt\n", "x.txt", false, M::ignore},
        {"*[.]txt\n", "x_txt", false, M::none},
        {"x/**/y*\n", "x/y1", false, M::ignore},
        {"x*/**/y\n", "xa/y", false, M::ignore},
        {"**/foo*bar\n", "foobar", false, M::ignore},
    };
    // Each case parses its own text afresh and matches a path given relative to the ignore file's
    // folder, together with whether that path is a folder.
    for (const auto& c : cases) {
        const IgnoreFile f = IgnoreFile::parse(c.file);
        EXPECT_EQ(f.match(c.path, c.is_dir), c.want) << "pattern " << c.file << " path " << c.path;
    }
}

// Many lines stay fast: bucketed lookups, the last matching line winning.
TEST(IgnoreLines, ThousandsOfLines) {
    // This builds 20,000 lines, four per index: a bare name, an extension, an anchored path and a
    // wildcard. The final "!name42" line comes after the line that ignores name42.
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "name" + std::to_string(i) + "\n*.ext" + std::to_string(i) + "\n/anch/" + std::to_string(i) +
                "\nwild" + std::to_string(i) + "*x\n";
    }
    text += "!name42\n";
    const IgnoreFile f = IgnoreFile::parse(text);
    // A bare name with no slash matches at any depth, here from the last block of lines.
    EXPECT_EQ(f.match("d/name4999", false), IgnoreMatch::ignore);
    // The "!name42" line is the last match, so it wins over the earlier "name42" line.
    EXPECT_EQ(f.match("d/name42", false), IgnoreMatch::include);
    EXPECT_EQ(f.match("d/a.ext77", false), IgnoreMatch::ignore);
    EXPECT_EQ(f.match("anch/12", false), IgnoreMatch::ignore);
    // The anchored line "/anch/12" matches only at the root, not below "d".
    EXPECT_EQ(f.match("d/anch/12", false), IgnoreMatch::none);
    // "wild3*x" covers "wild3yyx", and no other line matches it.
    EXPECT_EQ(f.match("d/wild3yyx", false), IgnoreMatch::ignore);
    EXPECT_EQ(f.match("d/other", false), IgnoreMatch::none);
}

// As a walk meets it: an ignored folder hides everything in it.
bool ignored_as_walked(const IgnoreFile& f, const std::string& path, bool is_dir) {
    // Every leading folder is asked about as a folder before the path itself, so "a/b/c" asks
    // about "a", then "a/b", then the whole path. Only an ignore result for a folder hides what is
    // in it.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (f.match(path.substr(0, slash), true) == IgnoreMatch::ignore) return true;
    }
    return f.match(path, is_dir) == IgnoreMatch::ignore;
}

// git's own reading of the same lines: each pattern alone in an ignore
// file, asked through `git check-ignore --no-index`.
TEST(IgnoreLines, AgreeWithGit) {
    struct Case {
        const char* pattern;
        const char* path;  // a file, or a folder when it ends in "/"
    };
    // A path ending in "/" stands for a folder.
    const std::vector<Case> cases = {
        {"foo", "foo"}, {"foo", "x/foo"}, {"/foo", "x/foo"}, {"foo/", "foo/"}, {"foo/", "foo"},
        {"*.c", "a/b.c"}, {"a/*.c", "a/b/c.c"}, {"a/**/c.c", "a/c.c"}, {"a/**/c.c", "a/b/d/c.c"},
        {"**/b", "a/b"}, {"**/a/b", "x/a/b"}, {"a/**", "a/b/c"}, {"a**", "ab/c"}, {"*a*b", "xaxb"},
        {"[a-z]x", "qx"}, {"[!a-z]x", "qx"}, {"[^0-9]x", "9x"}, {"[[:alpha:]]y", "ay"}, {"[[:space:]]y", " y"},
        {"[[:punct:]]y", "!y"}, {"[]a]y", "]y"}, {"[a-]y", "-y"}, {"\\[x", "[x"}, {"\\*x", "*x"},
        {"?x", "ax"}, {"a?b", "a/b"}, {"{a,b}", "a"}, {"trail  ", "trail"}, {"esc\\ ", "esc "},
        {"*/x", "a/x"}, {"*/x", "a/b/x"}, {"a/**/", "a/b/"}, {"**", "a/b"}, {"a/b/", "a/b/"},
        {"x**y", "xaay"}, {"*.tar.gz", "a.tar.gz"}, {"[[:digit:][:upper:]]q", "Aq"},
    };
    testing::TempDir tmp;
    // git init gives check-ignore a repository to run in. With --no-index, only the patterns
    // decide the answer, not what the index tracks.
    ASSERT_EQ(std::system(("git init -q '" + tmp.path() + "'").c_str()), 0);
    int checked = 0;
    for (const auto& c : cases) {
        {
            // The inner scope closes the stream, so the pattern is on disk before git reads it.
            std::ofstream out(tmp / "ignore");
            out << c.pattern << "\n";
        }
        std::string path = c.path;
        const bool is_dir = path.ends_with('/');
        // The slash is dropped for our matcher, which takes the folder flag separately, while git
        // still gets c.path with the slash kept.
        if (is_dir) path.pop_back();
        // Folders are asked for with a trailing slash, as git spells them.
        const std::string cmd = "cd '" + tmp.path() + "' && git -c core.excludesFile=ignore check-ignore --no-index -q -- '" +
                                std::string(c.path) + "' >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        // check-ignore exits 0 for an ignored path and 1 for one that is not ignored. A higher
        // code means an error, and -1 means the shell could not be run.
        ASSERT_TRUE(rc != -1 && WEXITSTATUS(rc) <= 1) << cmd;
        const bool git_ignores = WEXITSTATUS(rc) == 0;
        const IgnoreFile f = IgnoreFile::parse(std::string(c.pattern) + "\n");
        // Comparing the walk-style reading means a folder's match counts for its contents. For
        // example, "a**" matches the folder "ab", and so it also hides "ab/c".
        EXPECT_EQ(ignored_as_walked(f, path, is_dir), git_ignores) << c.pattern << " ~ " << c.path;
        ++checked;
    }
    // This confirms the loop reached every case without an assertion stopping it part way.
    EXPECT_EQ(checked, static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace kelto::glob
