// fs_search, fs_glob and fs_grep through the test host; fs_grep's hits are
// also checked against ripgrep on a generated tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/fs_fixture.h"

namespace kelto::fs_test {
namespace {

// A test host whose git configuration folders are empty fixtures.
class SearchTest : public HostTest {
protected:
    // Runs once before the suite's tests, so every test here talks to the same host_, which was
    // started with HOME and XDG_CONFIG_HOME inside home_ rather than in the user's own folders.
    static void SetUpTestSuite() {
        home_ = new testing::TempDir();
        testing::HostOptions o;
        o.env["HOME"] = home_->path();
        o.env["XDG_CONFIG_HOME"] = home_->path() + "/xdg";
        host_ = new testing::HostClient(o);
    }
    // The base teardown is called before home_ is deleted, so the folder that HOME names outlives
    // whatever the base releases.
    static void TearDownTestSuite() {
        HostTest::TearDownTestSuite();
        delete home_;
    }
    // Creates each parent folder of rel under tmp_ before writing the file. For "a/b/c.txt" the
    // loop calls mkdir on "a", then on "a/b", then writes; mkdir's result is not checked, so
    // folders that already exist are passed over.
    void put(const std::string& rel, const std::string& text = "x\n") {
        for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
            ::mkdir((tmp_ / rel.substr(0, at)).c_str(), 0755);
        }
        write_file(tmp_ / rel, text);
    }
    // Collects each hit's "rel" in reply order, so expectations built on it also check the host's
    // ranking.
    static std::vector<std::string> rels(const SortedJson& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h["rel"].get<std::string>());
        return out;
    }
    // Takes its argument by value and returns it sorted, for replies whose order a test does not
    // pin down.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    // Null until SetUpTestSuite runs; for the whole suite it owns the folder that HOME and
    // XDG_CONFIG_HOME point into.
    static inline testing::TempDir* home_ = nullptr;
};

TEST_F(SearchTest, SearchFindsPathsAndOrdersNameHitsFirst) {
    put("src/main.rs");
    put("docs/domain/notes.txt");
    put("zz/main");
    put("other.txt");
    make_link("src", tmp_ / "main-link");
    // The query is padded and capitalised, yet every hit contains "main" in lower case, so the
    // needle is trimmed and compared without case; other.txt and the folder src hold no "main" and
    // are left out.
    const SortedJson hits = ok("fs_search", {{"root", tmp_.path()}, {"query", "  Main "}});
    // Names holding the needle first, shorter paths first within each group.
    EXPECT_EQ(rels(hits), (std::vector<std::string>{"zz/main", "main-link", "src/main.rs", "docs/domain",
                                                    "docs/domain/notes.txt"}));
    // hits[2] is src/main.rs. It ties with docs/domain at 11 characters yet comes ahead of it, so
    // path length alone does not settle the order. The object carries the absolute path, rel, the
    // bare name and is_dir.
    const SortedJson first = hits[2];
    EXPECT_EQ(first.dump(), SortedJson({{"path", tmp_ / "src/main.rs"}, {"rel", "src/main.rs"}, {"name", "main.rs"},
                                        {"is_dir", false}}).dump());
    // Key order as written.
    const std::string line = host_->reply_line(host_->send("fs_search", {{"root", tmp_.path()}, {"query", "notes"}}));
    EXPECT_NE(line.find("{\"path\":\"" + tmp_ / "docs/domain/notes.txt" +
                        "\",\"rel\":\"docs/domain/notes.txt\",\"name\":\"notes.txt\",\"is_dir\":false}"),
              std::string::npos)
        << line;
    // docs/domain reports is_dir true, while main-link, a link to the folder src, reports false: a
    // link is described as itself, not as its target.
    for (const auto& h : hits) {
        if (h["rel"] == "docs/domain") EXPECT_TRUE(h["is_dir"].get<bool>());
        if (h["rel"] == "main-link") EXPECT_FALSE(h["is_dir"].get<bool>());
    }
}

