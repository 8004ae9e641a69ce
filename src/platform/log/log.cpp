/*
 * Keeps one process-wide sink, under a mutex, holding the console descriptor and the optional file
 * descriptor with the file's byte count. write formats the line, makes it valid UTF-8, and writes
 * it to the console and then to the file. The file is rotated by deleting and recreating it when
 * the line would push it past kFileLimit. open_file, set_console and close_file change the same
 * sink under the same mutex.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/fd_io.h"
#include "common/text.h"
#include "platform/dirs/dirs.h"

namespace kelto::log {
namespace {

constexpr const char* kTarget = "kelto_lib::log";

struct Sink {
    std::mutex mutex;
    int fd = -1;
    std::size_t size = 0;
    // -1 sends console lines nowhere.
    int console = STDOUT_FILENO;
    std::filesystem::path path;
};

Sink& sink() {
    static Sink* s = new Sink;  // never destroyed: threads may log during exit
    return *s;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    // Reached only for values outside the enum.
    return "INFO";
}

int open_fresh(const std::filesystem::path& path, bool truncate) {
    // O_APPEND places each write at the end; O_NOFOLLOW refuses a symbolic link at the path.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (truncate) flags |= O_TRUNC;
    return ::open(path.c_str(), flags, 0644);
}

// Deletes the file and begins a new empty one; called with the lock held.
void rotate(Sink& s) {
    if (s.fd >= 0) ::close(s.fd);
    ::unlink(s.path.c_str());
    // If the new file cannot be opened, fd stays -1 and later records go only to the console.
    s.fd = open_fresh(s.path, true);
    s.size = 0;
}

}  // namespace

std::string format_line(long long unix_seconds, Level level, std::string_view target, std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r gives UTC and fixed fields: 0 seconds becomes "[1970-01-01][00:00:00][target][INFO]
    // message".
    gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string line = format_line(static_cast<long long>(std::time(nullptr)), level, target, message);
    // Paths and outside texts reach records as raw bytes; the log stays UTF-8.
    if (!is_valid_utf8(line)) line = utf8_lossy(line);
    line += '\n';
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.console >= 0) (void)write_all(s.console, line);
    if (s.fd >= 0) {
        // A file holding 39990 bytes and a 20-byte line gives 40010, which is past the limit, so
        // the file starts over with this line. size > 0 lets a single line longer than the limit
        // go into an empty file instead of rotating without end.
        if (s.size > 0 && s.size + line.size() > kFileLimit) rotate(s);
        // Checked again because rotate may have failed to reopen.
        if (s.fd >= 0) {
            (void)write_all(s.fd, line);
            s.size += line.size();
        }
    }
}

void open_file(const std::filesystem::path& file) {
    std::string problem;
    {
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        s.path = file;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            problem = fmt::format("cannot create the log folder {}: {}; logging to standard output only",
                                  file.parent_path().string(), ec.message());
        } else {
            s.fd = open_fresh(file, false);
            if (s.fd < 0) {
                problem = fmt::format("cannot open the log file {}: {}; logging to standard output only",
                                      file.string(), std::strerror(errno));
            } else {
                struct stat st{};
                // When fstat fails, the size counts as 0.
                s.size = ::fstat(s.fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
                if (s.size >= kFileLimit) rotate(s);
            }
        }
    }
    // The warning is sent after the lock is released, because warn goes through write, which takes
    // the same non-recursive mutex.
    if (!problem.empty()) warn(kTarget, "{}", problem);
}

void set_console(int fd) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.console = fd;
}

void close_file() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.size = 0;
}

std::filesystem::path default_log_file(std::string_view identifier, std::string_view product_name) {
    return dirs::state_dir() / std::string(identifier) / (std::string(product_name) + ".log");
}

}  // namespace kelto::log
