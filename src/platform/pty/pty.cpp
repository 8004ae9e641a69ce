/*
 * Wraps a pseudo-terminal master. open_pair creates the pair and makes the master non-blocking.
 * Readers and Writers are duplicates of the master's descriptor, so they share its open file and
 * that O_NONBLOCK flag. Reader::read waits in poll on the master and, when given, a ReadStop's
 * eventfd, so another thread can end a blocked read. Writer::write_all retries short and
 * would-block writes against a deadline. spawn_on starts a child with the slave as its terminal
 * and standard streams.
 */
#include "platform/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "common/os_error.h"

namespace kelto::pty {

ReadStop::ReadStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Failing to create the eventfd throws, rather than leaving a stop that could never wake a
    // reader.
    if (!fd_) throw std::runtime_error(os_error(errno));
}

void ReadStop::trigger() {
    // The flag is stored before the write, and release pairs with triggered()'s acquire, so a
    // reader woken by poll sees it at the top of its loop. The eventfd is never read, so it stays
    // readable and every later poll returns at once.
    triggered_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
}

namespace {
// A terminal hands out at most about 4 KiB per read.
constexpr std::size_t kBusyRead = 2048;
}  // namespace

Result<std::size_t> Reader::read(char* data, std::size_t size, const ReadStop* stop) {
    // Wait first: a reader that keeps up finds the terminal empty after each
    // read, so a read first would mostly cost a wasted EAGAIN. While a
    // program writes faster than that, each read comes near full and the
    // next one is tried at once, saving the wait's system call.
    for (;;) {
        if (stop && stop->triggered()) return 0;
        if (!busy_) {
            pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
            // Timeout -1 waits with no limit; only a trigger or terminal activity ends the wait.
            int r = ::poll(fds, stop ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno));
            }
            // revents also carries POLLHUP and POLLERR, so a hung-up terminal goes on to the read,
            // which reports the error.
            if (fds[0].revents == 0) continue;  // stopped: checked at the top
        }
        ssize_t n = ::read(fd_.get(), data, size);
        // Example: with size 4096 the bar is min(4096, 2048) = 2048. A read of 3000 sets busy_, so
        // the next call reads without polling. An EAGAIN there clears busy_ (n < 0), and the loop
        // polls.
        busy_ = n >= 0 && static_cast<std::size_t>(n) >= std::min<std::size_t>(size, kBusyRead);
        if (n >= 0) return static_cast<std::size_t>(n);
        // busy_ was just cleared by the failed read, so the next pass waits in poll.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(os_error(errno));
    }
}

Status Writer::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::size_t total = data.size();
    while (!data.empty()) {
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
        // A write of 0 bytes or EAGAIN falls through to here. Example: if 6000 of 10000 bytes went
        // before the deadline, the error says "6000 of 10000".
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return fail(fmt::format("the terminal did not take the input in time ({} ms): {} of {} bytes were written",
                                    timeout.count(), total - data.size(), total));
        }
        pollfd p{fd_.get(), POLLOUT, 0};
        // duration_cast truncates, so 1 ms is added to keep poll from waking just short of the
        // deadline. A poll EINTR simply loops.
        int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno != EINTR) return fail(os_error(errno));
    }
    return {};
}

Status Master::resize(std::uint16_t rows, std::uint16_t cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    // The kernel also sends SIGWINCH to the terminal's foreground process group.
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error(errno));
    return {};
}

Result<UniqueFd> Master::duplicate() const {
    // The duplicate is the lowest free descriptor from 3 up, never a standard stream, and it
    // shares the master's file status flags, O_NONBLOCK included.
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(os_error(errno));
    return UniqueFd(fd);
}

Result<Reader> Master::try_clone_reader() const {
    auto fd = duplicate();
    if (!fd) return std::move(fd).take_error();
    return Reader(std::move(*fd));
}

Result<Writer> Master::take_writer() const {
    auto fd = duplicate();
    if (!fd) return std::move(fd).take_error();
    return Writer(std::move(*fd));
}

Result<Pair> open_pair(std::uint16_t rows, std::uint16_t cols) {
    // O_NOCTTY keeps the master from becoming this process's controlling terminal.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(os_error(errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(os_error(errno));
    int flags = ::fcntl(master.get(), F_GETFL);
    // The Reader's EAGAIN handling and the Writer's deadline both depend on this non-blocking
    // flag.
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno));
    // TIOCGPTPEER opens the slave straight from the master; where that fails, the slave is opened
    // by its name from ptsname_r.
    UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0) return fail(os_error(errno));
        slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave) return fail(os_error(errno));
    }
    Pair pair{Master(std::move(master)), std::move(slave)};
    // On failure both descriptors are released as the UniqueFds go out of scope.
    if (auto st = pair.master.resize(rows, cols); !st) return std::move(st).take_error();
    return pair;
}

Result<process::Child> spawn_on(process::Command command, const UniqueFd& slave) {
    // This replaces whatever grouping, terminal and standard streams the caller set.
    command.grouping = process::Grouping::own_session;
    command.controlling_terminal = slave.get();
    command.stdin_ = process::Stdio::from(slave.get());
    command.stdout_ = process::Stdio::from(slave.get());
    command.stderr_ = process::Stdio::from(slave.get());
    return process::spawn(command);
}

// A status without a code (ended by a signal) maps to 1.
int exit_code_of(const process::ExitStatus& status) { return status.code ? *status.code : 1; }

}  // namespace kelto::pty
