/*
 * Runs one command of a session so that the directory the shell ends in carries over to the next
 * run. session_run draws a marker (a random token and an empty private file in the temporary
 * folder) and wraps the command with cwd_sentinel_script. It runs the result through
 * run_with_timeout in the session's directory. It then reads the directory the script wrote into
 * that file, cuts the marker and what follows it from standard output, and moves the session there
 * when that directory still exists. RemoveOnExit deletes the file however session_run returns.
 */
#include "modules/agent_shell/sessions.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/os_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace kelto::agent_shell {

namespace {

// The longest directory a run's file is read for; a longer one moves nothing.
constexpr std::size_t kDirFileLimit = 65536;

// A POSIX single-quoted string: a quote inside becomes '\''.
std::string sh_quote(std::string_view text) {
    // Each quote closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// getrandom may return fewer bytes than asked, so it is called until all 16 are filled; EINTR is
// retried and any other error fails the run. The bytes become 32 lowercase hex digits, high half
// first: byte 0xa5 gives "a5".
Result<std::string> random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// The run's marker, with its file made empty and private in the temporary folder.
Result<RunMarker> make_marker() {
    auto token = random_token();
    if (!token) return std::move(token).take_error();
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // temp_directory_path reports an error when the temporary folder it finds is not a directory;
    // the run then falls back to /tmp.
    if (ec) dir = "/tmp";
    std::string path = (dir / "kelto-cwd-XXXXXX").string();
    // mkostemp replaces the six X's with a unique name and creates the file for its owner only;
    // O_CLOEXEC keeps the descriptor out of child processes. Only the path is needed, for the
    // script's pwd to write into, so the descriptor is closed at once.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot make the session's directory file: " + os_error(errno));
    ::close(fd);
    return RunMarker{std::string(kCwdMarker) + *token, path};
}

// The directory the script wrote, without its line feed; nullopt when it
// wrote none (the command ended the shell, or the run was killed first).
std::optional<std::string> read_dir_file(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link at the path, which then counts as no
    // directory written.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The check runs after each chunk, so a file over 65536 bytes is dropped without being
        // read to its end.
        if (text.size() > kDirFileLimit) return std::nullopt;
    }
    // pwd ends its line with a line feed; text without one is not taken as a directory.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.pop_back();
    return text;
}

// Removes the marker file when it leaves scope. Errors go into the error_code and are ignored, so
// a file that is already gone causes no failure.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

std::string cwd_sentinel_script(std::string_view command, bool fish, const RunMarker& marker) {
    std::string file = marker.dir_file.string();
    std::string script;
    if (fish) {
        script += "eval " + fish_quote(command) + "\n";
        // The status is saved directly after eval; pwd and printf would otherwise replace it.
        script += "set __kelto_rc $status\n";
        script += "pwd >" + fish_quote(file) + "\n";
        script += "printf '\\n%s\\n' " + fish_quote(marker.line) + "\n";
    } else {
        script += "eval " + sh_quote(command) + "\n";
        script += "__kelto_rc=$?\n";
        // >| writes even when the command set noclobber.
        script += "pwd >|" + sh_quote(file) + "\n";
        script += "printf '\\n%s\\n' " + sh_quote(marker.line) + "\n";
    }
    script += "exit $__kelto_rc\n";
    return script;
}

// Example: text "hi\n\n__KELTO_CWD__t\n" with marker "__KELTO_CWD__t" is cut at the marker to
// "hi\n\n" and returned as "hi". rfind takes the last occurrence.
std::optional<std::string> output_before_marker(std::string_view text, std::string_view marker, bool ended) {
    auto at = text.rfind(marker);
    if (at != std::string_view::npos) {
        text = text.substr(0, at);
    } else if (ended) {
        // The cap kept the line feed before the marker, and perhaps a part of it.
        std::string line = "\n" + std::string(marker);
        // The longest prefix of "\n" plus the marker is tried first. For text "abc\n__KEL", k = 6
        // matches "\n__KEL" and leaves "abc". The full line is never tried, since rfind would
        // already have found it.
        for (std::size_t k = std::min(text.size(), line.size() - 1); k > 0; --k) {
            if (text.ends_with(std::string_view(line).substr(0, k))) {
                text.remove_suffix(k);
                break;
            }
        }
    } else {
        // Without the marker and without a written directory, nothing is cut, and session_run
        // keeps standard output as it came.
        return std::nullopt;
    }
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
}

Json session_result_json(const SessionRunResult& result) {
    Json out = run_result_json(result.run);
    out["cwd_after"] = result.cwd_after;
    return out;
}

Result<SessionRunResult> session_run(ShellSession& session, std::string_view command,
                                     const std::optional<std::string>& cwd, std::chrono::seconds timeout) {
    std::string_view trimmed = trim_white_space(command);
    if (trimmed.empty()) return fail("empty command");
    // A cwd argument counts only until the session's first result, and only when it names an
    // existing directory; later runs start where the previous one ended.
    if (session.fresh.load() && cwd && !cwd->empty() && is_directory(*cwd)) session.move_to(*cwd);
    std::string dir = session.current_cwd();
    // Nothing brings the folder back: the session stays, for the caller to close.
    if (!is_directory(dir)) return fail("the session's folder no longer exists: " + dir);

    auto marker = make_marker();
    if (!marker) return std::move(marker).take_error();
    RemoveOnExit remove{marker->dir_file};
    RunShell shell = run_shell();
    auto run = run_with_timeout(shell_command(cwd_sentinel_script(trimmed, shell.fish, *marker), shell), dir, timeout);
    if (!run) return std::move(run).take_error();
    // fresh is cleared only once a run has produced a result, so a run that failed to start leaves
    // the cwd argument usable for the next call.
    session.fresh.store(false);

    SessionRunResult result{std::move(*run), {}};
    // Whether the file holds a directory tells output_before_marker whether the script reached its
    // end.
    auto after = read_dir_file(marker->dir_file);
    if (auto out = output_before_marker(result.run.stdout_text, marker->line, after.has_value()))
        result.run.stdout_text = std::move(*out);
    // An empty or vanished directory leaves the session where it was before the run.
    if (after && !after->empty() && is_directory(*after)) session.move_to(std::move(*after));
    result.cwd_after = session.current_cwd();
    return result;
}

}  // namespace kelto::agent_shell
