// fs_search, fs_glob and fs_grep: the searches over a workspace folder;
// the other file commands are in listing.cpp and files.cpp.
#include "modules/fs/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "modules/fs/support.h"
#include "platform/dirs/dirs.h"
#include "platform/glob/glob.h"
#include "platform/regex/regex.h"
#include "platform/search/search.h"
#include "platform/walk/walk.h"

namespace kelto::fs {
namespace {

// Files whose size is over this (5 MiB) are passed over before being counted, so they never appear
// in files_scanned.
constexpr std::uint64_t kGrepSizeLimit = 5242880;

// The walk the three searches share: hidden entries left out, ignore
// files honoured, the user's git configuration found from HOME and
// XDG_CONFIG_HOME.
walk::Settings workspace_walker() {
    walk::Settings s;
    // When dirs::home_dir() yields nothing, the walker keeps its default home setting.
    if (auto home = dirs::home_dir()) s.home = home->string();
    // Set only when the variable exists in the environment; an unset variable leaves the default.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) s.xdg_config_home = xdg;
    return s;
}

// Any stat failure, such as a missing path, counts as not a directory, so callers report "not a
// directory" rather than the errno.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat_path(path, true, st) == 0 && S_ISDIR(st.st_mode);
}

Error not_a_directory(const std::string& root) { return fail(fmt::format("not a directory: {}", root)); }

// An absent value gives the fallback unclamped, while a given one is clamped to [1, cap]: with cap
// 2000, 0 becomes 1 and 5000 becomes 2000.
std::uint64_t capped(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t cap) {
    if (!given) return fallback;
    return std::clamp<std::uint64_t>(*given, 1, cap);
}

// name_has_needle only steers the ranking sort and is not written to the answer.
struct SearchHit {
    std::string path, rel, name;
    bool is_dir;
    bool name_has_needle;
};

}  // namespace

// The query is trimmed and lowercased before matching; an empty query answers an empty array, not
// an error, and is checked before the root is.
Answer fs_search(Invocation& inv) {
    const Args& a = inv.args();
    const std::string needle = to_lower(trim_white_space(a.str("query")));
    if (needle.empty()) return Json::array();
    // Only the upper bound is clamped: a limit of 0 gives cap 0, so the first entry visited stops
    // the walk and the answer is empty.
    const std::uint64_t cap = std::min<std::uint64_t>(a.opt_num("limit").value_or(200), 1000);
    const std::string& root = a.str("root");
    if (!is_directory(root)) return not_a_directory(root);

    std::vector<SearchHit> hits;
    // Entries that do not match cost no allocation beyond these two buffers.
    std::string scratch, lowered;  // reused: most entries are not hits
    walk::walk(root, workspace_walker(), [&](const walk::Entry& e) {
        // The cap is checked before each entry, so the walk stops on the entry after the cap-th
        // hit and at most cap hits are kept, taken in walk order before ranking.
        if (hits.size() >= cap) return walk::Step::quit;
        if (e.is_root) return walk::Step::go_on;
        // Matching is on the relative path, so a needle spanning a folder, such as "src/ma"
        // against "src/main.cpp", hits.
        const std::string_view rel_text = utf8_lossy_view(e.rel(), scratch);
        to_lower_into(rel_text, lowered);
        if (lowered.find(needle) == std::string::npos) return walk::Step::go_on;
        std::string rel(rel_text);
        std::string name = utf8_lossy(e.name());
        const bool in_name = to_lower(name).find(needle) != std::string::npos;
        hits.push_back(SearchHit{utf8_lossy(e.path), std::move(rel), std::move(name), e.kind == walk::Kind::dir, in_name});
        return walk::Step::go_on;
    });
    // Hits with the needle in the name come first, then shorter relative paths; ties keep walk
    // order. For needle "util", "util.h" precedes "a/util.h", and both precede "utils/x.c".
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& x, const SearchHit& y) {
        if (x.name_has_needle != y.name_has_needle) return x.name_has_needle;
        return x.rel.size() < y.rel.size();
    });
    Json out = Json::array();
    for (auto& h : hits) {
        Json hit = Json::object();
        hit["path"] = std::move(h.path);
        hit["rel"] = std::move(h.rel);
        hit["name"] = std::move(h.name);
        hit["is_dir"] = h.is_dir;
        out.push_back(std::move(hit));
    }
    return out;
}

