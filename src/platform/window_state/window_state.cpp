/*
 * Keeps each window's remembered geometry and modes, keyed by window label. observe folds what the
 * shell sees into a WindowState, merge copies chosen attributes between states, and plan_restore
 * turns a saved state into a RestorePlan after checking the saved position against the monitors.
 * parse and serialize convert a StateMap to and from a JSON object of per-label entries. Store
 * holds that map behind one mutex: load replaces it from the file, put merges into it, get copies
 * out, and save serializes under the lock but creates the folder and writes the file outside it.
 */
#include "platform/window_state/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "platform/dirs/dirs.h"
#include "platform/files/atomic_write.h"
#include "platform/log/log.h"

namespace kelto::window_state {
namespace {

constexpr const char* kTarget = "kelto_lib::window_state";

// A window must show this much of itself on a monitor to count as on it
// (or all of itself in a dimension where it is smaller).
constexpr int kGrip = 48;
// Beyond any real desktop; larger numbers in the file are corruption.
constexpr int kLimit = 1 << 20;

// Reads `key` as an integer in [lo, hi]; a missing key, a non-integer value or an out-of-range one
// yields an error naming the key. The comparison is done on the 64-bit value, so a number like
// 2^40 fails the range check instead of being narrowed into range first.
Result<int> read_int(const SortedJson& entry, const char* key, int lo, int hi) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return fail(fmt::format("\"{}\" is not an integer", key));
    auto v = it->get<std::int64_t>();
    if (v < lo || v > hi) return fail(fmt::format("\"{}\" is out of range", key));
    return static_cast<int>(v);
}

Result<bool> read_bool(const SortedJson& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_boolean()) return fail(fmt::format("\"{}\" is not a boolean", key));
    return it->get<bool>();
}

}  // namespace

// The three modes always follow the observation; the geometry does only while the window is in its
// normal state with a positive size. Example: a window at 800x600 at (10,20) that gets maximized
// keeps 800x600 at (10,20) with maximized true, so un-maximizing can return there.
WindowState observe(WindowState state, const Observation& now) {
    state.maximized = now.maximized;
    state.fullscreen = now.fullscreen;
    state.decorated = now.decorated;
    if (!now.maximized && !now.fullscreen && now.width > 0 && now.height > 0) {
        state.width = now.width;
        state.height = now.height;
        state.x = now.x;
        state.y = now.y;
        state.has_position = true;
    }
    return state;
}

// has_position travels with x and y, so copying the position from a state that never had one
// clears it in `into`.
WindowState merge(WindowState into, const WindowState& from, std::uint32_t flags) {
    if (flags & kSize) {
        into.width = from.width;
        into.height = from.height;
    }
    if (flags & kPosition) {
        into.x = from.x;
        into.y = from.y;
        into.has_position = from.has_position;
    }
    if (flags & kMaximized) into.maximized = from.maximized;
    if (flags & kFullscreen) into.fullscreen = from.fullscreen;
    if (flags & kDecorations) into.decorated = from.decorated;
    return into;
}

// A window counts as on a monitor when its overlap with that single monitor is at least min(width,
// 48) by min(height, 48). Example: monitor {0,0,1920,1080}, window {1900,100,200,100}: the overlap
// is 1920-1900 = 20 wide, under 48, so false; a 30-wide window at x 1890 needs only 30 and passes.
// Edges are summed in long long so x + width cannot overflow int. A window with zero or negative
// size is never on a monitor, and an empty list always gives false.
bool on_some_monitor(const Rect& w, std::span<const Rect> monitors) {
    const int need_w = std::min(w.width, kGrip);
    const int need_h = std::min(w.height, kGrip);
    for (const Rect& m : monitors) {
        const long long left = std::max(w.x, m.x);
        const long long right = std::min<long long>(static_cast<long long>(w.x) + w.width,
                                                    static_cast<long long>(m.x) + m.width);
        const long long top = std::max(w.y, m.y);
        const long long bottom = std::min<long long>(static_cast<long long>(w.y) + w.height,
                                                     static_cast<long long>(m.y) + m.height);
        if (right - left >= need_w && bottom - top >= need_h && need_w > 0 && need_h > 0) return true;
    }
    return false;
}

