// The logging facility of all native code: records at info and above, as
// "[date][time][target][LEVEL] message" lines in UTC, to standard output and
// to a log file that is begun afresh once it would pass its size limit.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kelto::log {

enum class Level { error, warn, info, debug, trace };

inline constexpr std::size_t kFileLimit = 40000;

// Writes one record; debug and trace records are dropped before any output.
void write(Level level, std::string_view target, std::string_view message);

inline constexpr bool enabled(Level level) { return level <= Level::info; }

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
// Debug records are discarded everywhere; the arguments are not even formatted.
template <class... A>
void debug(std::string_view, fmt::format_string<A...>, A&&...) {}

// Opens (creating its folder) the log file; a file at or above the limit is
// deleted and begun afresh. When the folder or file cannot be made, logging
// stays on standard output only and says so once at warn.
void open_file(const std::filesystem::path& file);

// Where console lines go: standard output by default; -1 for nowhere.
void set_console(int fd);

// Closes the file; later records go to standard output only.
void close_file();

// "$XDG_STATE_HOME/{identifier}/{product name}.log".
std::filesystem::path default_log_file(std::string_view identifier, std::string_view product_name);

// The line a record becomes, without the newline; `unix_seconds` is the time.
std::string format_line(long long unix_seconds, Level level, std::string_view target, std::string_view message);

}  // namespace kelto::log
