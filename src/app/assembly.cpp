/*
 * Prepares the application process and assembles its core: standard descriptors and SIGPIPE are
 * set up, the configuration is built on a thread with an 8 MiB stack, the launch's bridge key is
 * made, and the core is created over the command table with its managed states registered.
 * Failures end the process at once: fatal aborts, fatal_exit exits with a chosen status after
 * flushing both standard streams, and a failed configuration exits with status 101.
 */
#include "app/assembly.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/bridge_key.h"
#include "app/config.h"
#include "app/command_table.h"
#include "core/core.h"
#include "modules/agent_shell/state.h"
#include "modules/pty/state.h"
#include "modules/secrets/state.h"
#include "platform/log/log.h"
#include "platform/threads/thread_name.h"

namespace kelto {
namespace startup {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void fatal_exit(const std::string& message, int status) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(status);
}

// Builds the configuration on a thread with an 8 MiB stack and waits.
AppContext build_context() {
    struct Job {
        std::optional<AppContext> context;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread{};
    // `job` stays in this frame; the thread writes into it, and pthread_join below waits for the
    // thread to finish before `job` is read.
    if (pthread_attr_setstacksize(&attr, 8388608) != 0 ||
        pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                auto* j = static_cast<Job*>(arg);
                // Every exception is caught inside the thread, because one escaping the start
                // routine would terminate the process; its message is kept in `failure` instead.
                try {
                    j->context = config::generate_context();
                } catch (const std::exception& e) {
                    j->failure = e.what();
                } catch (...) {
                    j->failure = "unknown failure";
                }
                return nullptr;
            },
            &job) != 0) {
        fatal("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "failed to create the application configuration: %s\n", job.failure.c_str());
        std::fflush(stderr);
        // std::exit, unlike fatal, runs normal exit handlers and gives the fixed status 101.
        std::exit(101);
    }
    return std::move(*job.context);
}

std::string bridge_key() {
    auto key = make_bridge_key();
    if (!key) fatal("cannot make the command bridge key: " + key.error());
    return std::move(*key);
}

}  // namespace startup

void register_managed_states(StateRegistry& states) {
    states.manage(std::make_shared<pty::PtyState>());
    states.manage(std::make_shared<agent_shell::ShellState>());
    states.manage(std::make_shared<secrets::SecretsState>());
}

std::unique_ptr<Core> make_core(EventSink& events, MainThread& main_thread, std::size_t workers) {
    auto core = std::make_unique<Core>(events, main_thread, command_table(), workers);
    // The states are registered after the core is constructed, on the registry the core owns.
    register_managed_states(core->states());
    return core;
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that is really closed (F_GETFD fails with EBADF) is reopened. Checking
        // 0, 1 and 2 in order means open usually returns that very number, since it takes the
        // lowest free one; any other number is moved there with dup2.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) std::abort();
        if (opened != fd) {
            if (::dup2(opened, fd) < 0) std::abort();
            ::close(opened);
        }
    }
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of killing
    // the process.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) startup::fatal("failed to ignore SIGPIPE");
    threads::set_current_name("main", false);
}

}  // namespace kelto
