// fs_stat, fs_read_dir and list_subdirs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "modules/fs/commands.h"
#include "modules/fs/support.h"

namespace kelto::fs {
namespace {

// Deleter for DirHandle, so every return path closes the directory stream once.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A path holding a NUL byte is refused with kNulInPath before opendir sees it, and every failure
// is logged under `label` through fs_op_error.
Result<DirHandle> open_listing(const std::string& path, std::string_view label) {
    if (has_nul(path)) return fs_op_error(label, path, kNulInPath);
    DIR* d = ::opendir(path.c_str());
    if (!d) return fs_op_error(label, path, errno);
    return DirHandle(d);
}

// Calls `each` for every entry but "." and ".."; a failing listing ends it.
template <class F>
void for_each_entry(DIR* d, F&& each) {
    for (;;) {
        // errno is cleared before each readdir; any null result, end of stream or error, ends the
        // loop with the entries already passed to `each`.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) return;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        each(*e, name);
    }
}

// Names that are empty, start with '.', or are not valid UTF-8 are hidden; both listings filter
// with this rule.
bool visible_name(std::string_view name) { return is_valid_utf8(name) && !name.empty() && name[0] != '.'; }

// One row of fs_read_dir: `rank` and `key` drive the sort, and `kind` stays null until read_entry
// fills it, marking a row to drop.
struct Entry {
    int rank;
    std::string key;  // lower-cased name
    std::string name;
    const char* kind;
    std::uint64_t size;
    std::uint64_t mtime;
};

int kind_rank(std::string_view kind) { return kind == "dir" ? 0 : kind == "symlink" ? 1 : 2; }

// Metadata of one entry, following links, else of the entry itself; an
// entry that has neither keeps a null kind and is left out.
void read_entry(int dfd, Entry& e) {
    struct stat st {};
    // The first read follows links, so a link to a folder is listed as "dir" with its target's
    // size and time.
    if (::fstatat(dfd, e.name.c_str(), &st, 0) == 0) {
        e.kind = S_ISDIR(st.st_mode) ? "dir" : "file";
    } else if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.kind = "symlink";  // dangling link, loop, or gone between the two reads
    } else {
        return;
    }
    // Rank and key are set only for an entry that was read, so the sort never compares a row with
    // a null kind.
    e.rank = kind_rank(e.kind);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = mtime_ms(st);
    e.key = to_lower(e.name);
}

// Runs `work` over [0, count) in chunks, on a few threads for a large
// folder: one metadata read per entry is most of a big listing's time.
template <class F>
void for_each_chunk(std::size_t count, F&& work) {
    constexpr std::size_t kPerThread = 4096;
    // count / 4096, capped by the core count (at least 1) and by 8: 10000 entries on 4 cores give
    // min(2, 4, 8) = 2 threads; under 8192 entries the work runs inline.
    const std::size_t threads =
        std::min<std::size_t>({count / kPerThread, std::max(1u, std::thread::hardware_concurrency()), 8});
    if (threads < 2) {
        work(0, count);
        return;
    }
    // The first exception from any chunk is kept under the mutex and rethrown only after every
    // thread has joined.
    std::mutex failed_mutex;
    std::exception_ptr failed;
    const auto guarded = [&](std::size_t begin, std::size_t end) {
        try {
            work(begin, end);
        } catch (...) {
            std::lock_guard lock(failed_mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> team;
    // Chunk size rounded up: 10000 entries on 2 threads give step 5000, chunks [0, 5000) and
    // [5000, 10000).
    const std::size_t step = (count + threads - 1) / threads;
    std::size_t begin = step;  // the calling thread takes the first chunk
    try {
        for (; begin < count; begin += step) {
            // `guarded`, and through it `work`, are captured by reference; the join below keeps
            // them alive for every thread.
            team.emplace_back([&guarded, begin, step, count] { guarded(begin, std::min(count, begin + step)); });
        }
    } catch (...) {
        // If starting a thread throws, the calling thread takes that chunk and all after it, so
        // each index is still visited once.
        guarded(begin, count);  // no more threads to be had: this one does the rest
    }
    // Chunk 0 runs here, alongside the started threads.
    guarded(0, std::min(count, step));
    for (auto& t : team) t.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace

// stat follows links, so a link reports its target's kind; any failure becomes the error text
// alone.
Answer fs_stat(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    struct stat st {};
    if (const int err = stat_path(path, true, st)) return fail(error_text(err));
    Json out = Json::object();
    out["size"] = static_cast<std::uint64_t>(st.st_size);
    out["mtime"] = mtime_ms(st);
    out["kind"] = file_kind(st.st_mode);
    return out;
}

Answer fs_read_dir(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    auto dir = open_listing(path, "fs_read_dir");
    if (!dir) return std::move(dir).take_error();
    // The stream's descriptor lets read_entry resolve each name relative to this folder rather
    // than through `path` again.
    const int dfd = ::dirfd(dir->get());

    std::vector<Entry> entries;
    for_each_entry(dir->get(), [&](const dirent&, std::string_view name) {
        if (visible_name(name)) entries.push_back(Entry{0, {}, std::string(name), nullptr, 0, 0});
    });
    for_each_chunk(entries.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) read_entry(dfd, entries[i]);
    });
    // Entries whose two metadata reads both failed are dropped here.
    std::erase_if(entries, [](const Entry& e) { return e.kind == nullptr; });

    // Sorting 32-bit indices avoids moving Entry strings; the stable sort keeps readdir order for
    // equal rank and key.
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const Entry& a = entries[x];
        const Entry& b = entries[y];
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.key < b.key;
    });

    // Written as text: for a large folder, building the JSON tree first
    // costs more than the listing itself.
    std::string out = "[";
    out.reserve(entries.size() * 80 + 2);
    for (const std::uint32_t i : order) {
        const Entry& e = entries[i];
        // A size above 1 means an object already follows '[', so a comma separates the next one.
        if (out.size() > 1) out += ',';
        out += "{\"name\":";
        append_json_string(out, e.name);
        // The doubled brace is fmt's escape for the literal '}' closing each object; `kind` is one
        // of three fixed words and needs no escaping.
        fmt::format_to(std::back_inserter(out), ",\"kind\":\"{}\",\"size\":{},\"mtime\":{}}}", e.kind, e.size,
                       e.mtime);
    }
    out += ']';
    inv.defer()->ok_text(std::move(out));
    return Answer::later();
}

Answer list_subdirs(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    auto dir = open_listing(path, "list_subdirs read_dir");
    if (!dir) return std::move(dir).take_error();
    const int dfd = ::dirfd(dir->get());

    struct Name {
        std::string key, name;
    };
    std::vector<Name> names;
    for_each_entry(dir->get(), [&](const dirent& e, std::string_view name) {
        const std::string n(name);
        unsigned char type = e.d_type;
        struct stat st {};
        // Without a type from readdir, an lstat decides it; an entry that cannot be read is
        // skipped.
        if (type == DT_UNKNOWN) {
            if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        // A link counts only when its target is a folder; a dangling link fails stat and is
        // skipped.
        if (type == DT_LNK) {
            if (::fstatat(dfd, n.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
        } else if (type != DT_DIR) {
            return;
        }
        if (!visible_name(name)) return;
        names.push_back(Name{to_lower(n), n});
    });

    // Case-insensitive order; names equal once lower-cased keep readdir order.
    std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.key < b.key; });
    Json out = Json::array();
    for (auto& n : names) out.push_back(std::move(n.name));
    return out;
}

}  // namespace kelto::fs
