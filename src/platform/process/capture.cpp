/*
 * Runs a command to its end and collects its output and error into two strings. run_captured
 * overrides the command's standard descriptors, starts it with spawn, and then polls both pipe
 * ends in one loop until each reaches end of stream or fails. A steady-clock deadline bounds the
 * loop, and when it passes, the Killer sends SIGKILL to the child's whole process group. The
 * parent's pipe ends are closed before the child is reaped, and a run that timed out reports no
 * exit code.
 */
#include "platform/process/capture.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kelto::process {

Result<Captured> run_captured(Command command, std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    // Any descriptors the caller put in the command are replaced.
    command.stdin_ = Stdio::null();
    command.stdout_ = Stdio::piped();
    command.stderr_ = Stdio::piped();
    auto started = spawn(command);
    if (!started) return std::move(started).take_error();
    Child child = std::move(*started);
    Killer killer = child.killer();

    Captured result;
    const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    // Index 0 pairs standard output with result.out, and index 1 pairs standard error with
    // result.err.
    UniqueFd* fds[2] = {&child.stdout_fd, &child.stderr_fd};
    std::string* sinks[2] = {&result.out, &result.err};
    char buf[65536];
    while (fds[0]->valid() || fds[1]->valid()) {
        pollfd p[2];
        int count = 0;
        // Closed pipes are left out of the poll set, so which maps each poll slot back to its
        // index.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            p[count] = {fds[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
        int wait_ms = -1;
        if (deadline) {
            // Rounding up means 0.4 ms left waits 1 ms instead of polling with 0 and spinning.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        const int n = ::poll(p, static_cast<nfds_t>(count), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // cannot watch the pipes: reap what there is
        }
        for (int k = 0; k < count; ++k) {
            // A hung-up pipe reports revents too; its read returns 0 and closes it.
            if (p[k].revents == 0) continue;
            UniqueFd& fd = *fds[which[k]];
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        }
    }
    if (result.timed_out) {
        // The whole group: a helper that inherited the pipes goes too.
        (void)killer.signal_group(SIGKILL);
    }
    // Both ends are closed before waiting, so a child that is still writing cannot block the wait
    // on a full pipe.
    child.stdout_fd.reset();
    child.stderr_fd.reset();
    auto status = child.wait();
    if (status) result.status = *status;
    // A signal from the kill stays in the status, but a timed-out run never reports an exit code.
    if (result.timed_out) result.status.code.reset();
    return result;
}

}  // namespace kelto::process
