/*
 * Checks untrusted text as a URL and hands it to xdg-open, and shows files in the desktop's file
 * manager, with no shell on any path. normalize_url cleans the text the way a browser would, and
 * scope_allows matches that cleaned form against glob patterns. open_url launches only the
 * normalized string that passed the check. launch starts each program through posix_spawnp in a
 * new session and reaps it on a detached thread. reveal_item_in_dir first asks the FileManager1
 * D-Bus service to select the item, and when that fails it opens the parent folder through launch.
 */
#include "platform/opener/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "platform/log/log.h"
#include "platform/url/url.h"

// Passed to posix_spawnp, so every launched program gets our current environment.
extern char** environ;

namespace kelto::opener {
namespace {

constexpr const char* kTarget = "kelto_lib::opener";
// Long enough for a file manager to be started by D-Bus activation.
constexpr int kRevealTimeoutMs = 10000;

// These tests are ASCII-only and ignore the locale, so bytes of multibyte UTF-8 never count as
// letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases the scheme of a pattern such as "HTTPS://*".
std::string pattern_with_lower_scheme(std::string_view pattern) {
    std::string p(pattern);
    auto colon = p.find(':');
    if (colon == std::string::npos) return p;
    for (std::size_t i = 0; i < colon; ++i) {
        // Lowering stops at the first character that cannot be in a scheme, such as '*';
        // characters before it are already lowered and the rest keeps its case.
        if (!is_scheme_char(p[i])) return p;
        p[i] = lower(p[i]);
    }
    return p;
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view url) {
    // The cast to unsigned keeps bytes above 0x7F (negative as char) from counting as controls.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    // The first character must be a letter, so "//host" or "1a:b" is rejected.
    if (out.empty() || !is_alpha(out[0])) return std::nullopt;
    std::size_t i = 0;
    while (i < out.size() && is_scheme_char(out[i])) {
        out[i] = lower(out[i]);
        ++i;
    }
    // Text with no colon directly after the scheme has none: "example.com/a" scans "example.com",
    // meets '/', and is rejected.
    if (i == out.size() || out[i] != ':') return std::nullopt;
    // Web addresses are read in full, so what is checked and opened is the
    // address a browser would load.
    const std::string_view scheme(out.data(), i);
    if (scheme == "http" || scheme == "https") {
        auto parsed = url::parse(out);
        if (!parsed) return std::nullopt;
        // The parser's href replaces the cleaned text, so matching sees its serialized form rather
        // than what was typed.
        return parsed->href();
    }
    // Other schemes such as mailto: come back as the cleaned text with only the scheme lowered.
    return out;
}

// Backtracking is iterative: star holds the latest '*' and mark the text position it began at, and
// on a mismatch that star takes one more character. For "a*c" on "abbc" the star takes "bb", then
// 'c' matches. Comparison is case-sensitive, and '?' takes one byte.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool scope_allows(std::string_view url, std::span<const std::string_view> patterns) {
    auto normalized = normalize_url(url);
    if (!normalized) return false;
    // An empty pattern list allows nothing.
    for (std::string_view pattern : patterns) {
        if (glob_match(pattern_with_lower_scheme(pattern), *normalized)) return true;
    }
    return false;
}

Status launch(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("nothing to launch");
    std::vector<char*> args;
    // posix_spawnp takes non-const pointers; the strings in argv outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Children get SIGPIPE back at its default and no blocked signals; their
    // own session keeps them out of our terminal's signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads /dev/null instead of our standard input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    // posix_spawnp returns its error number in rc instead of setting errno.
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", argv[0], os_error(rc)));

    // Some openers run the program they start in the foreground, so the
    // answer does not wait for them.
    std::thread([pid, name = argv[0]] {
        int status = 0;
        // The wait is retried after EINTR; on any other failure status stays 0 and nothing is
        // logged.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            log::warn(kTarget, "{} exited with status {}", name, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            log::warn(kTarget, "{} was ended by signal {}", name, WTERMSIG(status));
    }).detach();
    return {};
}

Status open_url(std::string_view url, std::span<const std::string_view> scope) {
    auto normalized = normalize_url(url);
    // The error message shows the caller's original text, decoded lossily as UTF-8.
    if (!normalized || !scope_allows(*normalized, scope))
        return fail(fmt::format("Not allowed to open url {}", utf8_lossy(url)));
    // The URL is one argv entry, so its characters are never read by a shell.
    return launch({"xdg-open", *normalized});
}

std::string file_uri(std::string_view absolute_path) {
    std::string path(absolute_path);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // When GLib cannot convert the path, for instance a relative one, the raw path is used without
    // percent-encoding.
    if (uri == nullptr) return "file://" + path;
    std::string out(uri);
    g_free(uri);
    return out;
}

Status reveal_item_in_dir(std::string_view path) {
    if (path.empty()) return fail("no path to reveal");
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing; symlinks are not
    // resolved.
    std::filesystem::path item = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // Dot segments go: "/a/./b/../c" becomes "/a/c", while "/a/b/" keeps an empty filename.
    item = item.lexically_normal();
    // "/a/b/" names the folder "/a/b".
    if (!item.has_filename() && item != item.root_path()) item = item.parent_path();
    struct stat st{};
    // The item must exist; for a symlink the link itself is checked, not its target.
    if (::lstat(item.c_str(), &st) != 0) return fail(os_error(errno));

    std::string uri = file_uri(item.string());
    GError* error = nullptr;
    // A connection of its own for each reveal: they are rare, and the
    // desktop's bus may differ from the one at start.
    GDBusConnection* bus = nullptr;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        // The flags make it authenticate as a client and register on the message bus, as a session
        // bus connection needs.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (bus != nullptr) {
        // The array ends with nullptr, as the "^as" format in the call needs.
        const gchar* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs,
            nullptr, &error);
        // The connection is closed before the reply is checked, so it is released on success and
        // on failure.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    log::info(kTarget, "the file manager did not take the item ({}); opening its folder", why);

    std::filesystem::path folder = item == item.root_path() ? item : item.parent_path();
    auto opened = launch({"xdg-open", file_uri(folder.string())});
    if (!opened) return fail(fmt::format("cannot reveal {}: {}", utf8_lossy(item.string()), opened.error()));
    return {};
}

}  // namespace kelto::opener
