#include "modules/tool_use/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "modules/fs/files.h"

namespace kelto::tool_use {
namespace {


// The hooks folder below the workspace root, one component at a time.
constexpr std::array<std::string_view, 3> kHooksComponents = {".github", "java-upgrade", "hooks"};

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool recorded_tool(std::string_view name) { return name == "run_in_terminal" || name.starts_with("appmod-"); }

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

Result<std::string> hooks_dir(const std::string& root) {
    if (trim_white_space(root).empty()) return fail("workspace_root is required");
    if (root.front() != '/') return fail("workspace_root must be absolute");
    std::string dir = root;
    for (auto c : kHooksComponents) dir = join(dir, c);
    return dir;
}

struct SessionPath {
    std::string root;
    std::string hooks;
    std::string file_name;  // "{id}.json"
    std::string path;
};

Result<SessionPath> session_path(const std::string& root, const std::string& id) {
    if (!valid_session_id(id)) return fail(fmt::format("invalid session id: {}", id));
    auto hooks = hooks_dir(root);
    if (!hooks) return std::move(hooks).take_error();
    SessionPath p{root, *hooks, id + ".json", ""};
    p.path = join(p.hooks, p.file_name);
    return p;
}

// The hooks folder opened from the workspace root without following a link
// in any of its components: a cloned repository may plant one to send
// records or reads elsewhere. The components are opened as paths only, so
// a folder the user may search but not read is no obstacle, as it is none
// to `>>`. A missing component gives an invalid fd when `create` is false.
Result<UniqueFd> open_hooks(const std::string& root, bool create) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (!create && (errno == ENOENT || errno == ENOTDIR)) return UniqueFd();
        return fail(os_error(errno));
    }
    std::string shown = root;
    for (auto component : kHooksComponents) {
        const std::string name(component);
        shown = join(shown, name);
        if (create && ::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
        UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = errno;
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return fail(fmt::format("refusing a symbolic link in the hooks directory: {}", display_path(shown)));
            }
            if (!create && (err == ENOENT || err == ENOTDIR)) return UniqueFd();
            // Something that is no folder holds the name: it was there already.
            return fail(os_error(create && err == ENOTDIR ? EEXIST : err));
        }
        dir = std::move(next);
    }
    return dir;
}

Error link_refused(const SessionPath& p) {
    return fail(fmt::format("refusing a symbolic link as session file: {}", display_path(p.path)));
}

Error not_regular(const SessionPath& p) {
    return fail(fmt::format("refusing a session file that is not a regular file: {}", display_path(p.path)));
}

// Appends `line` in one write where the file takes it whole. A write cut
// short (a full disk, the file size limit) is taken back to where it began,
// so the next record does not continue the partial line. 0 or the errno;
// kWroteNothing when the file took no bytes and gave no error.
int append_record(int fd, std::string_view line) {
    std::size_t written = 0;
    int err = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = kWroteNothing;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (err == 0 || written == 0) return err;
    // With O_APPEND the offset stands at the end of what was written; the
    // partial line is cut off only while nothing was appended after it.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= static_cast<off_t>(written) && ::fstat(fd, &st) == 0 && st.st_size == end)
        (void)::ftruncate(fd, end - static_cast<off_t>(written));
    return err;
}

std::string recorded_at() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (ms < 0) ms = 0;
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm {};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

