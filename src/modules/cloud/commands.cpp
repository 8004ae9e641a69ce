/*
 * Serves the cloud module's commands: a listing of the folders at the top of the KeltoCloud root
 * and a most-recently-opened list kept as JSON in the user's data folder. keltocloud_workspaces
 * reads the root and classifies each folder by the marker files inside it. It sorts them newest
 * first. The list commands go through read_recents, which parses with parse_recents. Push and
 * clear first take an exclusive flock on a ".lock" file beside the list, which lock_recents waits
 * for on a detached thread for a bounded time; push then replaces the whole file atomically.
 * Listing takes no lock.
 */
#include "modules/cloud/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "modules/cloud/recents.h"
#include "modules/fs/files.h"
#include "modules/fs/support.h"
#include "platform/dirs/dirs.h"
#include "platform/files/atomic_write.h"

namespace kelto::cloud {
namespace {

// The listing stops at 256 folders, counted in readdir order before sorting, so which folders
// appear follows the directory's order, not their age.
constexpr std::size_t kMaxWorkspaces = 256;

struct Marker {
    const char* name;
    const char* kind;
    bool project;
};

// Order matters: the first marker found sets the kind, so a folder holding both Cargo.toml and
// package.json is "rust". README.md gives "docs" only when no other marker is present and never
// makes a folder a project.
constexpr std::array<Marker, 8> kMarkers = {{
    {"Cargo.toml", "rust", true},
    {"pyproject.toml", "python", true},
    {"go.mod", "go", true},
    {"deno.json", "deno", true},
    {"package.json", "node", true},
    {"Makefile", "make", true},
    {".git", "git", true},
    {"README.md", "docs", false},
}};

// stat follows symbolic links, so a link to a directory counts here and in exists.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> keltocloud_root() {
    // A variable that names no directory is passed over and the home folder's drive path is tried
    // instead.
    if (const char* env = std::getenv("KELTO_KELTOCLOUD_ROOT"); env && is_dir(env)) return std::string(env);
    if (auto home = dirs::home_dir()) {
        const std::string drive = (*home / "Library" / "Mobile Documents" / "com~apple~CloudDocs").string();
        if (is_dir(drive)) return drive;
    }
    return std::nullopt;
}

// "$XDG_DATA_HOME/kelto/keltocloud-recents.json"; none without a home folder
// to default the data folder to.
std::optional<std::string> recents_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME spares the need for a home folder; a relative one counts as
    // unset.
    if (!(xdg && xdg[0] == '/') && !dirs::home_dir()) return std::nullopt;
    return (dirs::data_dir() / "kelto" / "keltocloud-recents.json").string();
}

// The folder's first "*.code-workspace" entry in listing order.
Json code_workspace(const std::string& folder) {
    // JSON null when the folder cannot be opened or holds no such entry; readdir order is the file
    // system's, not alphabetical.
    DIR* d = ::opendir(folder.c_str());
    if (!d) return nullptr;
    Json found = nullptr;
    while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).ends_with(".code-workspace")) {
            found = display_path(fs::join_path(folder, e->d_name));
            break;
        }
    }
    ::closedir(d);
    return found;
}