RestorePlan plan_restore(const WindowState& saved, std::uint32_t flags, std::span<const Rect> monitors) {
    // Masking drops the visibility bit (8) and any unknown bits, whatever the caller passes.
    flags &= kKept;
    RestorePlan plan;
    if ((flags & kSize) && saved.width > 0 && saved.height > 0) plan.size = std::make_pair(saved.width, saved.height);
    if ((flags & kPosition) && saved.has_position) {
        // The size the window will have decides how much of it is visible.
        Rect r{saved.x, saved.y, plan.size ? plan.size->first : saved.width,
               plan.size ? plan.size->second : saved.height};
        // A saved state without a usable size is tested as a 48x48 box at its saved corner.
        if (r.width <= 0 || r.height <= 0) r.width = r.height = kGrip;
        if (on_some_monitor(r, monitors)) {
            plan.position = std::make_pair(saved.x, saved.y);
        } else {
            // No monitor shows enough of the window, so the saved coordinates are dropped in
            // favour of centring.
            plan.center = true;
        }
    }
    if (flags & kMaximized) plan.maximized = saved.maximized;
    if (flags & kFullscreen) plan.fullscreen = saved.fullscreen;
    if (flags & kDecorations) plan.decorated = saved.decorated;
    return plan;
}

// Whitespace-only text counts as empty. Every entry needs width and height in 1..2^20 and the
// three booleans; x and y are optional, but if either is present both must be valid integers in
// ±2^20. The first problem of an entry is reported, and any bad entry fails the whole file.
Result<StateMap> parse(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("the file is empty");
    auto parsed = parse_json(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("the file does not hold an object");
    StateMap states;
    for (const auto& [label, entry] : parsed->items()) {
        if (!entry.is_object()) return fail(fmt::format("the entry of \"{}\" is not an object", label));
        WindowState s;
        std::string problem;
        auto take_int = [&](const char* key, int lo, int hi, int& out) {
            auto v = read_int(entry, key, lo, hi);
            if (v) out = *v;
            else if (problem.empty()) problem = v.error();
        };
        auto take_bool = [&](const char* key, bool& out) {
            auto v = read_bool(entry, key);
            if (v) out = *v;
            else if (problem.empty()) problem = v.error();
        };
        take_int("width", 1, kLimit, s.width);
        take_int("height", 1, kLimit, s.height);
        take_bool("maximized", s.maximized);
        take_bool("fullscreen", s.fullscreen);
        take_bool("decorated", s.decorated);
        // A file holding only x also fails, on the missing y.
        if (entry.contains("x") || entry.contains("y")) {
            take_int("x", -kLimit, kLimit, s.x);
            take_int("y", -kLimit, kLimit, s.y);
            s.has_position = true;
        }
        if (!problem.empty()) return fail(fmt::format("the entry of \"{}\": {}", label, problem));
        states.emplace(label, s);
    }
    return states;
}

// x and y are written only when the position is known, which is what lets parse give has_position
// false back. A state with width or height 0 written here would make parse reject the whole file
// on the next load.
std::string serialize(const StateMap& states) {
    Json root = Json::object();
    for (const auto& [label, s] : states) {
        Json e = Json::object();
        e["width"] = s.width;
        e["height"] = s.height;
        if (s.has_position) {
            e["x"] = s.x;
            e["y"] = s.y;
        }
        e["maximized"] = s.maximized;
        e["fullscreen"] = s.fullscreen;
        e["decorated"] = s.decorated;
        root[label] = std::move(e);
    }
    return root.dump(2) + "\n";
}

std::filesystem::path default_file(std::string_view identifier) {
    return dirs::config_dir() / std::string(identifier) / std::string(kFileName);
}

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

// The file is read without the lock; only the final swap takes it. A missing file (ENOENT) is
// silent, and on any failure the states already held are left as they are.
void Store::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        if (errno != ENOENT) log::warn(kTarget, "cannot read {}: {}", file_.string(), os_error(errno));
        return;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = parse(buf.str());
    if (!parsed) {
        log::warn(kTarget, "ignoring the saved window state in {}: {}", file_.string(), parsed.error());
        return;
    }
    std::lock_guard lock(mutex_);
    states_ = std::move(*parsed);
}

std::optional<WindowState> Store::get(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::string(label));
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

// try_emplace adds a zeroed state for a new label, and later calls reuse the existing entry.
void Store::put(std::string_view label, const WindowState& state, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::string(label));
    // A window seen for the first time takes everything, so no entry is
    // written with a size of zero.
    it->second = merge(it->second, state, inserted ? kKept : (flags & kKept));
}

// Serializing under the lock and writing outside it keeps get and put from waiting on the disk. A
// folder that cannot be created ends the save with the OS message and its error number.
Status Store::save() const {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = serialize(states_);
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    files::WriteOptions options;
    options.mode = 0644;  // a plain user file
    return files::write_file_atomically(file_, text, options);
}

}  // namespace kelto::window_state