// 1100 files are more than both the default and the largest cap checked below.
TEST_F(SearchTest, SearchLimitsAndChecks) {
    for (int i = 0; i < 1100; ++i) put("f" + std::to_string(i) + ".txt");
    // A blank query returns an empty list although the root does not exist, so the query is
    // checked before the root.
    EXPECT_EQ(ok("fs_search", {{"root", "/does/not/exist"}, {"query", "   "}}), SortedJson::array());
    EXPECT_EQ(err("fs_search", {{"root", "/does/not/exist"}, {"query", "x"}}), "not a directory: /does/not/exist");
    EXPECT_EQ(err("fs_search", {{"root", tmp_ / "f1.txt"}, {"query", "x"}}), "not a directory: " + tmp_ / "f1.txt");
    // A limit of 0 gives no hits at all, unlike the caps of fs_glob and fs_grep, where 0 still
    // returns one hit.
    EXPECT_EQ(ok("fs_search", {{"root", tmp_.path()}, {"query", "txt"}, {"limit", 0}}), SortedJson::array());
    // Without a limit the reply stops at 200 hits.
    EXPECT_EQ(ok("fs_search", {{"root", tmp_.path()}, {"query", "txt"}}).size(), 200u);
    // A limit above the ceiling is lowered to 1000 rather than refused.
    EXPECT_EQ(ok("fs_search", {{"root", tmp_.path()}, {"query", "txt"}, {"limit", 5000}}).size(), 1000u);
    // A null limit counts as no limit.
    EXPECT_EQ(ok("fs_search", {{"root", tmp_.path()}, {"query", "txt"}, {"limit", nullptr}}).size(), 200u);
}

// Every file except kept.txt is hidden, named by .gitignore or .ignore, or sits in an ignored
// folder, and link.txt is a link to kept.txt; all three commands must skip the same entries.
TEST_F(SearchTest, WalkRulesApplyToEverySearch) {
    put(".git/config");
    put(".gitignore", "ignored.txt\nbuild/\n");
    put(".ignore", "dropped.txt\n");
    put(".hidden/seen.txt");
    put("ignored.txt");
    put("dropped.txt");
    put("build/out.txt");
    put("kept.txt", "needle\n");
    make_link("kept.txt", tmp_ / "link.txt");
    // Adds root to the arguments of each call, so the calls below differ only in their query or
    // pattern.
    const auto args = [&](SortedJson a) {
        a["root"] = tmp_.path();
        return a;
    };
    // fs_search lists link.txt beside kept.txt, while fs_glob and fs_grep leave the link out;
    // .hidden/seen.txt, build/out.txt and the ignored names appear in none of them.
    EXPECT_EQ(rels(ok("fs_search", args({{"query", ".txt"}}))), (std::vector<std::string>{"kept.txt", "link.txt"}));
    EXPECT_EQ(rels(ok("fs_glob", args({{"pattern", "*.txt"}}))["hits"]), std::vector<std::string>{"kept.txt"});
    // The pattern matches every file written with the default "x\n" text, so a single hit shows
    // that none of the skipped files was searched.
    EXPECT_EQ(rels(ok("fs_grep", args({{"pattern", "needle|x"}}))["hits"]), std::vector<std::string>{"kept.txt"});
    // One scanned file also shows that .ignore, whose text contains an x, was not read.
    EXPECT_EQ(ok("fs_grep", args({{"pattern", "needle|x"}}))["files_scanned"], 1);
}

// A project repository under a home-folder repository that ignores
// everything (a dotfiles layout): the project's files are found.
TEST_F(SearchTest, RepositoryInsideAnIgnoreEverythingRepository) {
    put(".git/config");
    put(".gitignore", "*\n");
    put("project/.git/config");
    put("project/.gitignore", "*.log\n");
    put("project/src/main.rs", "needle\n");
    put("project/run.log", "needle\n");
    // Hits are relative to this root, and the project's own .git and .gitignore decide what is
    // ignored, not the outer "*".
    const std::string root = tmp_ / "project";
    EXPECT_EQ(rels(ok("fs_search", {{"root", root}, {"query", "main"}})), std::vector<std::string>{"src/main.rs"});
    // "**" lists only src/main.rs: run.log falls to the project's "*.log" rule, and the dot-files
    // are not listed.
    EXPECT_EQ(rels(ok("fs_glob", {{"pattern", "**"}, {"root", root}})["hits"]), std::vector<std::string>{"src/main.rs"});
    // run.log also contains needle, so its absence here comes from the ignore rule, not from its
    // content.
    EXPECT_EQ(rels(ok("fs_grep", {{"pattern", "needle"}, {"root", root}})["hits"]), std::vector<std::string>{"src/main.rs"});
}