// Checks run in order: empty pattern, root not a folder, then glob compilation; the cap defaults
// to 500 and is clamped to [1, 2000].
Answer fs_glob(Invocation& inv) {
    const Args& a = inv.args();
    const std::string& pattern = a.str("pattern");
    if (pattern.empty()) return fail("empty pattern");
    const std::string& root = a.str("root");
    if (!is_directory(root)) return not_a_directory(root);
    const std::uint64_t cap = capped(a.opt_num("maxResults"), 500, 2000);
    auto glob = glob::Glob::compile(pattern);
    if (!glob) return fail(fmt::format("bad glob: {}", glob.error()));
    // The single glob goes through a GlobSet so matching uses the same matches() call that fs_grep
    // uses.
    auto set = glob::GlobSet::build({*glob});
    if (!set) return std::move(set).take_error();

    Json hits = Json::array();
    bool truncated = false;
    std::string scratch;
    walk::walk(root, workspace_walker(), [&](const walk::Entry& e) {
        // truncated is set only when another entry arrives after the cap is reached; a walk that
        // ends with exactly cap hits reports false.
        if (hits.size() >= cap) {
            truncated = true;
            return walk::Step::quit;
        }
        // Only regular files are matched, never folders, and on their lossy UTF-8 relative path.
        if (e.kind != walk::Kind::file || e.is_root) return walk::Step::go_on;
        const std::string_view rel = utf8_lossy_view(e.rel(), scratch);
        if (set->matches(rel)) {
            Json hit = Json::object();
            hit["path"] = utf8_lossy(e.path);
            hit["rel"] = std::string(rel);
            hits.push_back(std::move(hit));
        }
        return walk::Step::go_on;
    });
    Json out = Json::object();
    out["hits"] = std::move(hits);
    out["truncated"] = truncated;
    return out;
}

namespace {

struct GrepHit {
    std::string path, rel;
    std::uint64_t line;
    std::string text;
};

// One instance is shared by every visitor of a grep: mu guards hits, while the counters are
// atomics with relaxed order and are read only after the walk has returned.
struct GrepShared {
    std::mutex mu;
    std::vector<GrepHit> hits;
    std::atomic<std::uint64_t> files_scanned{0};
    std::atomic<bool> truncated{false};
};

// Holds its own Regex by value, so each visitor matches with its own copy.
class RegexMatcher final : public search::Matcher {
public:
    explicit RegexMatcher(const regex::Regex& re) : re_(re) {}
    std::size_t find(std::string_view text, std::size_t from) override { return re_.find(text, from); }

private:
    regex::Regex re_;
};

// Made per file inside visit(); the path strings are converted on the first matching line only, so
// files with no hits pay no conversion.
class GrepSink final : public search::Sink {
public:
    GrepSink(GrepShared& shared, std::uint64_t cap, const walk::Entry& entry)
        : shared_(shared), cap_(cap), entry_(entry) {}

    bool line(std::uint64_t number, std::string_view text) override {
        // A matching line that is not valid UTF-8 is not recorded and false goes back to the
        // searcher.
        if (!is_valid_utf8(text)) return false;
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (path_.empty()) {
            path_ = utf8_lossy(entry_.path);
            rel_ = utf8_lossy(entry_.rel());
        }
        // The cap check and the push happen under one lock, so two threads seeing cap-1 hits
        // cannot both add one.
        std::lock_guard lock(shared_.mu);
        // A hit arriving at the cap sets truncated, which each visitor checks at its next entry to
        // stop its walk.
        if (shared_.hits.size() >= cap_) {
            shared_.truncated.store(true, std::memory_order_relaxed);
            return false;
        }
        shared_.hits.push_back(GrepHit{path_, rel_, number, std::string(text)});
        return true;
    }

private:
    GrepShared& shared_;
    std::uint64_t cap_;
    // A reference is enough: the sink lives only within visit(), while the entry it refers to is
    // still being visited.
    const walk::Entry& entry_;
    std::string path_, rel_;
};

// Each visitor the factory in fs_grep makes has its own matcher, glob set and searcher, and shares
// only GrepShared.
struct GrepVisitor {
    RegexMatcher matcher;
    std::optional<glob::GlobSet> globs;
    std::uint64_t cap;
    std::shared_ptr<GrepShared> shared;
    search::Searcher searcher;