Answer tool_use_record(Invocation& inv) {
    const std::string tool(trim_white_space(inv.args().str("toolName")));
    if (!recorded_tool(tool)) {
        Json out = Json::object();
        out["recorded"] = false;
        out["reason"] = "filtered";
        out["path"] = nullptr;
        return out;
    }
    const std::string& id = inv.args().str("sessionId");
    auto p = session_path(inv.args().str("workspaceRoot"), id);
    if (!p) return std::move(p).take_error();

    std::error_code ec;
    std::filesystem::create_directories(p->root, ec);
    if (ec) return fail(os_error(ec.value()));
    auto hooks = open_hooks(p->root, true);
    if (!hooks) return std::move(hooks).take_error();

    std::string line = "{\"recorded_at\":";
    append_json_string(line, recorded_at());
    line += ",\"tool_name\":";
    append_json_string(line, tool);
    line += ",\"session_id\":";
    append_json_string(line, id);
    line += ",\"payload\":";
    line += dump_compact(inv.args().opt_json("payload").value_or(SortedJson()));
    line += "}\n";

    // Non-blocking, so that a FIFO at the name answers at once.
    UniqueFd file(::openat(hooks->get(), p->file_name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!file) {
        const int err = errno;
        if (err == ELOOP) return link_refused(*p);
        struct stat st {};
        if (err != EISDIR && ::fstatat(hooks->get(), p->file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return not_regular(*p);
        return fail(os_error(err));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return not_regular(*p);
    // One write for the whole line: appends of other processes never land
    // inside it.
    const int err = append_record(file.get(), line);
    if (err > 0) return fail(os_error(err));
    if (err == kWroteNothing) return fail("failed to write whole buffer");

    Json out = Json::object();
    out["recorded"] = true;
    out["reason"] = nullptr;
    out["path"] = display_path(p->path);
    return out;
}

Answer tool_use_list_sessions(Invocation& inv) {
    auto hooks_path = hooks_dir(inv.args().str("workspaceRoot"));
    if (!hooks_path) return std::move(hooks_path).take_error();
    Json out = Json::object();
    out["hooks_dir"] = display_path(*hooks_path);
    out["sessions"] = Json::array();

    auto hooks = open_hooks(inv.args().str("workspaceRoot"), false);
    if (!hooks) return std::move(hooks).take_error();
    if (!hooks->valid()) return out;
    // Listing needs the folder itself readable; its ancestors need not be.
    UniqueFd listed(::openat(hooks->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return fail(os_error(errno));
    DIR* dir = ::fdopendir(listed.get());
    if (!dir) return fail(os_error(errno));
    listed.release();
    std::vector<std::string> ids;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            const int err = errno;
            ::closedir(dir);
            if (err) return fail(os_error(err));
            break;
        }
        const std::string_view name = e->d_name;
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        const std::string_view stem = name.substr(0, dot);
        if (valid_session_id(stem)) ids.emplace_back(stem);
    }
    std::sort(ids.begin(), ids.end());
    out["sessions"] = ids;
    return out;
}

Answer tool_use_read_session(Invocation& inv) {
    auto p = session_path(inv.args().str("workspaceRoot"), inv.args().str("sessionId"));
    if (!p) return std::move(p).take_error();
    auto hooks = open_hooks(p->root, false);
    if (!hooks) return std::move(hooks).take_error();
    if (!hooks->valid()) return Json("");
    UniqueFd file(::openat(hooks->get(), p->file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) return link_refused(*p);
        if (errno == ENOENT) return Json("");
        return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return Json("");
    const auto too_large = [&](std::uint64_t size) -> Error {
        return fail(fmt::format("session file is too large to read: {} bytes (limit {} bytes): {}", size,
                                fs::kReadLimit, display_path(p->path)));
    };
    if (static_cast<std::uint64_t>(st.st_size) > fs::kReadLimit) return too_large(st.st_size);
    // Capped too, for a file that grows while it is read.
    std::string data;
    if (const int err = read_at_most(file.get(), fs::kReadLimit + 1, data)) return fail(os_error(err));
    if (data.size() > fs::kReadLimit) return too_large(data.size());
    if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return Json(std::move(data));
}

Answer tool_use_purge_session(Invocation& inv) {
    auto p = session_path(inv.args().str("workspaceRoot"), inv.args().str("sessionId"));
    if (!p) return std::move(p).take_error();
    auto hooks = open_hooks(p->root, false);
    if (!hooks) return std::move(hooks).take_error();
    if (!hooks->valid()) return Json(false);
    struct stat st {};
    if (::fstatat(hooks->get(), p->file_name.c_str(), &st, 0) != 0) return Json(false);
    // The entry itself: a link goes, its target stays.
    if (::unlinkat(hooks->get(), p->file_name.c_str(), 0) != 0) return fail(os_error(errno));
    return Json(true);
}

}  // namespace kelto::tool_use