TEST_F(SearchTest, GlobMatchesWholeRelativePaths) {
    put("main.rs");
    put("src/main.rs");
    put("src/lib.rs.bak");
    put("docs/a.md");
    make_link("main.rs", tmp_ / "link.rs");
    // Sorts the hits, since this test checks which paths match, not their order.
    const auto glob = [&](const std::string& p) {
        return sorted(rels(ok("fs_glob", {{"pattern", p}, {"root", tmp_.path()}})["hits"]));
    };
    // src/main.rs matches "*.rs" while "main.rs" below matches only the root file, so * also spans
    // folder separators. lib.rs.bak fails because the whole path must end in .rs, and link.rs is a
    // link and is never listed.
    EXPECT_EQ(glob("*.rs"), (std::vector<std::string>{"main.rs", "src/main.rs"}));
    EXPECT_EQ(glob("src/*"), (std::vector<std::string>{"src/lib.rs.bak", "src/main.rs"}));
    EXPECT_EQ(glob("{docs,src}/*.{md,rs}"), (std::vector<std::string>{"docs/a.md", "src/main.rs"}));
    EXPECT_EQ(glob("main.rs"), std::vector<std::string>{"main.rs"});
    const SortedJson one = ok("fs_glob", {{"pattern", "docs/a.md"}, {"root", tmp_.path()}});
    // A glob hit carries only path and rel, and the reply wraps the hits with a truncated flag.
    EXPECT_EQ(one.dump(), SortedJson({{"hits", {{{"path", tmp_ / "docs/a.md"}, {"rel", "docs/a.md"}}}}, {"truncated", false}}).dump());
}

TEST_F(SearchTest, GlobChecksAndCap) {
    // An empty pattern is refused before the root is looked at.
    EXPECT_EQ(err("fs_glob", {{"pattern", ""}, {"root", "/nope"}}), "empty pattern");
    // "[a" is an invalid glob, yet the missing root is reported: the root is checked before the
    // pattern is compiled.
    EXPECT_EQ(err("fs_glob", {{"pattern", "[a"}, {"root", "/nope"}}), "not a directory: /nope");
    EXPECT_EQ(err("fs_glob", {{"pattern", "[a"}, {"root", tmp_.path()}}), "bad glob: unclosed character class; missing ']'");
    // For the unclosed brace only the "bad glob: " prefix of the message is checked.
    EXPECT_EQ(err("fs_glob", {{"pattern", "a{b"}, {"root", tmp_.path()}}).rfind("bad glob: ", 0), 0u);
    // A folder of only three files: the cap reached at the last entry is not
    // a cut; one entry more of any kind is.
    put("d/a.x");
    put("d/b.x");
    put("d/c.x");
    // A null max leaves maxResults out, so the host's default applies.
    const auto glob = [&](SortedJson max) {
        SortedJson a = {{"pattern", "*.x"}, {"root", tmp_ / "d"}};
        if (!max.is_null()) a["maxResults"] = max;
        return ok("fs_glob", a);
    };
    // With a cap of 3 and exactly three entries, the cap fills at the last entry, which does not
    // count as a cut.
    EXPECT_EQ(glob(3)["hits"].size(), 3u);
    EXPECT_FALSE(glob(3)["truncated"].get<bool>());
    // A cap of 0 still returns one hit, marked truncated.
    EXPECT_EQ(glob(0)["hits"].size(), 1u);
    EXPECT_TRUE(glob(0)["truncated"].get<bool>());
    EXPECT_TRUE(glob(2)["truncated"].get<bool>());
    // zz matches no "*.x" but is one more entry in the listing, so where the walk meets it decides
    // the flag.
    make_dir(tmp_ / "d/zz");
    const SortedJson with_folder = glob(3);
    // The folder may come before or after the files in the listing.
    EXPECT_EQ(with_folder["hits"].size(), 3u);
    // If the listing gives zz last, it is still pending when the third file fills the cap and
    // truncated is true; if zz comes earlier, the third file is the last entry and truncated is
    // false.
    EXPECT_EQ(with_folder["truncated"].get<bool>(), listing_order(tmp_ / "d").back() == "zz");
}

