// Runs the process entry's preparation, then reports what it left behind
// into the file named by its argument: where descriptors 0-2 lead, whether
// SIGPIPE is ignored, and what a write to a pipe without reader gives.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/assembly.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
    kelto::prepare_process();
    if (argc < 2) return 2;
    kelto::log::info("kelto_lib::probe", "logging to standard output works");
    std::string report;
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        report += std::to_string(fd) + "=" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed") + "\n";
    }
    struct sigaction sa{};
    sigaction(SIGPIPE, nullptr, &sa);
    report += std::string("sigpipe=") + (sa.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
    int p[2];
    if (::pipe(p) == 0) {
        ::close(p[0]);
        errno = 0;
        ssize_t w = ::write(p[1], "x", 1);
        report += "write=" + std::to_string(w) + (errno == EPIPE ? " EPIPE" : "") + "\n";
    }
    int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return 3;
    if (::write(out, report.data(), report.size()) < 0) return 4;
    ::close(out);
    return 0;
}
