// fs_read_file, fs_write_file, fs_create_file, fs_create_dir, fs_rename and
// fs_delete.
#include "modules/fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "modules/fs/commands.h"
#include "modules/fs/support.h"
#include "platform/files/atomic_write.h"
#include "platform/log/log.h"

namespace kelto::fs {
namespace {

// kFileTarget logs write rename failures and kMutateTarget logs delete failures; other failures
// log under kLogTarget.
constexpr std::string_view kFileTarget = "kelto_lib::modules::fs::file";
constexpr std::string_view kMutateTarget = "kelto_lib::modules::fs::mutate";

// Returns 0, the errno or kNulInPath; a path with a NUL is refused before open, since c_str()
// would cut it there. out is set only on success, and O_CLOEXEC is always added.
int open_path(const std::string& path, int flags, mode_t mode, UniqueFd& out) {
    if (has_nul(path)) return kNulInPath;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

Json toolarge(std::uint64_t size) {
    Json out = Json::object();
    out["kind"] = "toolarge";
    out["size"] = size;
    out["limit"] = kReadLimit;
    return out;
}

Json binary(std::uint64_t size) {
    Json out = Json::object();
    out["kind"] = "binary";
    out["size"] = size;
    return out;
}

// Reads at most `cap` bytes; 0 or the error code.
int read_capped(int fd, std::size_t expected, std::size_t cap, std::string& out) {
    // The first size is expected+1, at least 4096 and at most cap: a 10000-byte file gets 10001
    // bytes, so the read that returns 0 needs no growth, and a 100-byte file gets 4096.
    out.resize(std::min(cap, std::max<std::size_t>(expected + 1, 4096)));
    std::size_t got = 0;
    for (;;) {
        // A full buffer doubles up to cap; once cap bytes are read the loop stops, so the caller
        // sees more than its limit as size() == cap.
        if (got == out.size()) {
            if (got == cap) break;
            out.resize(std::min(cap, out.size() * 2));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}


bool is_dir(const std::string& path) {
    struct stat st {};
    return stat_path(path, true, st) == 0 && S_ISDIR(st.st_mode);
}

// Made with mode 0777, which the process umask narrows.
int make_dir(const std::string& path) {
    if (has_nul(path)) return kNulInPath;
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

// mkdir -p: parents made as needed, folders already there accepted.
int create_dir_all(const std::string& path, std::string& failure) {
    // An empty path ends the recursion as success.
    if (path.empty()) return 0;
    int err = make_dir(path);
    if (err == 0) return 0;
    // Errors other than ENOENT, EEXIST among them, count as success only if the path now is a
    // folder, following links.
    if (err != ENOENT) {
        if (is_dir(path)) return 0;
        return err;
    }
    // ENOENT means a parent is missing, so the parent is made first, recursively, and then this
    // folder is tried again.
    const auto split = split_path(path);
    // A path with no parent to make sets a failure text, which fs_create_dir reports in place of
    // the errno.
    if (!split.parent) {
        failure = "failed to create whole tree";
        return EIO;
    }
    if (int e = create_dir_all(std::string(*split.parent), failure)) return e;
    err = make_dir(path);
    // is_dir accepts a folder that something else made between the two mkdir calls.
    if (err == 0 || is_dir(path)) return 0;
    return err;
}

// Removes everything inside the open folder `fd`, walking by descriptors
// only: an entry is opened as a folder with O_NOFOLLOW, so a link, even one
// swapped in for a folder during the walk, is removed as a link.
int clear_dir(int fd) {
    // The name kept in each frame is what unlinks the folder from its parent once it is empty.
    struct Frame {
        DIR* dir;
        std::string name;  // this folder's name in the frame below
    };
    std::vector<Frame> stack;
    const auto close_all = [&] {
        for (auto& f : stack) ::closedir(f.dir);
    };
    // fdopendir takes the descriptor and closedir closes it, so a duplicate keeps the caller's fd
    // open.
    const int top = ::dup(fd);
    if (top < 0) return errno;
    DIR* d = ::fdopendir(top);
    if (!d) {
        const int err = errno;
        ::close(top);
        return err;
    }
    // The top frame's name is never used: the folder behind fd is emptied but not removed here.
    stack.push_back(Frame{d, ""});
    while (!stack.empty()) {
        DIR* cur = stack.back().dir;
        const int cfd = ::dirfd(cur);
        // errno is reset so that a null readdir can tell the end of the folder from an error.
        errno = 0;
        const dirent* e = ::readdir(cur);
        if (!e) {
            if (errno) {
                const int err = errno;
                close_all();
                return err;
            }
            std::string name = std::move(stack.back().name);
            ::closedir(cur);
            stack.pop_back();
            if (stack.empty()) break;
            // ENOENT is accepted, since the folder being already gone meets the goal.
            if (::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                const int err = errno;
                close_all();
                return err;
            }
            continue;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // DT_UNKNOWN comes from filesystems that do not report types, so the entry is tried as a
        // folder as well.
        bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
        if (maybe_dir) {
            const int child = ::openat(cfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                DIR* cd = ::fdopendir(child);
                if (!cd) {
                    const int err = errno;
                    ::close(child);
                    close_all();
                    return err;
                }
                stack.push_back(Frame{cd, std::string(name)});
                continue;
            }
            // An entry that vanished is skipped; ENOTDIR or ELOOP (a link) falls through to unlink
            // the entry itself.
            if (errno == ENOENT) continue;
            if (errno != ENOTDIR && errno != ELOOP) {
                const int err = errno;
                close_all();
                return err;
            }
        }
        // Flag 0 unlinks a non-folder entry, removing a link and not its target.
        if (::unlinkat(cfd, e->d_name, 0) != 0 && errno != ENOENT) {
            const int err = errno;
            close_all();
            return err;
        }
    }
    return 0;
}

// O_NOFOLLOW makes a link at path fail the open, so its target is never cleared; the emptied
// folder itself goes with rmdir.
int remove_tree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = clear_dir(fd);
    ::close(fd);
    if (err) return err;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// Errors that show the RENAME_NOREPLACE flag is unsupported (EINVAL, ENOSYS, EOPNOTSUPP) take the
// fallback; every other errno is returned as is.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return kNulInPath;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    return rename_no_replace_without_flag(from, to);
}

// For a non-folder, link then unlink moves the name, and link fails with EEXIST when the target is
// taken; if the unlink fails, the new link is removed and that error returned.
int rename_no_replace_without_flag(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return kNulInPath;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return 0;
            const int err = errno;
            ::unlink(to.c_str());
            return err;
        }
        // Other link errors, and folders, go on to a check with lstat followed by a plain rename.
        if (errno == EEXIST || errno == EXDEV || errno == ENOENT || errno == ENOTDIR) return errno;
    }
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// O_EXCL makes the create fail with EEXIST on any existing entry, links included; the UniqueFd
// closes the file on return.
int create_empty_file(const std::string& path) {
    UniqueFd fd;
    int err = open_path(path, O_WRONLY | O_CREAT | O_EXCL, 0666, fd);
    if (err != EEXIST) return err;
    // A dangling link: create its target, still without truncating.
    struct stat st {};
    // Without O_TRUNC, a file that appeared at the link's target keeps its content.
    if (stat_path(path, false, st) == 0 && S_ISLNK(st.st_mode)) return open_path(path, O_WRONLY | O_CREAT, 0666, fd);
    return EEXIST;
}

// The temp file stays in the target's folder under a fixed name: "/w/a.txt" is written through
// "/w/.a.txt.kelto.tmp". Each failure step maps to its own message, with rename failures logged as
// warnings.
Status atomic_write_file(const std::string& path, std::string_view content) {
    const auto split = split_path(path);
    if (!split.parent) return fail("path has no parent");
    if (!split.file_name || !is_valid_utf8(*split.file_name)) return fail("path has no file name");
    const std::string tmp = join_path(*split.parent, fmt::format(".{}.kelto.tmp", *split.file_name));
    if (has_nul(tmp)) return fs_op_error("fs_write_file create", tmp, kNulInPath);

    files::WriteOptions options;
    options.temp_name = tmp;
    options.unique_temp = false;
    const auto failure = files::write_atomically(path, content, options);
    if (!failure) return {};
    switch (failure->step) {
        case files::Step::create: return fs_op_error("fs_write_file create", tmp, failure->error);
        case files::Step::write:
        case files::Step::close:
            // kWroteNothing is reported with its own message instead of an errno text.
            if (failure->error == kWroteNothing) {
                log::debug(kLogTarget, "{}({}) failed: {}", "fs_write_file write", display_path(tmp),
                           "failed to write whole buffer");
                return fail("failed to write whole buffer");
            }
            return fs_op_error("fs_write_file write", tmp, failure->error);
        case files::Step::sync: return fs_op_error("fs_write_file sync", tmp, failure->error);
        case files::Step::rename: break;
    }
    const std::string text = error_text(failure->error);
    log::warn(kFileTarget, "fs_write_file rename({} -> {}) failed: {}", display_path(tmp), display_path(path), text);
    return fail(text);
}

Answer fs_read_file(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    struct stat st {};
    // The stat follows links, and the size limit is checked before anything is opened.
    if (int err = stat_path(path, true, st)) return fs_op_error("fs_read_file stat", path, err);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kReadLimit) return toolarge(size);

    // Non-blocking so that a FIFO or device answers at once instead of
    // holding the thread; capped so that a file growing after the stat
    // (or an endless device) is never read past the limit.
    UniqueFd fd;
    if (int err = open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) {
        return fs_op_error("fs_read_file read", path, err);
    }
    std::string data;
    // The cap of kReadLimit+1 lets a file that grew past the limit since the stat show up as too
    // large, which reports the stat size.
    if (int err = read_capped(fd.get(), static_cast<std::size_t>(size), kReadLimit + 1, data)) {
        return fs_op_error("fs_read_file read", path, err);
    }
    if (data.size() > kReadLimit) return toolarge(size);
    const std::size_t probe = std::min(data.size(), kBinaryProbe);
    // A NUL in the first kBinaryProbe bytes, or invalid UTF-8 anywhere, makes the answer "binary".
    if (std::memchr(data.data(), 0, probe) != nullptr || !is_valid_utf8(data)) return binary(size);
    // Written as text: up to 10 MiB need no copy into a JSON tree.
    std::string out;
    // The extra eighth and 64 bytes leave room for escapes and the JSON framing.
    out.reserve(data.size() + data.size() / 8 + 64);
    out += "{\"kind\":\"text\",\"content\":";
    append_json_string(out, data);
    // In fmt, "{}" takes the size and the closing "}}" writes one brace, which closes the object.
    fmt::format_to(std::back_inserter(out), ",\"size\":{}}}", size);
    // The text goes out through the deferred handle, and Answer::later() is returned in place of a
    // value.
    inv.defer()->ok_text(std::move(out));
    return Answer::later();
}

Answer fs_write_file(Invocation& inv) {
    auto status = atomic_write_file(inv.args().str("path"), inv.args().str("content"));
    if (!status) return std::move(status).take_error();
    return Json(nullptr);
}

Answer fs_create_file(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    struct stat st {};
    // The check follows links, so a dangling link passes it and create_empty_file deals with it.
    if (stat_path(path, true, st) == 0) return fail(fmt::format("already exists: {}", display_path(path)));
    // Exclusive, so a file that appeared since the check is never emptied.
    const int err = create_empty_file(path);
    if (err == EEXIST) return fail(fmt::format("already exists: {}", display_path(path)));
    if (err) return fs_op_error("fs_create_file", path, err);
    return Json(nullptr);
}

Answer fs_create_dir(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    struct stat st {};
    if (stat_path(path, true, st) == 0) return fail(fmt::format("already exists: {}", display_path(path)));
    // The tree walk takes an empty parent as done; an empty path itself
    // names no folder, and success would report one made.
    if (path.empty()) return fs_op_error("fs_create_dir", path, ENOENT);
    std::string failure;
    // A failure text set by create_dir_all is reported in place of the errno.
    if (int err = create_dir_all(path, failure)) {
        if (!failure.empty()) {
            log::debug(kLogTarget, "{}({}) failed: {}", "fs_create_dir", display_path(path), failure);
            return fail(failure);
        }
        return fs_op_error("fs_create_dir", path, err);
    }
    return Json(nullptr);
}

Answer fs_rename(Invocation& inv) {
    const std::string& from = inv.args().str("from");
    const std::string& to = inv.args().str("to");
    struct stat st {};
    // The from check follows links, so a dangling link as source reports "not found".
    if (stat_path(from, true, st) != 0) return fail(fmt::format("not found: {}", display_path(from)));
    if (stat_path(to, true, st) == 0) return fail(fmt::format("already exists: {}", display_path(to)));
    if (int err = rename_no_replace(from, to)) {
        // Whatever took the name since the check (or a dangling link that
        // the check could not see) is kept.
        if (err == EEXIST) return fail(fmt::format("already exists: {}", display_path(to)));
        const std::string text = error_text(err);
        log::debug(kLogTarget, "{}({} -> {}) failed: {}", "fs_rename", display_path(from), display_path(to), text);
        return fail(text);
    }
    return Json(nullptr);
}

Answer fs_delete(Invocation& inv) {
    const std::string& path = inv.args().str("path");
    // "link/" and "link/." resolve through the link; the entry to remove is
    // the last component itself, so a link is only ever removed as a link.
    const std::string entry(entry_path(path));
    // ".." is the parent of where it stands (through a link, somewhere else
    // altogether) and a lone "." the folder itself: neither is an entry of
    // its own to remove.
    const std::string_view last = std::string_view(entry).substr(entry.rfind('/') + 1);
    if (last == "." || last == "..") {
        return fail(fmt::format("refusing to remove '.' or '..' directory: {}", display_path(path)));
    }
    struct stat st {};
    // false inspects the entry itself, so a link to a folder is unlinked, not walked.
    if (int err = stat_path(entry, false, st)) return fs_op_error("fs_delete stat", path, err);
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
        // A folder is emptied and removed whole by remove_tree.
        err = remove_tree(entry);
    } else if (::unlink(entry.c_str()) != 0) {
        err = errno;
    }
    if (err) {
        const std::string text = error_text(err);
        log::warn(kMutateTarget, "fs_delete({}) failed: {}", display_path(path), text);
        return fail(text);
    }
    return Json(nullptr);
}

}  // namespace kelto::fs