TEST_F(SearchTest, GrepLines) {
    // The second line ends in \r\n, and its hit below keeps the \r in its text; lines count from
    // 1.
    put("a.txt", "one\nTwo two\r\nthree two\n");
    put("b.md", "two in md\n");
    // bad.txt yields no hit at all in the expected set, not even "later two" on its valid second
    // line.
    put("bad.txt", "two \xFF\xFE\nlater two\n");  // invalid UTF-8 in the first matching line
    // 25 bytes: "two before\n" (11), "two" (3), a NUL (1) and "after two\n" (10); the second line
    // is reported as just "two".
    put("nul.txt", std::string("two before\ntwo\0after two\n", 25));
    put("utf16.txt", std::string("\xFF\xFE" "t\0w\0o\0 \0\xE9\0\n\0", 14));
    // space.txt holds no "two": a file that is scanned but has no hit.
    put("space.txt", "a b\n");
    const auto grep = [&](SortedJson a) {
        a["root"] = tmp_.path();
        return ok("fs_grep", a);
    };
    // A set of (rel, line, text) makes the check independent of the order the hits arrive in.
    std::set<std::tuple<std::string, std::uint64_t, std::string>> got;
    const SortedJson r = grep({{"pattern", "two"}});
    for (const auto& h : r["hits"]) got.emplace(h["rel"], h["line"], h["text"]);
    const std::set<std::tuple<std::string, std::uint64_t, std::string>> want = {
        {"a.txt", 2, "Two two\r"}, {"a.txt", 3, "three two"}, {"b.md", 1, "two in md"},
        {"nul.txt", 1, "two before"}, {"nul.txt", 2, "two"}, {"utf16.txt", 1, "two é"},
    };
    EXPECT_EQ(got, want);
    // All six files count as scanned, including bad.txt and space.txt, which add no hits.
    EXPECT_EQ(r["files_scanned"], 6);
    EXPECT_FALSE(r["truncated"].get<bool>());
    // With caseInsensitive, "TWO" finds b.md's line and the "*.md" glob keeps every other file
    // out; without the flag nothing matches.
    EXPECT_EQ(grep({{"pattern", "TWO"}, {"caseInsensitive", true}, {"glob", {"*.md"}}})["hits"].size(), 1u);
    EXPECT_EQ(grep({{"pattern", "TWO"}, {"glob", {"*.md"}}})["hits"].size(), 0u);
    // An empty glob list filters nothing, giving the six hits of the plain search.
    EXPECT_EQ(grep({{"pattern", "two"}, {"glob", SortedJson::array()}})["hits"].size(), 6u);
    // files_scanned counts only files that pass the glob, so a glob differing only in case leaves
    // it at 0.
    EXPECT_EQ(grep({{"pattern", "two"}, {"glob", {"*.MD"}}})["files_scanned"], 0);  // globs stay case-sensitive
    EXPECT_EQ(grep({{"pattern", " "}})["hits"].size(), 6u);
    // Only a.txt passes "a.*", and both of its matching lines hold "two" as a whole word.
    EXPECT_EQ(grep({{"pattern", "\\btwo\\b"}, {"glob", {"a.*"}}})["hits"].size(), 2u);
    // Key order as written.
    const std::string line = host_->reply_line(
        host_->send("fs_grep", {{"pattern", "in md"}, {"root", tmp_.path()}}));
    EXPECT_NE(line.find("{\"hits\":[{\"path\":\"" + tmp_ / "b.md" +
                        "\",\"rel\":\"b.md\",\"line\":1,\"text\":\"two in md\"}],\"truncated\":false,\"files_scanned\":6}"),
              std::string::npos)
        << line;
}

// Each call breaks more than one rule, so the message shows which check runs first.
TEST_F(SearchTest, GrepChecksInOrder) {
    put("a.txt");
    const auto e = [&](SortedJson a) { return err("fs_grep", a); };
    // The empty pattern is reported before the missing root.
    EXPECT_EQ(e({{"pattern", ""}, {"root", "/nope"}}), "empty pattern");
    // The missing root is reported before the invalid regex "(".
    EXPECT_EQ(e({{"pattern", "("}, {"root", "/nope"}}), "not a directory: /nope");
    // With a real root the bad regex is reported although the glob "[a" is also bad, so the regex
    // is checked before the globs.
    EXPECT_EQ(e({{"pattern", "("}, {"root", tmp_.path()}, {"glob", {"[a"}}}).rfind("bad regex: ", 0), 0u);
    // A pattern that can match a line feed is refused, whether written as \n, inside a class or as
    // a hex escape.
    EXPECT_EQ(e({{"pattern", "a\\nb"}, {"root", tmp_.path()}}), "bad regex: the literal '\\n' is not allowed in a regex");
    for (const char* needs_line_feed : {"a[\\n]b", "[\\x0a]"}) {
        EXPECT_EQ(e({{"pattern", needs_line_feed}, {"root", tmp_.path()}}),
                  "bad regex: the literal '\\n' is not allowed in a regex");
    }
    // Globs are checked in list order: the first bad one, "[a", is named, and the "{" after it is
    // not reached.
    EXPECT_EQ(e({{"pattern", "x"}, {"root", tmp_.path()}, {"glob", {"*.md", "[a", "{"}}}),
              "bad glob [a: unclosed character class; missing ']'");
}