Result<std::vector<RecentEntry>> read_recents(const std::optional<std::string>& path) {
    // A missing file is an empty list, not a failure, so the first push starts from nothing.
    if (!path || !exists(*path)) return std::vector<RecentEntry>{};
    const auto failed = [&](std::string_view why) { return fail(fmt::format("read {}: {}", display_path(*path), why)); };
    FileRead file = read_regular_file(AT_FDCWD, path->c_str(), fs::kReadLimit);
    switch (file.outcome) {
        case FileRead::Outcome::read: break;
        case FileRead::Outcome::too_large: return failed("the file is larger than 10 MiB");
        default: return failed(read_refusal_text(file, fs::kReadLimit));
    }
    std::string& text = file.text;
    // The text is checked as UTF-8 before parsing, since the reader copies string bytes unchanged.
    if (!is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");
    auto entries = parse_recents(text);
    if (!entries) return fail(fmt::format("parse {}: {}", display_path(*path), entries.error()));
    return entries;
}

// The lock beside the recents file that serialises its read-modify-write
// between programs (two windows, the app and an agent). Readers need none:
// the file is only ever replaced by a rename.
constexpr auto kLockWait = std::chrono::seconds(10);

// Shared through a shared_ptr by lock_recents and its waiting thread, so either may finish first.
// The thread sets done and error; on time-out lock_recents sets abandoned, which tells the thread
// to close the descriptor itself. All fields are read and written under mutex.
struct LockWait {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int error = 0;
};

Result<UniqueFd> lock_recents(const std::string& path) {
    const std::string lock_path = path + ".lock";
    const auto failed = [&](std::string_view why) {
        return fail(fmt::format("lock {}: {}", display_path(lock_path), why));
    };
    // O_NONBLOCK and O_NOCTTY keep a FIFO or terminal put at the lock path from blocking the open
    // or becoming the controlling terminal; O_NOFOLLOW refuses a link. The mode is reduced by the
    // umask.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return failed(os_error(errno));
    // A free lock is taken here, without starting a thread.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    // EINTR is treated like a held lock and goes on to the blocking wait.
    if (errno != EWOULDBLOCK && errno != EINTR) return failed(os_error(errno));
    // Waited for on a thread of its own, in the kernel's queue (a poll
    // could lose every race to a program that pushes without pause), for
    // a bounded time: a program that never lets go must not hold the core.
    auto wait = std::make_shared<LockWait>();
    // From here the raw descriptor has one owner at a time: it is closed at once if the thread
    // cannot start, by the thread if the wait is abandoned, and otherwise by the UniqueFd made
    // after the wait.
    const int raw = fd.release();
    try {
        std::thread([wait, raw] {
            int err = 0;
            // A blocking flock is retried on EINTR; any other error is recorded for the waiting
            // push to report.
            while (::flock(raw, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    err = errno;
                    break;
                }
            }
            try {
                std::lock_guard lock(wait->mutex);
                // Both sides check and set the flags under the mutex, so the descriptor is closed
                // exactly once: either the push gave up first and the thread closes it, or done is
                // set first and the push takes it over.
                if (wait->abandoned) {
                    ::close(raw);
                    return;
                }
                wait->done = true;
                wait->error = err;
                wait->done_cv.notify_all();
            } catch (const std::exception&) {
                // A mutex that cannot be taken: the waiting push times out.
            }
        }).detach();
    } catch (const std::exception& e) {
        ::close(raw);
        return failed(e.what());
    }
    std::unique_lock lock(wait->mutex);
    // The predicate guards against spurious wake-ups; false means ten seconds passed with done
    // still false. abandoned is set while the mutex is still held, so the thread is bound to see
    // it.
    if (!wait->done_cv.wait_for(lock, kLockWait, [&] { return wait->done; })) {
        wait->abandoned = true;  // the thread closes the descriptor
        return failed("another program held it for more than 10 seconds");
    }
    // Wrapped before the error check, so the descriptor is closed on the failure return too.
    UniqueFd held(raw);
    if (wait->error) return failed(os_error(wait->error));
    return held;
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 rather than a wrapped unsigned value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

Answer keltocloud_workspaces(Invocation&) {
    const auto root = keltocloud_root();
    if (!root) return fail("KeltoCloud root not found");
    DIR* d = ::opendir(root->c_str());
    if (!d) return fail(fmt::format("read_dir {}: {}", display_path(*root), os_error(errno)));

    struct Item {
        Json info;
        std::uint64_t modified;
    };
    std::vector<Item> items;
    for (;;) {
        // errno is cleared so that a null from readdir can tell the end of the directory (errno
        // still 0) from an error, after which reading goes on.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno == 0) break;
            continue;  // an unreadable entry is skipped
        }
        if (items.size() >= kMaxWorkspaces) break;
        const std::string name = e->d_name;
        // Hidden names, "." and ".." among them, are skipped.
        if (name.starts_with('.')) continue;
        const std::string folder = fs::join_path(*root, name);
        struct stat st {};
        // lstat does not follow links, so a link to a folder is left out, although the marker
        // checks inside a folder do follow links.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;

        const char* kind = "folder";
        bool project = false;
        for (const auto& m : kMarkers) {
            if (!exists(fs::join_path(folder, m.name))) continue;
            if (std::string_view(kind) == "folder") kind = m.kind;
            project = project || m.project;
        }
        Json info = Json::object();
        info["name"] = display_path(name);
        info["path"] = display_path(folder);
        info["isProject"] = project;
        info["kind"] = kind;
        info["codeWorkspace"] = code_workspace(folder);
        info["modifiedMs"] = fs::mtime_ms(st);
        items.push_back({std::move(info), fs::mtime_ms(st)});
    }
    ::closedir(d);
    // Newest first; stable_sort keeps readdir order among folders with equal times.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.modified > b.modified; });
    Json out = Json::array();
    for (auto& item : items) out.push_back(std::move(item.info));
    return out;
}

Answer keltocloud_recents_list(Invocation&) {
    auto entries = read_recents(recents_path());
    if (!entries) return std::move(entries).take_error();
    return recents_json(*entries);
}

Answer keltocloud_recents_push(Invocation& inv) {
    const std::string& pushed = inv.args().str("path");
    const auto path = recents_path();
    // Drops any entry with the same path (exact string match), puts the pushed path first with the
    // current time and trims to kMaxRecents. Example: pushing b onto [a, b, c] gives [b, a, c].
    const auto pushed_onto = [&](std::vector<RecentEntry> entries) {
        std::erase_if(entries, [&](const RecentEntry& e) { return e.path == pushed; });
        entries.insert(entries.begin(), RecentEntry{pushed, now_ms()});
        if (entries.size() > kMaxRecents) entries.resize(kMaxRecents);
        return entries;
    };
    // Without a place to store the list, the answer is the list as if it had been empty, and
    // nothing is written.
    if (!path) return recents_json(pushed_onto({}));

    // The folder is made before locking because the lock file sits beside the list.
    const std::string folder = std::filesystem::path(*path).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", display_path(folder), os_error(ec.value())));
    auto lock = lock_recents(*path);
    if (!lock) return std::move(lock).take_error();
    // A file that cannot be read fails the push: starting afresh would
    // replace the list that is there.
    auto read = read_recents(path);
    if (!read) return std::move(read).take_error();
    const std::vector<RecentEntry> entries = pushed_onto(std::move(*read));
    std::string text;
    try {
        text = format_recents(entries);
    } catch (const std::exception& e) {
        return fail(fmt::format("serialize recents: {}", e.what()));
    }
    // A text over kReadLimit is refused because read_recents would refuse to read it back.
    if (text.size() > fs::kReadLimit) return fail("serialize recents: the list is larger than 10 MiB");
    // Replaced through a temporary file of its own name and a rename: a
    // crash or a full disk leaves the old list whole, a reader sees the old
    // or the new one, and a link at the path is replaced, not written
    // through. Under the lock, the leftovers of killed pushes can go.
    files::remove_leftover_temporaries(*path);
    if (auto written = files::write_file_atomically(*path, text); !written) {
        return fail(fmt::format("write {}: {}", display_path(*path), written.error()));
    }
    return recents_json(entries);
}

Answer keltocloud_recents_clear(Invocation&) {
    const auto path = recents_path();
    // With no file there is nothing to clear, and no lock is taken.
    if (!path || !exists(*path)) return Json(nullptr);
    auto lock = lock_recents(*path);
    if (!lock) return std::move(lock).take_error();
    // The list is removed under the lock; the lock file itself stays.
    if (::unlink(path->c_str()) != 0) return fail(fmt::format("remove {}: {}", display_path(*path), os_error(errno)));
    return Json(nullptr);
}

}  // namespace kelto::cloud
