// Window geometry that survives restarts: the file format, how observations
// fold into the remembered state, and how a saved state is put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace kelto::window_state {

// Attribute bits, as pages pass them to the commands.
enum Flag : std::uint32_t {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kVisible = 8,
    kDecorations = 16,
    kFullscreen = 32,
};
// What this application keeps: everything but visibility.
inline constexpr std::uint32_t kKept = kSize | kPosition | kMaximized | kDecorations | kFullscreen;
static_assert(kKept == 55);

inline constexpr std::string_view kFileName = ".window-state.json";

// One window's remembered state. Size and position are the normal geometry
// (inner size, outer position, logical pixels): while a window is maximized
// or full screen they keep the values it had before, for when it returns.
struct WindowState {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool has_position = false;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool operator==(const WindowState&) const = default;
};

using StateMap = std::map<std::string, WindowState>;

// What the shell sees of a window at one moment.
struct Observation {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
};

// Folds an observation into the state: the geometry is taken only while the
// window is neither maximized nor full screen.
WindowState observe(WindowState state, const Observation& now);

// Copies the attributes named by `flags` from `from` into `into`.
WindowState merge(WindowState into, const WindowState& from, std::uint32_t flags);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// True when enough of the window lies on one of the monitors to be grabbed.
bool on_some_monitor(const Rect& window, std::span<const Rect> monitors);

// How to put a saved state back on a window that is still hidden.
struct RestorePlan {
    std::optional<std::pair<int, int>> size;
    std::optional<std::pair<int, int>> position;
    bool center = false;  // the saved position is on no monitor
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
    std::optional<bool> decorated;
};

RestorePlan plan_restore(const WindowState& saved, std::uint32_t flags, std::span<const Rect> monitors);

// The file: a JSON object from window label to its state. An empty,
// unparsable or malformed file is an error; callers ignore it.
Result<StateMap> parse(std::string_view text);
std::string serialize(const StateMap& states);

// "$XDG_CONFIG_HOME/{identifier}/.window-state.json".
std::filesystem::path default_file(std::string_view identifier);

// The remembered states of all windows, behind one lock.
class Store {
public:
    explicit Store(std::filesystem::path file);

    // Reads the file; a missing file is no state, a bad one is logged at warn
    // and ignored.
    void load();
    std::optional<WindowState> get(std::string_view label) const;
    // Takes the attributes named by `flags` from `state`.
    void put(std::string_view label, const WindowState& state, std::uint32_t flags = kKept);
    // Writes all states, replacing the file in one step.
    Status save() const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    StateMap states_;
};

}  // namespace kelto::window_state
