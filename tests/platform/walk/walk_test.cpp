// The workspace walker: hidden entries, ignore files and where each kind
// applies, links, deep and wide trees, and the parallel walk; the file set
// is also checked against `git ls-files -o --exclude-standard`.
#include "platform/walk/walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/walk/processors.h"
#include "support/fs_fixture.h"
#include "support/host_client.h"

namespace kelto::walk {
namespace {

// Creates every missing folder along the path; a folder that already exists leaves ec clear.
void mkdirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// Makes the parent folder first, taken as everything before the last '/', so a test can name a
// deep file in one call. Binary mode writes "\r\n" and other bytes exactly as given, and the
// default text leaves an empty file.
void put(const std::string& path, const std::string& text = "") {
    mkdirs(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Points home and the XDG config folder into the test's temporary home, so the user's real git
// configuration and global ignore file never reach the walker. Tests add files there to bring
// those sources in.
Settings isolated(const std::string& home) {
    Settings s;
    s.home = home;
    s.xdg_config_home = home + "/xdg";
    return s;
}

// Relative paths of every entry, sorted; folders end in "/".
std::vector<std::string> walked(const std::string& root, const Settings& s, bool parallel = false) {
    std::vector<std::string> out;
    std::mutex mu;
    // The root entry is left out, and folders get a trailing '/' so the expected lists show which
    // entries are folders.
    const auto take = [&](const Entry& e) {
        if (e.is_root) return Step::go_on;
        std::string rel(e.rel());
        if (e.kind == Kind::dir) rel += '/';
        // The lock matters for the parallel walk, where several workers call this visitor at once.
        std::lock_guard lock(mu);
        out.push_back(rel);
        return Step::go_on;
    };
    if (parallel) {
        // The factory runs once per worker; every Visitor it makes wraps the same take, so all of
        // them append to one vector under one mutex.
        walk_parallel(root, s, 4, [&] { return Visitor(take); });
    } else {
        walk(root, s, take);
    }
    // Sorting makes the sequential and parallel results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// What a shell command prints, split at `sep`; nullopt when it fails.
std::optional<std::set<std::string>> output_set(const std::string& cmd, char sep) {
    // Reads all output before closing; a non-zero status from pclose gives nullopt.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    std::set<std::string> out;
    // Splitting "a\nb\n" yields {a, b}: a trailing separator adds no empty item, and empty output
    // gives an empty set.
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find(sep, at);
        if (end == std::string::npos) end = all.size();
        out.insert(all.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The environment that points git and rg at the test's home only.
std::string tool_env(const std::string& home) {
    // Uses the same home and XDG folder as isolated(); GIT_CONFIG_NOSYSTEM keeps git off the
    // system-wide configuration, so the tools and the walker start from the same settings.
    return "HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/xdg' GIT_CONFIG_NOSYSTEM=1 ";
}

// Relative paths of the files the walk yields, as a set.
std::set<std::string> walked_files(const std::string& root, const Settings& s, bool parallel = false) {
    std::set<std::string> out;
    std::mutex mu;
    const auto take = [&](const Entry& e) {
        std::lock_guard lock(mu);
        // Only files and links are kept, because git ls-files and rg --files list no folders.
        if (e.kind == Kind::file || e.kind == Kind::symlink) out.insert(std::string(e.rel()));
        return Step::go_on;
    };
    if (parallel) {
        walk_parallel(root, s, 4, [&] { return Visitor(take); });
    } else {
        walk(root, s, take);
    }
    return out;
}

// Each test gets its own temporary folder; SetUp makes an empty home inside it for isolated() and
// tool_env() to point at.
class WalkTest : public ::testing::Test {
protected:
    testing::TempDir tmp_;
    std::string home() const { return tmp_ / "home"; }
    void SetUp() override { mkdirs(home()); }
};

TEST_F(WalkTest, HiddenAndIgnoredInsideARepository) {
    const std::string r = tmp_ / "repo";
    put(r + "/.git/info/exclude", "# comment\nexcluded.txt\n");
    // *.log hides a.log, but keep.log is let back in. build/ matches folders at any depth, and
    // /anchored.txt matches only at the top. logs/ hides the folder, so the later !logs/again.log
    // cannot bring its file back.
    put(r + "/.gitignore", "*.log\n!keep.log\nbuild/\n/anchored.txt\nlogs/\n!logs/again.log\n");
    put(r + "/.ignore", "secret*\n");
    put(home() + "/xdg/git/ignore", "*.tmp\n");  // the default global file
    for (const char* f : {"a.log", "keep.log", "excluded.txt", "anchored.txt", "sub/anchored.txt", "build/x",
                          "sub/build/y", "secretfile", ".hidden/f", ".dotfile", "normal.txt", "global.tmp",
                          "logs/again.log", "sub/deeper/keep.log"}) {
        put(r + "/" + f);
    }
    // sub's own file lets *.tmp back in against the global rule and hides normal.txt, but only
    // below sub.
    put(r + "/sub/.gitignore", "!*.tmp\nnormal.txt\n");
    put(r + "/sub/x.tmp");
    put(r + "/sub/normal.txt");
    // Links are listed as themselves. want has dirlink without a trailing '/' and nothing under
    // it, so a link to a folder is not followed.
    ASSERT_EQ(::symlink("normal.txt", (r + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (r + "/dirlink").c_str()), 0);
    // sub/deeper/keep.log stays because the unanchored !keep.log applies at any depth; every dot
    // entry, the ignore files included, is hidden.
    const std::vector<std::string> want = {
        "dirlink", "keep.log", "link", "normal.txt", "sub/", "sub/anchored.txt", "sub/deeper/", "sub/deeper/keep.log",
        "sub/x.tmp",
    };
    EXPECT_EQ(walked(r, isolated(home())), want);
    EXPECT_EQ(walked(r, isolated(home()), true), want);
}

TEST_F(WalkTest, GitSourcesOnlyInsideARepository) {
    const std::string r = tmp_ / "plain";
    // With no .git or .jj yet, .gitignore and the global git file are not applied, while .ignore
    // is, so only b.txt is hidden.
    put(r + "/.gitignore", "a.txt\n");
    put(r + "/.ignore", "b.txt\n");
    put(r + "/a.txt");
    put(r + "/b.txt");
    put(home() + "/xdg/git/ignore", "c.txt\n");
    put(r + "/c.txt");
    EXPECT_EQ(walked(r, isolated(home())), (std::vector<std::string>{"a.txt", "c.txt"}));

    // A ".jj" folder marks a repository too.
    mkdirs(r + "/.jj");
    // Now every git source applies too, hiding a.txt and c.txt as well.
    EXPECT_EQ(walked(r, isolated(home())), std::vector<std::string>{});

    // Inside, below a repository's top.
    const std::string inner = tmp_ / "outer/inner";
    // outer is not a repository and nothing above marks one, so outer's rule for x never applies.
    put(tmp_ / "outer/.gitignore", "x\n");
    put(inner + "/x");
    put(inner + "/.gitignore", "y\n");
    put(inner + "/y");
    put(inner + "/z");
    EXPECT_EQ(walked(tmp_ / "outer", isolated(home())), (std::vector<std::string>{"inner/", "inner/x", "inner/y", "inner/z"}));
    // Once inner is a repository, its own .gitignore hides y; outer's file lies above that
    // repository's top and still does not count, so x stays.
    mkdirs(inner + "/.git");
    EXPECT_EQ(walked(tmp_ / "outer", isolated(home())), (std::vector<std::string>{"inner/", "inner/x", "inner/z"}));
}

TEST_F(WalkTest, WorktreeGitFileFindsTheSharedExcludeFile) {
    const std::string main = tmp_ / "main";
    put(main + "/.git/info/exclude", "*.gen\n");
    // commondir is resolved against the worktree's git folder: two levels up from worktrees/wt is
    // main/.git, whose info/exclude hides *.gen.
    put(main + "/.git/worktrees/wt/commondir", "../..\n");
    const std::string wt = tmp_ / "wt";
    put(wt + "/.git", "gitdir: " + main + "/.git/worktrees/wt\n");
    put(wt + "/a.gen");
    put(wt + "/b.src");
    EXPECT_EQ(walked(wt, isolated(home())), std::vector<std::string>{"b.src"});
}

TEST_F(WalkTest, IgnoreFilesAboveTheRoot) {
    const std::string top = tmp_ / "top";
    mkdirs(top + "/.git");
    put(top + "/.gitignore", "*.gen\nsub/only/*.z\n");
    // The leading slash anchors /only/drop to sub, the folder holding this .ignore.
    put(top + "/sub/.ignore", "/only/drop\n");
    for (const char* f : {"sub/a.gen", "sub/only/b.z", "sub/c.z", "sub/only/drop", "sub/only/keep"}) put(top + "/" + f);
    EXPECT_EQ(walked(top + "/sub", isolated(home())), (std::vector<std::string>{"c.z", "only/", "only/keep"}));
    // And from one level further down, through a link to it.
    ASSERT_EQ(::symlink((top + "/sub/only").c_str(), (tmp_ / "via-link").c_str()), 0);
    EXPECT_EQ(walked(tmp_ / "via-link", isolated(home())), std::vector<std::string>{"keep"});
}

TEST_F(WalkTest, GlobalExcludesFileFromTheGitConfiguration) {
    const std::string r = tmp_ / "r";
    mkdirs(r + "/.git");
    for (const char* f : {"a.one", "b.two", "c.three"}) put(r + "/" + f);
    put(home() + "/xdg/git/ignore", "*.one\n");
    EXPECT_EQ(walked(r, isolated(home())), (std::vector<std::string>{"b.two", "c.three"}));
    // core.excludesFile in the XDG config replaces the default file, so a.one comes back; ~
    // expands to the test's home.
    put(home() + "/xdg/git/config", "[core]\n\texcludesFile = ~/mine\n");
    put(home() + "/mine", "*.two\n");
    EXPECT_EQ(walked(r, isolated(home())), (std::vector<std::string>{"a.one", "c.three"}));
    // ~/.gitconfig is read after the XDG file and wins.
    put(home() + "/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesfile = \"" + home() + "/third\" ; comment\n");
    put(home() + "/third", "*.three\n");
    EXPECT_EQ(walked(r, isolated(home())), (std::vector<std::string>{"a.one", "b.two"}));
    // Without XDG_CONFIG_HOME the folder is ~/.config.
    Settings s;
    s.home = home();
    put(home() + "/.gitconfig", "");
    put(home() + "/.config/git/ignore", "*.three\n*.one\n");
    EXPECT_EQ(walked(r, s), std::vector<std::string>{"b.two"});
}

TEST_F(WalkTest, CrlfAndByteOrderMarkInIgnoreFiles) {
    const std::string r = tmp_ / "r";
    mkdirs(r + "/.git");
    // Carriage returns are stripped, the leading marker bytes do not join the first pattern, and
    // the trailing spaces of "second  " are dropped. "# third" is a comment, so only the file
    // named "# third" and other remain.
    put(r + "/.gitignore", "\xEF\xBB\xBF" "first\r\nsecond  \r\n# third\r\n");
    for (const char* f : {"first", "second", "# third", "other"}) put(r + "/" + f);
    EXPECT_EQ(walked(r, isolated(home())), (std::vector<std::string>{"# third", "other"}));
}

TEST_F(WalkTest, OrderIsDepthFirstRootFirst) {
    const std::string r = tmp_ / "r";
    put(r + "/a/b/c");
    put(r + "/d");
    std::vector<std::string> seen;
    walk(r, isolated(home()), [&](const Entry& e) {
        seen.push_back(std::string(e.rel()) + (e.is_root ? "<root>" : ""));
        return Step::go_on;
    });
    // Root, a, a/b, a/b/c and d make five entries.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "<root>");
    const auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    // Only a's subtree must follow a directly; where d falls relative to a is left open.
    EXPECT_EQ(at("a/b"), at("a") + 1);
    EXPECT_EQ(at("a/b/c"), at("a") + 2);
}

// The walk lists folders ahead on other threads; what it yields keeps the
// order of one thread going depth first through the listings.
TEST_F(WalkTest, OrderOfTheListingsDepthFirst) {
    const std::string r = tmp_ / "r";
    // A fixed seed rebuilds the same tree each run: 400 folders, each hung under an earlier one,
    // with five files apiece.
    std::mt19937 rng(3);
    std::vector<std::string> dirs = {r};
    for (int i = 0; i < 400; ++i) {
        const std::string d = dirs[rng() % dirs.size()] + "/d" + std::to_string(i);
        mkdirs(d);
        dirs.push_back(d);
        for (int k = 0; k < 5; ++k) put(d + "/f" + std::to_string(k));
    }
    // A hidden folder deep in the tree must be skipped along with its contents.
    put(r + "/d0/.hidden/x");
    std::vector<std::string> want;
    // Builds the expected order: the system's listing order in each folder, dot names skipped,
    // each folder followed at once by its contents; lstat keeps links from being entered.
    const std::function<void(const std::string&, const std::string&)> descend = [&](const std::string& dir,
                                                                                    const std::string& rel) {
        for (const std::string& name : fs_test::listing_order(dir)) {
            if (name[0] == '.') continue;
            const std::string child = rel.empty() ? name : rel + "/" + name;
            want.push_back(child);
            struct stat st {};
            if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) descend(dir + "/" + name, child);
        }
    };
    descend(r, "");
    // Repeated rounds catch an order that depends on how the listing threads happen to race.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> seen;
        walk(r, isolated(home()), [&](const Entry& e) {
            if (!e.is_root) seen.push_back(std::string(e.rel()));
            return Step::go_on;
        });
        ASSERT_EQ(seen, want) << "round " << round;
    }
    // Cut short anywhere, it yields the start of that order.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, want.size() / 2}) {
        std::vector<std::string> seen;
        walk(r, isolated(home()), [&](const Entry& e) {
            if (!e.is_root) seen.push_back(std::string(e.rel()));
            return seen.size() == cut ? Step::quit : Step::go_on;
        });
        EXPECT_EQ(seen, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(cut)));
    }
}

TEST_F(WalkTest, DeepTreeBeyondThePathLimit) {
    // 5000 levels: paths far longer than one system call takes.
    const std::string r = tmp_ / "deep";
    mkdirs(r);
    // Each level is made and opened relative to the previous descriptor, so no call ever gets the
    // long path; the old descriptor is closed once the next one is open.
    int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644));
    ::close(fd);
    for (const bool parallel : {false, true}) {
        // Atomics, because the parallel walk calls count from several threads.
        std::atomic<int> dirs{0}, files{0};
        std::atomic<std::size_t> longest{0};
        const auto count = [&](const Entry& e) {
            if (e.is_root) return Step::go_on;
            (e.kind == Kind::dir ? dirs : files)++;
            if (e.path.size() > longest) longest = e.path.size();
            return Step::go_on;
        };
        if (parallel) {
            walk_parallel(r, isolated(home()), 3, [&] { return Visitor(count); });
        } else {
            walk(r, isolated(home()), count);
        }
        EXPECT_EQ(dirs.load(), 5000);
        EXPECT_EQ(files.load(), 1);
        // Each of the 5000 levels adds at least two characters, so only a path that reached the
        // bottom passes 10000.
        EXPECT_GT(longest.load(), 10000u);
    }
    // The temporary folder's own clean-up cannot take paths this long.
    ASSERT_EQ(std::system(("rm -rf '" + r + "'").c_str()), 0);
}

TEST_F(WalkTest, ThousandsOfFoldersWithFewDescriptors) {
    const std::string r = tmp_ / "wide";
    for (int i = 0; i < 3000; ++i) {
        const std::string d = r + "/d" + std::to_string(i);
        mkdirs(d);
        ::close(::open((d + "/f").c_str(), O_WRONLY | O_CREAT, 0644));
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // A soft limit of 64 open descriptors, far below 3000 folders, makes both walks finish without
    // holding one open for each pending folder.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto seq = walked(r, isolated(home()));
    const auto par = walked(r, isolated(home()), true);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // 3000 folders plus one file in each.
    EXPECT_EQ(seq.size(), 6000u);
    EXPECT_EQ(par, seq);
}

TEST_F(WalkTest, QuitStopsEveryWorker) {
    const std::string r = tmp_ / "r";
    for (int i = 0; i < 200; ++i) put(r + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
    std::atomic<int> after_quit{0};
    std::atomic<bool> quitted{false};
    // Every visitor quits on its first non-root entry, and after_quit counts entries handed to any
    // visitor after that.
    walk_parallel(r, isolated(home()), 8, [&] {
        return Visitor([&](const Entry& e) {
            if (e.is_root) return Step::go_on;
            if (quitted) ++after_quit;
            quitted = true;
            return Step::quit;
        });
    });
    EXPECT_TRUE(quitted);
    EXPECT_LT(after_quit.load(), 8);  // at most one in flight per worker
}

// A repository inside another: the outer one's .gitignore files and
// info/exclude stop at the inner one, whether the walk starts above it or
// inside it; .ignore files apply across it. git and rg are the oracles.
TEST_F(WalkTest, NestedRepositoryStopsTheOuterGitRules) {
    struct Case {
        const char* outer_gitignore;
        const char* outer_exclude;
        const char* outer_ignore;  // not git's: checked against rg only
        const char* root;          // below the outer repository
    };
    // The first two cases give the outer repository a match-everything .gitignore, which must stop
    // at inner; an empty root starts the walk at outer itself.
    const Case cases[] = {
        {"*\n", "", "", "inner"},  // a dotfiles repository at home
        {"*\n", "", "", "inner/sub"},
        {"*.log\n", "", "", ""},
        {"*.log\n", "", "", "inner"},
        {"*.log\n", "", "", "inner/sub"},
        {"", "*.txt\n", "", ""},
        {"", "*.txt\n", "", "inner/sub"},
        {"inner/sub/\n**/keep.txt\n", "", "", "inner"},
        {"", "", "*.tmp\n", ""},
        {"", "", "*.tmp\n", "inner/sub"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string outer = tmp_ / ("outer" + std::to_string(n++));
        const std::string inner = outer + "/inner";
        mkdirs(inner);
        // Two real repositories, so git and rg see the nesting from the same files the walker
        // reads.
        ASSERT_EQ(std::system(("git init -q '" + outer + "' && git init -q '" + inner + "'").c_str()), 0);
        put(outer + "/.gitignore", c.outer_gitignore);
        put(outer + "/.git/info/exclude", c.outer_exclude);
        if (*c.outer_ignore) put(outer + "/.ignore", c.outer_ignore);
        // inner's own rule hides own.out in every case, showing that inner's file still applies.
        put(inner + "/.gitignore", "own.out\n");
        for (const char* f : {"top.log", "top.txt", "inner/b.log", "inner/keep.txt", "inner/own.out", "inner/x.tmp",
                              "inner/sub/d.log", "inner/sub/keep.txt", "inner/sub/y.tmp"}) {
            put(outer + "/" + f);
        }
        const std::string root = *c.root ? outer + "/" + c.root : outer;
        const std::string label = std::string("outer .gitignore '") + c.outer_gitignore + "', exclude '" + c.outer_exclude +
                                  "', .ignore '" + c.outer_ignore + "', root '" + c.root + "'";
        const auto ours = walked_files(root, isolated(home()));
        // rg, with --no-config and the same isolated environment, gives the expected file set for
        // every case.
        const auto rg = output_set("cd '" + root + "' && " + tool_env(home()) + "rg --files --no-config", '\n');
        ASSERT_TRUE(rg) << label;
        EXPECT_EQ(ours, *rg) << label;
        EXPECT_EQ(walked_files(root, isolated(home()), true), ours) << label;
        // git lists a nested repository as one entry, so only from inside it.
        if (*c.root && !*c.outer_ignore) {
            const auto git = output_set("cd '" + root + "' && " + tool_env(home()) + "git ls-files -o --exclude-standard -z", '\0');
            ASSERT_TRUE(git) << label;
            std::set<std::string> visible;
            for (const std::string& p : *git) {
                // Dot paths are dropped from git's list because the walker skips hidden entries,
                // while git lists untracked files such as .gitignore.
                if (p[0] != '.' && p.find("/.") == std::string::npos) visible.insert(p);
            }
            EXPECT_EQ(ours, visible) << label;
        }
    }
}

// The global excludes file named in the user's git configuration, read as
// git reads it: each text is ~/.gitconfig, git the oracle.
TEST_F(WalkTest, GitConfigurationReadAsGitReadsIt) {
    struct Case {
        const char* config;
        const char* hidden;  // the one file the chosen excludes file hides
    };
    // The cases pin git's rules. A subsection such as [core "sub"] or [core.sub] is not core, and
    // names ignore case. The last value wins, and backslash-newline joins lines. Quotes keep
    // spaces and '#', unquoted trailing spaces go, inner quotes are removed, and ';' or '#'
    // outside quotes starts a comment.
    const Case cases[] = {
        {"[core \"sub\"]\n\texcludesfile = ~/one\n", "f.default"},  // core.sub.excludesfile
        {"[core.sub]\n\texcludesfile = ~/one\n", "f.default"},
        {"[core \"a\\\"b\"]\n\texcludesfile = ~/one\n[core]\n\tother = 1\n", "f.default"},
        {"[core]\n\texcludesfile = ~/a\n[core \"x\"]\n\texcludesfile = ~/one\n", "f.a"},
        {"[CoRe]\n\tExcludesFile = ~/one\n", "f.one"},
        {"[core] excludesfile = ~/one\n", "f.one"},
        {"[core]\r\n\texcludesfile = ~/one\r\n", "f.one"},
        {"[core]\n\texcludesfile = ~/one\n\texcludesfile = ~/a\n", "f.a"},
        {"[core]\n\texcludesfile = ~/a\\\nb\n", "f.ab"},
        {"[core]\n\texcludesfile = ~/a\\\r\nb", "f.ab"},
        {"[core]\n\texcludesfile = \"~/with space\"\n", "f.sp"},
        {"[core]\n\texcludesfile = ~/with space   \n", "f.sp"},
        {"; note\n# note\n[core]\n\texcludesfile\t=\t\"~/pad  \"\n", "f.pad"},
        {"[core]\n\texcludesfile = ~/q\\\"x ; note\n", "f.q"},
        {"[core]\n\texcludesfile = ~/one # note\n", "f.one"},
        {"[core]\n\texcludesfile = \"~/hash#x\"\n", "f.hash"},
        {"[core]\n\tname = \"x\\ty\"\n\tbare\n\texcludesfile = ~/o\"n\"e\n", "f.one"},
    };
    const std::string r = tmp_ / "r";
    mkdirs(r);
    ASSERT_EQ(std::system(("git init -q '" + r + "'").c_str()), 0);
    std::set<std::string> all;
    for (const char* f : {"f.default", "f.one", "f.a", "f.ab", "f.sp", "f.pad", "f.q", "f.hash"}) {
        put(r + "/" + f);
        all.insert(f);
    }
    // The default global file hides f.default whenever the configuration names no excludes file.
    put(home() + "/xdg/git/ignore", "*.default\n");
    // One excludes file per case, each hiding one f.* file; some names keep trailing spaces, a
    // quote or a '#' to test quoting.
    for (const auto& [file, rule] : std::vector<std::pair<std::string, std::string>>{
             {"one", "*.one"}, {"a", "*.a"}, {"ab", "*.ab"}, {"with space", "*.sp"},
             {"pad  ", "*.pad"}, {"q\"x", "*.q"}, {"hash#x", "*.hash"}}) {
        put(home() + "/" + file, rule + "\n");
    }
    for (const Case& c : cases) {
        put(home() + "/.gitconfig", c.config);
        const auto git = output_set("cd '" + r + "' && " + tool_env(home()) + "git ls-files -o --exclude-standard -z", '\0');
        ASSERT_TRUE(git) << c.config;
        std::set<std::string> want = all;
        want.erase(c.hidden);
        ASSERT_EQ(*git, want) << c.config;  // the case says what git does
        EXPECT_EQ(walked_files(r, isolated(home())), want) << c.config;
    }
    // git refuses a file with an unknown escape; it names no excludes file.
    put(home() + "/.gitconfig", "[core]\n\texcludesfile = ~/one\n\tbad = \\q\n");
    std::set<std::string> want = all;
    want.erase("f.default");
    EXPECT_EQ(walked_files(r, isolated(home())), want);
}

// The thread count in a child whose affinity mask holds the first `n`
// processors the test may use; -1 when that cannot be set up.
int threads_with_processors(int n) {
    // The child's mask is built from the parent's, so with n = 2 it takes the first two processors
    // the parent may use, wherever they are numbered.
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    // Forking keeps the narrowed affinity out of the test process; the child reports
    // default_threads() as its exit status, and 255 marks a failed setup.
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        }
        // _exit skips the exit handlers and buffer flushes the child copied from the test process.
        if (::sched_setaffinity(0, sizeof narrow, &narrow) != 0) ::_exit(255);
        ::_exit(static_cast<int>(default_threads()));
    }
    int status = 0;
    // A child that did not exit normally, or that reported 255, gives no result.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

TEST(DefaultThreads, CountsTheProcessorsTheAffinityMaskAllows) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int mine = CPU_COUNT(&allowed);
    const int unnarrowed = static_cast<int>(default_threads());
    // The expected count is the allowed processors, capped at 12 and by any cgroup CPU quota.
    EXPECT_EQ(unnarrowed, std::min({mine, 12, static_cast<int>(cgroup_cpu_limit().value_or(12))}));
    // With fewer processors allowed: as many threads, or the quota's number.
    for (const int n : {1, 2, 3}) {
        if (n > mine) break;
        // unnarrowed already holds the cap and the quota, so min(n, unnarrowed) is the
        // expectation; counts above mine are skipped.
        EXPECT_EQ(threads_with_processors(n), std::min(n, unnarrowed)) << n << " processors";
    }
}

// The CPU quota from cgroup files laid out as the system lays them out.
TEST(DefaultThreads, CgroupQuota) {
    testing::TempDir tmp;
    struct Case {
        const char* what;
        const char* cgroup;     // proc/self/cgroup
        const char* mountinfo;  // proc/self/mountinfo
        std::vector<std::pair<const char*, const char*>> files;  // below the fixture's root
        std::optional<unsigned> want;
    };
    // In a mountinfo line the fourth field is the mounted folder's root within the hierarchy, the
    // fifth is the mount point, and the type follows the dash.
    const char* v2_mount = "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    // Two v1 mounts, cpu and memory; v1 keeps quota and period in separate files, so 300000 over
    // 100000 gives 3, and a quota of -1 means none.
    const char* v1_mount =
        "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    const std::string both_mounts = std::string(v1_mount) + v2_mount;
    // In v2, cpu.max holds quota and period: 150000 over 100000 is 1.5, rounded up to 2, and 20000
    // over 100000 rounds up to 1; "max" means no quota. A parent's quota also counts, so a/b gets
    // a's 3. With /pod/c1 as the mount root, the cgroup path /pod/c1/x is found under x. With both
    // kinds present, the smaller of 6 and 2 wins.
    const Case cases[] = {
        {"v2, two processors", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, 2},
        {"v2, a part rounds up", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
        {"v2, below one", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "20000 100000\n"}}, 1},
        {"v2, no quota", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2, a parent's quota is tighter", "0::/a/b\n", v2_mount,
         {{"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 3},
        {"v2, a container's own view", "0::/\n", "30 25 0:26 /pod/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
        {"v2, the mount shows a part", "0::/pod/c1/x\n", "30 25 0:26 /pod/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/x/cpu.max", "500000 100000\n"}}, 5},
        {"v1, quota over period", "4:memory:/job\n3:cpu,cpuacct:/job\n", v1_mount,
         {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}}, 3},
        {"v1, no quota", "3:cpu,cpuacct:/\n", v1_mount,
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 and v2 both: the tighter", "3:cpu,cpuacct:/\n0::/\n", both_mounts.c_str(),
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "600000\n"}, {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
        {"a mount point with a space", "0::/\n", "30 25 0:26 / /sys/fs/c\\040g rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/c g/cpu.max", "700000 100000\n"}}, 7},
        {"no cgroup files", "", "", {}, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered root holding the proc/self files and the cgroup files
        // that cgroup_cpu_limit reads below it.
        const std::string root = tmp / std::to_string(n++);
        put(root + "/proc/self/cgroup", c.cgroup);
        put(root + "/proc/self/mountinfo", c.mountinfo);
        for (const auto& [path, text] : c.files) put(root + "/" + path, text);
        EXPECT_EQ(cgroup_cpu_limit(root), c.want) << c.what;
    }
}

// The walker's file set against git's on generated trees.
TEST_F(WalkTest, AgreesWithGitLsFiles) {
    // The patterns cover anchors, negation, folder-only rules, ** in each position, bracket
    // classes, ? and an escaped trailing space; names are chosen so that many of them match.
    const std::vector<std::string> pool = {
        "*.o", "build/", "/top*", "a/**/z", "!keep.o", "[ab]*.tmp", "**/gen", "x?y", "sub/*.c", "*~",
        "!important~", "b", "/a/b/", "[!a-c]1", "**/deep/**", "c/", "*.[ch]", "!*.h", "z\\ ", "m*n",
    };
    const std::vector<std::string> names = {"a", "b", "c", "sub", "deep", "gen", "x1y", "top1", "build",
                                            "keep.o", "f.o", "g.c", "h.h", "t~", "important~", "a.tmp", "d1", "z",
                                            "mxn", "z "};
    std::mt19937 rng(14);
    // Six trees from a fixed seed. Each of 60 tries adds a file or, one time in three, a folder
    // under a random existing folder, and skips a name already taken.
    for (int round = 0; round < 6; ++round) {
        const std::string r = tmp_ / ("tree" + std::to_string(round));
        mkdirs(r);
        ASSERT_EQ(std::system(("git init -q '" + r + "'").c_str()), 0);
        std::vector<std::string> dirs = {""};
        for (int i = 0; i < 60; ++i) {
            const std::string parent = dirs[rng() % dirs.size()];
            const std::string name = names[rng() % names.size()];
            const std::string path = parent.empty() ? name : parent + "/" + name;
            struct stat st {};
            if (::lstat((r + "/" + path).c_str(), &st) == 0) continue;
            if (rng() % 3 == 0) {
                mkdirs(r + "/" + path);
                dirs.push_back(path);
            } else {
                put(r + "/" + path, "x");
            }
        }
        // About half the folders get a .gitignore of four random patterns, and info/exclude gets
        // one more.
        for (const std::string& d : dirs) {
            if (rng() % 2) continue;
            std::string lines;
            for (int k = 0; k < 4; ++k) lines += pool[rng() % pool.size()] + "\n";
            put(r + "/" + (d.empty() ? "" : d + "/") + ".gitignore", lines);
        }
        put(r + "/.git/info/exclude", pool[rng() % pool.size()] + "\n");

        std::set<std::string> ours;
        walk(r, isolated(home()), [&](const Entry& e) {
            if (e.kind == Kind::file || e.kind == Kind::symlink) ours.insert(std::string(e.rel()));
            return Step::go_on;
        });
        // The same environment tool_env builds, so git reads only the test's home.
        const std::string cmd = "cd '" + r + "' && HOME='" + home() + "' XDG_CONFIG_HOME='" + home() +
                                "/xdg' GIT_CONFIG_NOSYSTEM=1 git ls-files -o --exclude-standard -z";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string all;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
        ASSERT_EQ(::pclose(p), 0);
        std::set<std::string> theirs;
        // git separates paths with NUL, so names with spaces such as "z " come through whole.
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = all.find('\0', at);
            std::string path = all.substr(at, end - at);
            at = end + 1;
            // Hidden entries are left out by design.
            if (path[0] == '.' || path.find("/.") != std::string::npos) continue;
            theirs.insert(path);
        }
        EXPECT_EQ(ours, theirs) << "round " << round;
    }
}

}  // namespace
}  // namespace kelto::walk
