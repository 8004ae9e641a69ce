/*
 * Descriptor loops that retry after EINTR and hand back an errno rather than throwing, with a
 * guarded file read on top. read_regular_file opens without blocking, checks type and size with
 * fstat, then reads at most limit + 1 bytes, so a file that outgrew its stat is still refused.
 * read_refusal_text turns the outcome into a message.
 */
#include "common/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace kelto {

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write of zero bytes would repeat forever, so it ends the loop.
        if (n == 0) return kWroteNothing;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int read_at_most(int fd, std::size_t cap, std::string& out) {
    char buf[65536];
    std::size_t left = cap;
    while (left > 0) {
        // Never asks for more than is left, so out grows by at most cap; a cap of 0 reads nothing.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

FileRead read_regular_file(int dir_fd, const char* path, std::size_t limit, bool follow_links) {
    FileRead r;
    // Each failure clears text, so a refused read never carries partial contents.
    const auto failed = [&r](FileRead::Outcome outcome, int error) {
        r.outcome = outcome;
        r.error = error;
        r.text.clear();
        return std::move(r);
    };
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(dir_fd, path, flags));
    if (!fd) {
        // O_NOFOLLOW refuses a link with ELOOP: not a file of its own.
        if (!follow_links && errno == ELOOP) return failed(FileRead::Outcome::not_regular, 0);
        return failed(FileRead::Outcome::os_error, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(FileRead::Outcome::os_error, errno);
    // A directory is an os_error with EISDIR, so its message is the system's text rather than "not
    // a regular file".
    if (S_ISDIR(st.st_mode)) return failed(FileRead::Outcome::os_error, EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(FileRead::Outcome::not_regular, 0);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return failed(FileRead::Outcome::too_large, 0);
    if (const int err = read_at_most(fd.get(), limit + 1, r.text)) return failed(FileRead::Outcome::os_error, err);
    // Catches a file longer than its stat size: with limit 100, reading 101 bytes means too_large.
    if (r.text.size() > limit) return failed(FileRead::Outcome::too_large, 0);
    return r;
}

std::string read_refusal_text(const FileRead& read, std::size_t limit) {
    switch (read.outcome) {
        case FileRead::Outcome::read: return {};
        case FileRead::Outcome::os_error: return os_error(read.error);
        case FileRead::Outcome::not_regular: return "not a regular file";
        case FileRead::Outcome::too_large: return "the file is larger than " + std::to_string(limit) + " bytes";
    }
    return {};
}

}  // namespace kelto