    walk::Step visit(const walk::Entry& e) {
        if (shared->truncated.load(std::memory_order_relaxed)) return walk::Step::quit;
        if (e.kind != walk::Kind::file || e.is_root) return walk::Step::go_on;
        // With no glob list every file is searched; otherwise the lossy UTF-8 relative path must
        // match one of the set.
        if (globs && !globs->matches(utf8_lossy(e.rel()))) return walk::Step::go_on;
        // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from holding the
        // thread.
        const int fd = walk::open_path(e.path, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        // An open failure still gets a size through lstat, so an unreadable oversized file is
        // passed over rather than counted.
        const bool have_size = fd >= 0 ? ::fstat(fd, &st) == 0 : ::lstat(e.path.c_str(), &st) == 0;
        if (have_size && static_cast<std::uint64_t>(st.st_size) > kGrepSizeLimit) {
            if (fd >= 0) ::close(fd);
            return walk::Step::go_on;
        }
        // Counted before the open result is checked, so files that passed the glob and size tests
        // but could not be opened are included.
        shared->files_scanned.fetch_add(1, std::memory_order_relaxed);
        if (fd < 0) return walk::Step::go_on;
        GrepSink sink(*shared, cap, e);
        // A size of 0 is passed when no stat succeeded.
        searcher.search_fd(fd, have_size ? static_cast<std::uint64_t>(st.st_size) : 0, matcher, sink);
        ::close(fd);
        return walk::Step::go_on;
    }
};

}  // namespace

Answer fs_grep(Invocation& inv) {
    const Args& a = inv.args();
    const std::string& pattern = a.str("pattern");
    if (pattern.empty()) return fail("empty pattern");
    const std::string& root = a.str("root");
    if (!is_directory(root)) return not_a_directory(root);
    // The cap defaults to 200 and is clamped to [1, 2000]; a bad regex or any bad glob fails the
    // whole call before the walk starts.
    const std::uint64_t cap = capped(a.opt_num("maxResults"), 200, 2000);
    auto re = regex::Regex::compile(pattern, a.opt_bool("caseInsensitive").value_or(false));
    if (!re) return fail(fmt::format("bad regex: {}", re.error()));
    std::optional<glob::GlobSet> globs;
    // An empty glob list is treated like no list: every file is searched.
    if (auto list = a.opt_list("glob"); list && !list->empty()) {
        std::vector<glob::Glob> compiled;
        for (const std::string& g : *list) {
            auto one = glob::Glob::compile(g);
            if (!one) return fail(fmt::format("bad glob {}: {}", g, one.error()));
            compiled.push_back(std::move(*one));
        }
        auto set = glob::GlobSet::build(compiled);
        if (!set) return std::move(set).take_error();
        globs = std::move(*set);
    }

    auto shared = std::make_shared<GrepShared>();
    walk::walk_parallel(root, workspace_walker(), walk::default_threads(), [&]() -> walk::Visitor {
        // The GrepVisitor sits in a shared_ptr so that the returned visitor can be copied while
        // its searcher and matcher stay single.
        auto v = std::make_shared<GrepVisitor>(GrepVisitor{RegexMatcher(*re), globs, cap, shared, {}});
        return [v](const walk::Entry& e) { return v->visit(e); };
    });

    // Hits are moved out after walk_parallel returns; their order is the order in which threads
    // added them, not sorted.
    std::vector<GrepHit> hits;
    {
        std::lock_guard lock(shared->mu);
        hits = std::move(shared->hits);
    }
    Json list = Json::array();
    for (auto& h : hits) {
        Json hit = Json::object();
        hit["path"] = std::move(h.path);
        hit["rel"] = std::move(h.rel);
        hit["line"] = h.line;
        hit["text"] = std::move(h.text);
        list.push_back(std::move(hit));
    }
    Json out = Json::object();
    out["hits"] = std::move(list);
    out["truncated"] = shared->truncated.load();
    out["files_scanned"] = shared->files_scanned.load();
    return out;
}

}  // namespace kelto::fs
