/*
 * Works out how many processors the process may use. The affinity mask is counted first, and the
 * online processor count is used when that gives nothing. The result is then lowered by the
 * tightest cgroup CPU quota. For that quota, each line of proc/self/cgroup that names a cgroup v2
 * hierarchy or a v1 cpu hierarchy is matched to its mount in proc/self/mountinfo, and its path is
 * mapped into that mount. The quota files are then read in each folder from that path up to the
 * mount's top.
 */
#include "platform/walk/processors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace kelto::walk {
namespace {

std::optional<std::string> read_text(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    std::string out;
    if (kelto::read_all(fd.get(), out) != 0) return std::nullopt;
    return out;
}

// Always returns at least one piece: empty input gives one empty piece, and a trailing separator
// gives a trailing empty one, so "a\n" split on LF is {"a", ""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Only trailing LF and spaces are cut; leading blanks or any other character make the parse fail,
// while "-1\n" gives -1.
std::optional<std::int64_t> number(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash; a shorter tail or a non-octal digit is
        // copied as it stands. "\040" gives 4*8 = 32.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::optional<unsigned> whole_processors(std::int64_t quota, std::int64_t period) {
    // Rounds up: quota 150000 over period 100000 gives (150000 + 99999) / 100000 = 2. A quota or
    // period of zero or less means no limit, and the result is capped at 1 << 20.
    if (quota <= 0 || period <= 0) return std::nullopt;
    const std::int64_t n = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<std::int64_t>(n, 1 << 20));
}

// The quota one cgroup folder sets, by the hierarchy's version.
std::optional<unsigned> folder_limit(const std::string& dir, bool v2) {
    if (v2) {
        const auto text = read_text(dir + "/cpu.max");
        if (!text) return std::nullopt;
        // Only the first line counts, read as "quota period"; "max" as the quota, or anything but
        // two fields, gives no limit.
        const auto parts = split(std::string_view(*text).substr(0, text->find('\n')), ' ');
        if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
        const auto quota = number(parts[0]), period = number(parts[1]);
        if (!quota || !period) return std::nullopt;
        return whole_processors(*quota, *period);
    }
    const auto quota_text = read_text(dir + "/cpu.cfs_quota_us");
    const auto period_text = read_text(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    const auto quota = number(*quota_text), period = number(*period_text);
    if (!quota || !period) return std::nullopt;
    return whole_processors(*quota, *period);
}

struct Mount {
    std::string root;   // the part of the hierarchy the mount shows
    std::string point;  // where it is mounted
};

// The mount of the v2 hierarchy, or of the v1 one holding the cpu controller.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v2) {
    for (const std::string_view line : split(mountinfo, '\n')) {
        // Before " - " are the mount's own fields, index 3 its root and 4 its mount point. After
        // it come the file system type, the source and the super options, where a v1 mount must
        // list cpu. The first matching line wins.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto fields = split(line.substr(0, dash), ' ');
        const auto tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        if (v2) {
            if (tail[0] != "cgroup2") continue;
        } else {
            const auto opts = split(tail[2], ',');
            if (tail[0] != "cgroup" || std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
        }
        return Mount{unescape(fields[3]), unescape(fields[4])};
    }
    return std::nullopt;
}

// The tightest quota from `path` (in the hierarchy) up to the mount's top.
std::optional<unsigned> hierarchy_limit(const std::string& root, const Mount& mount, std::string path, bool v2) {
    // A mount that shows part of the hierarchy: the path is below its root.
    if (mount.root != "/") {
        // Mount root /a with cgroup path /a/b gives /b; a path outside the mount's root is left as
        // it is.
        if (path == mount.root) {
            path.resize(1);  // "/"
        } else if (path.starts_with(mount.root + "/")) {
            path.erase(0, mount.root.size());
        }
    }
    std::optional<unsigned> best;
    for (;;) {
        // Each step reads root + mount point + path, then drops the last component: /b/c, then /b,
        // then /, and the loop ends once / has been read.
        std::string dir = root;
        dir += mount.point;
        if (path != "/") dir += path;
        if (const auto n = folder_limit(dir, v2)) best = best ? std::min(*best, *n) : *n;
        if (path == "/" || path.empty()) return best;
        const std::size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const std::string& root) {
    const auto cgroups = read_text(root + "/proc/self/cgroup");
    const auto mountinfo = read_text(root + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    std::optional<unsigned> best;
    for (const std::string_view line : split(*cgroups, '\n')) {
        // "id:controllers:path"; the v2 line is "0::path".
        const std::size_t a = line.find(':');
        // A line with fewer than two colons, such as the empty piece after the last LF, is
        // skipped.
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string path(line.substr(b + 1));
        if (path.empty() || path[0] != '/') continue;
        const bool v2 = line.substr(0, a) == "0" && controllers.empty();
        // A v1 line counts only when its controller list, such as cpu,cpuacct, holds cpu.
        if (!v2) {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
        }
        const auto mount = find_mount(*mountinfo, v2);
        if (!mount) continue;
        if (const auto n = hierarchy_limit(root, *mount, path, v2)) best = best ? std::min(*best, *n) : *n;
    }
    return best;
}

std::optional<unsigned> usable_processors() {
    std::optional<unsigned> n;
    // The mask is as large as the kernel's: grow it until the call fits.
    for (std::size_t cpus = 1024; cpus <= (1u << 20) && !n; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        // EINVAL means the mask is smaller than the kernel's, so the size doubles: 1024, 2048, and
        // so on up to 1 << 20, eleven tries in all. Any other error stops the search.
        if (::sched_getaffinity(0, size, set) == 0) {
            n = static_cast<unsigned>(CPU_COUNT_S(size, set));
        } else if (errno != EINVAL) {
            CPU_FREE(set);
            break;
        }
        CPU_FREE(set);
    }
    // A failed affinity call or a count of zero falls back to the online processor count; a
    // sysconf answer of zero or less leaves no number.
    if (!n || *n == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? std::optional<unsigned>(static_cast<unsigned>(online)) : std::nullopt;
    }
    // The quota only lowers the count, and it becomes the answer on its own when neither system
    // count was available.
    if (const auto quota = cgroup_cpu_limit(); quota && n) n = std::min(*n, *quota);
    else if (quota) n = quota;
    return n;
}

}  // namespace kelto::walk
