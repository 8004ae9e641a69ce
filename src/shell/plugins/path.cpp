// The path plug-in: path texts and the base folders pages may ask for.
// Needs no display.
#include <glib.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/dirs/dirs.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "plugin:path|";

// Holds the parts of a call that the path ops need. `args` is a reference, so a `PathCall` must
// not outlive the arguments it was built from.
struct PathCall {
    std::string_view name;
    const SortedJson& args;
    std::string_view identifier;
};

Result<std::string> string_arg(const PathCall& c, const char* key) { return plugins::string_arg(c.name, c.args, key); }
Result<std::vector<std::string>> list_arg(const PathCall& c, const char* key) {
    return plugins::list_arg(c.name, c.args, key);
}

Result<Json> path_text(const fs::path& p) { return Json(p.string()); }

// The base folders pages may ask for, by the numbers the page interface uses.
std::optional<fs::path> base_directory(std::int64_t number, std::string_view identifier) {
    // Maps the page interface's folder numbers to paths. Numbers 4 and 5, and 14 and 15, give the
    // same folder. Numbers 13 to 17 add the app's identifier as a last part. Any other number, or
    // a folder glib or `dirs` cannot supply, gives `nullopt`, which `resolve_directory` reports as
    // "unknown path".
    const fs::path app{std::string(identifier)};
    auto special = [](GUserDirectory d) -> std::optional<fs::path> {
        const char* dir = g_get_user_special_dir(d);
        if (!dir) return std::nullopt;
        return fs::path(dir);
    };
    switch (number) {
        case 1: return special(G_USER_DIRECTORY_MUSIC);
        case 2: return fs::path(g_get_user_cache_dir());
        case 3: return dirs::config_dir();
        case 4:
        case 5: return dirs::data_dir();
        case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
        case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
        case 8: return special(G_USER_DIRECTORY_PICTURES);
        case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
        case 10: return special(G_USER_DIRECTORY_VIDEOS);
        case 11: {
            auto exe = dirs::own_executable();
            if (!exe) return std::nullopt;
            return fs::path(*exe).parent_path();
        }
        case 12: return fs::path(g_get_tmp_dir());
        case 13: return dirs::config_dir() / app;
        case 14:
        case 15: return dirs::data_dir() / app;
        case 16: return fs::path(g_get_user_cache_dir()) / app;
        case 17: return dirs::state_dir() / app;
        case 18: return special(G_USER_DIRECTORY_DESKTOP);
        case 19: {
            auto home = dirs::home_dir();
            if (!home) return std::nullopt;
            return *home / ".local/bin";
        }
        case 20: return dirs::data_dir() / "fonts";
        case 21: return dirs::home_dir();
        case 22: {
            const char* runtime = g_getenv("XDG_RUNTIME_DIR");
            if (!runtime || !*runtime) return std::nullopt;
            return fs::path(runtime);
        }
        case 23: return special(G_USER_DIRECTORY_TEMPLATES);
        default: return std::nullopt;
    }
}

struct PathOp {
    std::string_view op;
    Result<Json> (*run)(const PathCall&);
};