TEST_F(SearchTest, GrepSizeLimitAndUnreadableFiles) {
    // 5242880 - 4 bytes of 'a' plus "hit\n" make exact.txt exactly 5242880 bytes and over.txt
    // 5242881; only exact.txt is scanned, so the limit includes its bound.
    put("exact.txt", std::string(5242880 - 4, 'a') + "hit\n");
    put("over.txt", std::string(5242881 - 4, 'a') + "hit\n");
    // six.txt is also over the limit and is neither scanned nor reported.
    put("six.txt", std::string(6 * 1024 * 1024, 'a') + "hit\n");
    const SortedJson r = ok("fs_grep", {{"pattern", "hit"}, {"root", tmp_.path()}});
    EXPECT_EQ(rels(r["hits"]), std::vector<std::string>{"exact.txt"});
    // Files over the limit do not count in files_scanned.
    EXPECT_EQ(r["files_scanned"], 1);
    // Root can read a file whatever its mode, so the unreadable-file check runs only for other
    // users.
    if (::geteuid() != 0) {
        put("locked.txt", "hit\n");
        ::chmod((tmp_ / "locked.txt").c_str(), 0);
        const SortedJson l = ok("fs_grep", {{"pattern", "hit"}, {"root", tmp_.path()}});
        // The unreadable file counts as scanned but adds no hit, and the call still succeeds with
        // exact.txt's hit.
        EXPECT_EQ(l["files_scanned"], 2);
        EXPECT_EQ(l["hits"].size(), 1u);
    }
}

TEST_F(SearchTest, GrepCapIsExactUnderManyThreads) {
    // 24 folders of 10 files with 50 matching lines each: 12000 matches, far more than any cap
    // below.
    for (int d = 0; d < 24; ++d) {
        for (int f = 0; f < 10; ++f) {
            std::string text;
            for (int l = 0; l < 50; ++l) text += "match " + std::to_string(l) + "\n";
            put("d" + std::to_string(d) + "/f" + std::to_string(f), text);
        }
    }
    const auto grep = [&](SortedJson max) {
        SortedJson a = {{"pattern", "match"}, {"root", tmp_.path()}};
        if (!max.is_null()) a["maxResults"] = max;
        return ok("fs_grep", a);
    };
    // Every round must return exactly the cap of 2000 hits, never more, and be marked truncated.
    for (int round = 0; round < 5; ++round) {
        const SortedJson r = grep(2000);
        EXPECT_EQ(r["hits"].size(), 2000u);
        EXPECT_TRUE(r["truncated"].get<bool>());
    }
    // The default cap is 200, a cap of 0 gives one hit, and 99999 is lowered to 2000.
    EXPECT_EQ(grep(nullptr)["hits"].size(), 200u);
    EXPECT_EQ(grep(0)["hits"].size(), 1u);
    EXPECT_EQ(grep(99999)["hits"].size(), 2000u);
    // Exactly as many matching lines as the cap: nothing refused.
    testing::TempDir small;
    write_file(small / "f", "match\nmatch\nmatch\n");
    const SortedJson exact = ok("fs_grep", {{"pattern", "match"}, {"root", small.path()}, {"maxResults", 3}});
    EXPECT_EQ(exact["hits"].size(), 3u);
    EXPECT_FALSE(exact["truncated"].get<bool>());
}

