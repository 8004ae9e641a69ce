/*
 * Replaces a file through a temporary beside it: the temporary is created exclusively, filled,
 * given its mode, synced, closed and renamed over the file. Unique temporaries stay flock-locked
 * from creation until after the rename. remove_leftover_temporaries deletes only files whose lock
 * it can take, so it passes over writes still under way in any process. holds lets an unchanged
 * file be skipped, and write_file_atomically turns a WriteFailure into a Status.
 */
#include "platform/files/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace kelto::files {
namespace {

// remove_leftover_temporaries accepts only suffixes made of these characters, so both functions
// depend on this one table.
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string random_suffix() {
    unsigned char bytes[kSuffixLength];
    // When getrandom cannot give all six bytes at once, the fallback mixes the clock, a
    // process-wide counter and the process id. It then steps that value by a fixed multiply-add
    // for each byte; the counter keeps two calls in the same clock tick apart.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned long long> counter{0};
        auto n = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (counter.fetch_add(1) << 40) ^ static_cast<unsigned long long>(::getpid());
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(n);
            n = n * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    std::string out;
    // Each byte picks one of the 62 characters by remainder; sizeof counts the terminating NUL,
    // hence the minus one.
    for (unsigned char b : bytes) out += kSuffixChars[b % (sizeof kSuffixChars - 1)];
    return out;
}

// Opens the temporary file; its path goes to `tmp`. 0 or the errno.
int create_temporary(const std::string& name, bool unique, mode_t mode, std::string& tmp, UniqueFd& out) {
    if (unique) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            tmp = name + random_suffix();
            const int fd = ::open(tmp.c_str(), kCreate, mode);
            if (fd >= 0) {
                // Locked until the rename, so that a clean-up of temporaries
                // left by killed writes passes it over; one that took it
                // before the lock leaves it unlinked, and another is made.
                UniqueFd held(fd);
                struct stat st {};
                // A link count of 0 means a clean-up unlinked the name between the open and the
                // lock. On continue, held closes the descriptor and another name is tried; a
                // failed flock or fstat keeps the file.
                if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) continue;
                out = std::move(held);
                return 0;
            }
            if (errno != EEXIST) {
                tmp = name;
                return errno;
            }
        }
        // After 100 names that all existed, the error is EEXIST and tmp holds only the prefix, as
        // WriteFailure's path describes.
        tmp = name;
        return EEXIST;
    }
    tmp = name;
    int fd = ::open(tmp.c_str(), kCreate, mode);
    // A fixed name is unlinked once and created again; a second EEXIST, from another writer that
    // got there first, is returned as the error.
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno;
        fd = ::open(tmp.c_str(), kCreate, mode);
    }
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

bool holds(const std::filesystem::path& file, std::string_view content) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string have;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        have.append(buf, static_cast<std::size_t>(n));
        // Stops reading as soon as the file is longer than the content. An open or read failure
        // counts as different, so the write goes ahead.
        if (have.size() > content.size()) return false;
    }
    return have == content;
}

}  // namespace

std::optional<WriteFailure> write_atomically(const std::filesystem::path& file, std::string_view content,
                                             const WriteOptions& options) {
    if (options.only_if_changed && holds(file, content)) {
        struct stat st {};
        // The content matches but the bits may not: the permission and special bits are compared,
        // and a failed chmod is ignored.
        if (options.mode && ::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) != *options.mode)
            (void)::chmod(file.c_str(), *options.mode);
        return std::nullopt;
    }
    struct stat old {};
    // lstat keeps a link's target out of this: only a regular file at the path lends its mode.
    const bool keep_mode = !options.mode && ::lstat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const bool set_mode = options.mode || keep_mode;

    const std::string name = options.temp_name.empty() ? file.native() + ".tmp-" : options.temp_name;
    std::string tmp;
    UniqueFd fd;
    // Private until its bits are set.
    if (int err = create_temporary(name, options.unique_temp, set_mode ? 0600 : 0666, tmp, fd))
        return WriteFailure{Step::create, tmp, err};
    auto failed = [&](Step step, int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return WriteFailure{step, tmp, err};
    };
    if (int err = write_all(fd.get(), content)) return failed(Step::write, err);
    // Best effort: file systems without permission bits refuse this.
    if (set_mode) (void)::fchmod(fd.get(), options.mode ? *options.mode : (old.st_mode & 0777));
    if (options.sync) {
        while (::fsync(fd.get()) != 0) {
            if (errno != EINTR) return failed(Step::sync, errno);
        }
    }
    // The lock of a unique temporary lasts until the rename.
    UniqueFd lock(options.unique_temp ? ::dup(fd.get()) : -1);
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return WriteFailure{Step::close, tmp, err};
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return WriteFailure{Step::rename, tmp, err};
    }
    if (options.sync_folder) {
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir)
            while (::fsync(dir.get()) != 0 && errno == EINTR) {
            }
    }
    return std::nullopt;
}

int remove_leftover_temporaries(const std::filesystem::path& file) {
    const std::string prefix = file.filename().native() + ".tmp-";
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return 0;
    // On success fdopendir takes the descriptor and closedir releases it, hence the release; if
    // fdopendir fails, dir_fd still closes it.
    DIR* dir = ::fdopendir(dir_fd.get());
    if (!dir) return 0;
    dir_fd.release();
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // The name must be the prefix plus exactly six characters, so the fixed name "{file}.tmp-"
        // never matches.
        if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) continue;
        const std::string_view suffix = name.substr(prefix.size());
        if (suffix.find_first_not_of(std::string_view(kSuffixChars, sizeof kSuffixChars - 1)) != std::string_view::npos)
            continue;
        struct stat st {};
        const std::string entry(name);
        if (::fstatat(::dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A write still under way (here or in another program) holds its lock.
        UniqueFd candidate(::openat(::dirfd(dir), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // O_NONBLOCK keeps the open from waiting. A live writer's lock makes the non-blocking
        // flock fail, so its file is skipped.
        if (!candidate || ::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::unlinkat(::dirfd(dir), entry.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

Status write_file_atomically(const std::filesystem::path& file, std::string_view content,
                             const WriteOptions& options) {
    auto failure = write_atomically(file, content, options);
    if (!failure) return {};
    // kWroteNothing is not an errno, so it is shown as EIO.
    return fail(os_error(failure->error == kWroteNothing ? EIO : failure->error));
}

}  // namespace kelto::files
