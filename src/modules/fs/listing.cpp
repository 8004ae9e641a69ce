// fs_stat, fs_read_dir and list_subdirs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "modules/fs/commands.h"
#include "modules/fs/support.h"

namespace kelto::fs {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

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
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) return;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        each(*e, name);
    }
}

bool visible_name(std::string_view name) { return is_valid_utf8(name) && !name.empty() && name[0] != '.'; }

struct Entry {
    int rank;
    std::string key;  // lower-cased name
    std::string name;
    const char* kind;
    std::uint64_t size;
    std::uint64_t mtime;
};

int kind_rank(std::string_view kind) { return kind == "dir" ? 0 : kind == "symlink" ? 1 : 2; }

}  // namespace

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
    const int dfd = ::dirfd(dir->get());

    std::vector<Entry> entries;
    for_each_entry(dir->get(), [&](const dirent&, std::string_view name) {
        if (!visible_name(name)) return;
        const std::string n(name);
        struct stat st {};
        const char* kind;
        if (::fstatat(dfd, n.c_str(), &st, 0) == 0) {
            kind = S_ISDIR(st.st_mode) ? "dir" : "file";
        } else if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            kind = "symlink";  // dangling link, loop, or gone between the two reads
        } else {
            return;
        }
        entries.push_back(Entry{kind_rank(kind), to_lower(n), n, kind, static_cast<std::uint64_t>(st.st_size),
                                mtime_ms(st)});
    });

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.key < b.key;
    });

    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(entries.size());
    for (auto& e : entries) {
        Json item = Json::object();
        item["name"] = std::move(e.name);
        item["kind"] = e.kind;
        item["size"] = e.size;
        item["mtime"] = e.mtime;
        out.push_back(std::move(item));
    }
    return out;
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
        if (type == DT_UNKNOWN) {
            if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_LNK) {
            if (::fstatat(dfd, n.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
        } else if (type != DT_DIR) {
            return;
        }
        if (!visible_name(name)) return;
        names.push_back(Name{to_lower(n), n});
    });

    std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.key < b.key; });
    Json out = Json::array();
    for (auto& n : names) out.push_back(std::move(n.name));
    return out;
}

}  // namespace kelto::fs