// fs_grep against ripgrep on a generated tree of valid UTF-8 without NUL.
TEST_F(SearchTest, GrepAgreesWithRipgrep) {
    // Without rg on the PATH the comparison is skipped rather than failed.
    if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
    // Words mix scripts, case pairs such as "été" and "ÉTÉ", letters and digits outside ASCII,
    // punctuation, a tab and a bare space, so word boundaries, classes and case folding are all
    // exercised.
    const std::vector<std::string> words = {"alpha", "Beta", "gamma_init", "δέλτα", "йод", "été", "ÉTÉ", "x1",
                                            "foo_bar", "FOO", "42", "٣٤", "tab\there", "end.", "(paren)", "naïve",
                                            "straße", "über_init", "a-b", " "};
    // A fixed seed builds the same tree on every run, so a mismatch can be reproduced.
    std::mt19937 rng(104);
    for (int d = 0; d < 8; ++d) {
        for (int f = 0; f < 12; ++f) {
            std::string text;
            const int lines = static_cast<int>(rng() % 40);
            for (int l = 0; l < lines; ++l) {
                const int n = static_cast<int>(rng() % 8);
                for (int k = 0; k < n; ++k) {
                    text += words[rng() % words.size()];
                    // Three words in four are followed by a space, so words also run together; one
                    // line in five ends in \r\n.
                    text += rng() % 4 ? " " : "";
                }
                text += rng() % 5 ? "\n" : "\r\n";
            }
            // f0, f3, f6 and f9 in each folder become .md files, the rest .txt.
            put("d" + std::to_string(d) + "/f" + std::to_string(f) + (f % 3 ? ".txt" : ".md"), text);
        }
    }
    // Both tools must skip the .md files; the .git folder makes rg treat the tree as a repository,
    // which it needs before it honours .gitignore.
    put(".gitignore", "*.md\n");
    ::mkdir((tmp_ / ".git").c_str(), 0755);
    // ci sets caseInsensitive for fs_grep and -i for rg.
    struct Case {
        const char* pattern;
        bool ci;
    };
    const std::vector<Case> cases = {
        {"alpha", false}, {"(?i)beta", false}, {"beta", true}, {"\\w+_init\\b", false}, {"\\bйод\\b", false},
        {"\\bété\\b", false}, {"été", true}, {"^\\d+", false}, {"\\d{2}", false}, {"[[:upper:]]{3}", false},
        {"\\s$", false}, {"^$", false}, {"\\p{Greek}+", false}, {"foo|bar", false}, {"FOO", true},
        {"\\(paren\\)", false}, {"a-b\\s+\\S", false}, {"\\W\\w\\W", false}, {"straße", true}, {"\\Bit\\b", false},
        {"[^a-z ]{4}", false}, {"(?x) gamma _ init", false}, {"\\u{e9}t", false}, {"end\\.$", false},
        {"\\p{Letter}{5}", false}, {"\\p{sc=Greek}\\b", false}, {"[^\\W\\d_]+_init", false}, {"[\\w--\\p{Latin}]{3}", false},
        {"\\b[\\p{Lu}&&\\p{Greek}]", false}, {"\\p{Uppercase_Letter}\\B", true}, {"\\b\\d{1001}|\\bй", false},
        {"[\\na]\\s[^\\n]", false},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        // maxResults 2000 and the assertion below make sure the compared set is complete.
        SortedJson args = {{"pattern", c.pattern}, {"root", tmp_.path()}, {"maxResults", 2000}};
        if (c.ci) args["caseInsensitive"] = true;
        const SortedJson r = ok("fs_grep", args);
        ASSERT_FALSE(r["truncated"].get<bool>()) << c.pattern;
        std::set<std::string> ours;
        // Each hit becomes "rel:line:text", the shape of rg's -n --no-heading output once its "./"
        // prefix is removed.
        for (const auto& h : r["hits"]) {
            ours.insert(h["rel"].get<std::string>() + ":" + std::to_string(h["line"].get<std::uint64_t>()) + ":" +
                        h["text"].get<std::string>());
        }
        std::string quoted;
        // Each single quote becomes '\'' so the pattern survives inside the single-quoted shell
        // argument.
        for (const char ch : std::string(c.pattern)) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        // Searching "." from inside the tree makes rg print "./rel" paths; --no-config and the
        // suite's HOME keep user settings out, and 2>&1 turns any rg error into an unmatched line.
        const std::string cmd = "cd '" + tmp_.path() + "' && HOME='" + home_->path() + "' rg -n --no-heading --no-config " +
                                (c.ci ? "-i " : "") + "-e '" + quoted + "' . 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string all;
        char buf[65536];
        // Reads until fread returns 0 at the end of the output.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
        ::pclose(p);
        std::set<std::string> theirs;
        // Splits on \n; a trailing newline ends the loop without an empty entry, and a last line
        // without one is still taken.
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(at, end - at);
            at = end + 1;
            if (line.starts_with("./")) line = line.substr(2);
            theirs.insert(line);
        }
        EXPECT_EQ(ours, theirs) << c.pattern << (c.ci ? " (case-insensitive)" : "");
        total += ours.size();
    }
    // The total guards against patterns that match nothing, where both sides would agree on an
    // empty set.
    EXPECT_GT(total, 1000u);  // the table finds plenty
}

}  // namespace
}  // namespace kelto::fs_test