// Both `path_command` and `install_path` walk this table, so an entry added here is both
// registered and dispatched.
const PathOp kOps[] = {
    {"basename", [](const PathCall& c) -> Result<Json> {
        auto path = string_arg(c, "path");
        if (!path) return std::move(path).take_error();
        // If the path ends in a slash, the normal form has no file name, so the parent's is used:
        // `/a/b/` gives `b`. A path of `.` has no parent name and fails.
        std::string base = fs::path(*path).lexically_normal().filename().string();
        if (base.empty() || base == ".") base = fs::path(*path).parent_path().filename().string();
        if (base.empty()) return fail("Couldn't get the basename");
        if (auto e = c.args.find("ext"); e != c.args.end() && e->is_string()) {
            std::string ext = e->get<std::string>();
            // The suffix is removed only when the name is longer than it. `a.txt` with `.txt`
            // gives `a`, but `.txt` itself stays whole.
            if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
                base.resize(base.size() - ext.size());
        }
        return Json(base);
    }},
    {"dirname", [](const PathCall& c) -> Result<Json> {
        auto path = string_arg(c, "path");
        if (!path) return std::move(path).take_error();
        fs::path p(*path);
        // A trailing slash is dropped first, so `/a/b/` gives `/a`. The root and bare names such
        // as `a` have no parent and fail.
        if (p.has_filename() == false) p = p.parent_path();
        if (!p.has_parent_path() || p.parent_path() == p) return fail("Couldn't get the parent directory");
        return path_text(p.parent_path());
    }},
    {"extname", [](const PathCall& c) -> Result<Json> {
        auto path = string_arg(c, "path");
        if (!path) return std::move(path).take_error();
        // Answers the last extension without its dot: `x.tar.gz` gives `gz`. A name ending in a
        // dot, or one like `.bashrc` with no extension, fails.
        std::string ext = fs::path(*path).extension().string();
        if (ext.size() < 2) return fail("Couldn't get the extension of the file");
        return Json(ext.substr(1));
    }},
    {"is_absolute", [](const PathCall& c) -> Result<Json> {
        auto path = string_arg(c, "path");
        if (!path) return std::move(path).take_error();
        return Json(fs::path(*path).is_absolute());
    }},
    {"normalize", [](const PathCall& c) -> Result<Json> {
        auto path = string_arg(c, "path");
        if (!path) return std::move(path).take_error();
        if (path->empty()) return Json(".");
        return path_text(fs::path(*path).lexically_normal());
    }},
    {"join", [](const PathCall& c) -> Result<Json> {
        auto paths = list_arg(c, "paths");
        if (!paths) return std::move(paths).take_error();
        fs::path out;
        // With `/=`, an absolute part replaces everything before it, so `["a", "/b"]` gives `/b`.
        // An empty list gives an empty text.
        for (const auto& p : *paths) out /= p;
        return path_text(out.lexically_normal());
    }},
    {"resolve_directory", [](const PathCall& c) -> Result<Json> {
        auto d = c.args.find("directory");
        if (d == c.args.end() || !d->is_number_integer()) return fail("invalid args `directory`: expected a number");
        auto base = base_directory(d->get<std::int64_t>(), c.identifier);
        if (!base) return fail("unknown path");
        // The optional `path` is appended under the base folder; if it is absolute, it replaces
        // the base.
        if (auto p = c.args.find("path"); p != c.args.end() && p->is_string()) *base /= p->get<std::string>();
        return path_text(base->lexically_normal());
    }},
    {"resolve", [](const PathCall& c) -> Result<Json> {
        auto paths = list_arg(c, "paths");
        if (!paths) return std::move(paths).take_error();
        std::error_code ec;
        // Starts from the current folder. If that cannot be read, the error is ignored and the
        // result is built from the given parts alone.
        fs::path out = fs::current_path(ec);
        for (const auto& p : *paths) out /= p;
        return path_text(out.lexically_normal());
    }},
};

}  // namespace

// A name with the wrong prefix and an unknown op under the right prefix get the same rejection
// text.
Result<Json> path_command(std::string_view name, const SortedJson& args, std::string_view identifier) {
    if (name.substr(0, kPrefix.size()) == kPrefix) {
        for (const PathOp& op : kOps) {
            if (op.op == name.substr(kPrefix.size())) return op.run(PathCall{name, args, identifier});
        }
    }
    return fail(fmt::format("{} is not a path command", name));
}

void install_path(Shell& shell) {
    for (const PathOp& op : kOps) {
        command(shell, std::string(kPrefix) + std::string(op.op),
                [](Shell& s, PluginCall& c) { return path_command(c.name, c.args, s.context().identifier); });
    }
}

}  // namespace kelto::shell::plugins
