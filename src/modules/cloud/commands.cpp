#include "modules/cloud/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/text.h"
#include "modules/cloud/recents.h"
#include "modules/fs/files.h"
#include "modules/fs/support.h"
#include "platform/dirs/dirs.h"

namespace kelto::cloud {
namespace {

constexpr std::size_t kMaxWorkspaces = 256;

struct Marker {
    const char* name;
    const char* kind;
    bool project;
};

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

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> keltocloud_root() {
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
    if (!(xdg && xdg[0] == '/') && !dirs::home_dir()) return std::nullopt;
    return (dirs::data_dir() / "kelto" / "keltocloud-recents.json").string();
}

// The folder's first "*.code-workspace" entry in listing order.
Json code_workspace(const std::string& folder) {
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
    if (!path || !exists(*path)) return std::vector<RecentEntry>{};
    // Non-blocking, so that a FIFO at the path cannot hold the thread.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("read {}: {}", display_path(*path), os_error(errno)));
    std::string text;
    const int err = read_all(fd, text);
    ::close(fd);
    if (err) return fail(fmt::format("read {}: {}", display_path(*path), os_error(err)));
    if (!is_valid_utf8(text)) {
        return fail(fmt::format("read {}: stream did not contain valid UTF-8", display_path(*path)));
    }
    auto entries = parse_recents(text);
    if (!entries) return fail(fmt::format("parse {}: {}", display_path(*path), entries.error()));
    return entries;
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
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
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno == 0) break;
            continue;  // an unreadable entry is skipped
        }
        if (items.size() >= kMaxWorkspaces) break;
        const std::string name = e->d_name;
        if (name.starts_with('.')) continue;
        const std::string folder = fs::join_path(*root, name);
        struct stat st {};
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
    auto read = read_recents(path);
    std::vector<RecentEntry> entries = read ? std::move(*read) : std::vector<RecentEntry>{};
    std::erase_if(entries, [&](const RecentEntry& e) { return e.path == pushed; });
    entries.insert(entries.begin(), RecentEntry{pushed, now_ms()});
    if (entries.size() > kMaxRecents) entries.resize(kMaxRecents);
    if (!path) return recents_json(entries);

    const std::string folder = std::filesystem::path(*path).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", display_path(folder), os_error(ec.value())));
    std::string text;
    try {
        text = format_recents(entries);
    } catch (const std::exception& e) {
        return fail(fmt::format("serialize recents: {}", e.what()));
    }
    // Replaced through a temporary file and a rename: a crash or a full disk
    // leaves the old list whole, and a link at the path is replaced, not
    // written through.
    if (auto written = fs::atomic_write_file(*path, text); !written) {
        return fail(fmt::format("write {}: {}", display_path(*path), written.error()));
    }
    return recents_json(entries);
}

Answer keltocloud_recents_clear(Invocation&) {
    const auto path = recents_path();
    if (!path || !exists(*path)) return Json(nullptr);
    if (::unlink(path->c_str()) != 0) return fail(fmt::format("remove {}: {}", display_path(*path), os_error(errno)));
    return Json(nullptr);
}

}  // namespace kelto::cloud
