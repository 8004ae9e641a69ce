/*
 * Finds the user's home folder, the XDG base folders and the program's own path. The XDG getters
 * fall back to folders under home_dir, and own_executable reads /proc/self/exe.
 */
#include "platform/dirs/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/os_error.h"

namespace kelto::dirs {
namespace {

std::filesystem::path xdg(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // Only an absolute value is taken. Without any home folder the default goes under "/", for
    // example "/.config".
    if (value && *value && value[0] == '/') return value;
    auto home = home_dir();
    return (home ? *home : std::filesystem::path("/")) / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home);
    // The suggested size is only a hint (1024 on glibc): a record with long
    // fields from a directory service needs a larger buffer.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    constexpr std::size_t kMaxBuffer = 1 << 20;
    // Starts at the system hint, or 16384 without one, and doubles on ERANGE up to 1 MiB: a hint
    // of 1024 gives eleven tries, 1024 through 1048576. Any other error, no record or an empty
    // folder ends the search with none.
    for (std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384; size <= kMaxBuffer; size *= 2) {
        std::vector<char> buf(size);
        struct passwd pw{};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) continue;
        if (rc == 0 && found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
        break;
    }
    return std::nullopt;
}

std::filesystem::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path state_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

Result<std::string> own_executable() {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail("cannot find the program's own path: " + os_error(errno));
        // readlink adds no terminator and fills the whole buffer when the path may be cut, so only
        // a shorter result is complete. Otherwise the buffer doubles and the read repeats.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            // Once an update replaced the file, the link names the old one as deleted.
            constexpr std::string_view kDeleted = " (deleted)";
            // The marker is dropped only when the path without it exists.
            if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted) &&
                ::access(buf.substr(0, buf.size() - kDeleted.size()).c_str(), F_OK) == 0)
                buf.resize(buf.size() - kDeleted.size());
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace kelto::dirs
