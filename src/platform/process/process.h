// Child processes: started with an argv, an environment and a working
// directory, in a process group (or session) of their own, with null, piped,
// inherited or given descriptors as standard input, output and error.
//
// Every child starts with every signal at its default disposition (SIGPIPE
// included, though the program ignores it) and an empty signal mask, and
// holds no descriptor of ours but its three standard ones.
//
// One thread may wait for a child while others signal it through its
// `Killer`; a signal never reaches a process that has been reaped, so a
// recycled process id is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace kelto::process {

// An ordered environment: names are unique, later sets replace earlier values.
class Environment {
public:
    // A copy of the program's whole environment.
    static Environment current();

    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

struct Stdio {
    enum class Kind { inherit, null, piped, fd };
    Kind kind = Kind::null;
    int fd = -1;  // for Kind::fd: duplicated into the child; stays ours

    static Stdio inherit() { return {Kind::inherit, -1}; }
    static Stdio null() { return {Kind::null, -1}; }
    static Stdio piped() { return {Kind::piped, -1}; }
    static Stdio from(int fd) { return {Kind::fd, fd}; }
};

enum class Grouping {
    own_group,    // a new process group led by the child
    own_session,  // a new session (and group) led by the child
};

struct Command {
    std::string program;            // a path, or a name looked up in the child's PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    Environment env;                // the child's whole environment
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_ = Stdio::null();
    Stdio stdout_ = Stdio::null();
    Stdio stderr_ = Stdio::null();
    Grouping grouping = Grouping::own_group;
    // With Grouping::own_session: made the child's controlling terminal.
    int controlling_terminal = -1;

    explicit Command(std::string program_path, Environment environment = Environment::current())
        : program(std::move(program_path)), env(std::move(environment)) {}
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
};

namespace detail {
struct ChildState {
    pid_t pid = -1;
    UniqueFd pidfd;  // readable once the child has ended; invalid where the kernel has none
    std::mutex mutex;
    std::condition_variable reaped_cv;
    bool reaped = false;
};
}  // namespace detail

// Signals a child for as long as it has not been reaped; afterwards every
// call sends nothing and succeeds.
class Killer {
public:
    Killer() = default;
    explicit Killer(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}

    Status signal(int sig);        // the child's process
    Status signal_group(int sig);  // the child's process group (its id is the child's)
    bool reaped() const;
    // True once the child was reaped, false when `timeout` passed first.
    bool wait_reaped(std::chrono::milliseconds timeout) const;

private:
    Status send(pid_t target, int sig);
    std::shared_ptr<detail::ChildState> state_;
};

class Child {
public:
    Child() = default;
    Child(Child&&) = default;
    Child& operator=(Child&&) = default;

    pid_t pid() const { return state_ ? state_->pid : -1; }
    Killer killer() const { return Killer(state_); }

    // Blocks until the child ends and reaps it. Call from one thread only.
    // Another thread's Killer may signal the child up to the reaping.
    Result<ExitStatus> wait();
    // Reaps the child when it has ended; nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // As try_wait, after waiting at most `timeout` for the child to end.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

    // The parent's ends of piped standard descriptors (invalid otherwise).
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;

private:
    friend Result<Child> spawn(const Command& command);
    Result<ExitStatus> reap();
    std::shared_ptr<detail::ChildState> state_;
};

// Waits until `fd` is readable and reads at most `size` bytes from it: the
// count read (0 at the end of the stream), or nullopt once `deadline`
// passed first.
Result<std::optional<std::size_t>> read_before(int fd, char* data, std::size_t size,
                                               std::chrono::steady_clock::time_point deadline);

// Starts the command. A failure to start (a missing program, a working
// directory that cannot be entered, ...) is reported here with the system's
// text, and no process is left behind.
Result<Child> spawn(const Command& command);

}  // namespace kelto::process
