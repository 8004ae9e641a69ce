// Writes lines to a descriptor, each in one gathering write (more only when
// a pipe takes part of it), so a caller that serialises its calls never
// interleaves two lines.
//
// Into a pipe, a large owned text goes by reference (vmsplice): the pipe
// holds the pages of the text, not a copy, which saves copying every byte
// of a fast stream. The line must not change until the reader has taken
// it, so it is kept until the pipe holds less than what was written after
// it: waited for a moment after the write, else looked at again on each
// later line. Not a pipe, or vmsplice refused: plain writes. The writer
// must live until the reader has read all it wrote.
//
// Header-only: the test host and the benchmarks share it.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelto::testing {

class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {
        struct stat st {};
        by_reference_ = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    }

    // False once the reader has gone away.
    bool line(std::initializer_list<std::string_view> parts) {
        release_taken();
        iovec iov[8];
        return write_out(iov, gather(parts, iov), false);
    }

    // `text` between `head` and `tail`.
    bool owned_line(std::string_view head, std::string text, std::string_view tail) {
        release_taken();
        if (!by_reference_ || text.size() < kByReference) {
            iovec iov[8];
            return write_out(iov, gather({head, text, tail}, iov), false);
        }
        // The pipe refers to every byte of the line until it is read, the
        // caller's head and tail too: the held entry keeps them all.
        // A long string moves without its bytes moving.
        Held& held = held_.emplace_back(Held{0, std::string(head), std::move(text), std::string(tail)});
        iovec iov[8];
        bool ok = write_out(iov, gather({held.head, held.text, held.tail}, iov), true);
        held.end = written_;
        // A fast reader takes the pipe's last part within a moment: waiting
        // for it frees the text before the next one is made, so no more
        // than one is held, much as a plain write waits for the reader to
        // make room. A reader that is behind is not waited for long.
        auto until = std::chrono::steady_clock::now() + kHoldWait;
        for (release_taken(); !held_.empty() && std::chrono::steady_clock::now() < until; release_taken())
            ::usleep(50);
        return ok;
    }

private:
    static constexpr std::size_t kByReference = 64 * 1024;
    static constexpr std::chrono::milliseconds kHoldWait{20};

    static int gather(std::initializer_list<std::string_view> parts, iovec* iov) {
        int count = 0;
        assert(parts.size() < 8);
        for (auto part : parts) iov[count++] = {const_cast<char*>(part.data()), part.size()};
        iov[count++] = {const_cast<char*>("\n"), 1};
        return count;
    }

    bool write_out(iovec* at, int count, bool by_reference) {
        while (count > 0) {
            ssize_t n = by_reference ? ::vmsplice(fd_, at, count, 0) : ::writev(fd_, at, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (by_reference && errno != EPIPE) {
                    by_reference_ = by_reference = false;  // the rest as plain writes
                    continue;
                }
                return false;
            }
            written_ += static_cast<std::size_t>(n);
            auto left = static_cast<std::size_t>(n);
            while (count > 0 && left >= at->iov_len) {
                left -= at->iov_len;
                ++at;
                --count;
            }
            if (count > 0) {
                at->iov_base = static_cast<char*>(at->iov_base) + left;
                at->iov_len -= left;
            }
        }
        return true;
    }

    // Frees the texts the reader has read all of.
    void release_taken() {
        if (held_.empty()) return;
        int unread = 0;
        if (::ioctl(fd_, FIONREAD, &unread) != 0) return;
        std::size_t taken = written_ - static_cast<std::size_t>(unread);
        while (!held_.empty() && held_.front().end <= taken) held_.pop_front();
    }

    struct Held {
        std::size_t end;  // the stream offset just past the line
        std::string head, text, tail;
    };
    int fd_;
    bool by_reference_ = false;
    std::size_t written_ = 0;
    std::deque<Held> held_;
};

}  // namespace kelto::testing
