#include "common/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelto {

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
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

}  // namespace kelto
