// Window geometry: what is remembered, how it comes back, and a file that
// can never stop the start.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/window_state/window_state.h"
#include "support/host_client.h"

namespace kelto::window_state {
namespace {

// Takes position before size but fills the Observation with width and height first; the last field
// is always true here and both flags default to off.
Observation seen(int x, int y, int w, int h, bool maximized = false, bool fullscreen = false) {
    return {w, h, x, y, maximized, fullscreen, true};
}

// WindowState reads as width, height, x, y and four flags: a maximized or full-screen observation
// flips only the sixth or seventh flag and keeps the 900x700 at 100,50 from the normal one, and
// the next normal observation at 120,60 replaces it.
TEST(Observe, MaximizedAndFullScreenKeepTheNormalGeometry) {
    WindowState s{800, 600, 0, 0, false, false, false, true};
    s = observe(s, seen(100, 50, 900, 700));
    s = observe(s, seen(0, 0, 1920, 1080, /*maximized=*/true));
    EXPECT_EQ(s, (WindowState{900, 700, 100, 50, true, true, false, true}));
    s = observe(s, seen(0, 0, 1920, 1080, false, /*fullscreen=*/true));
    EXPECT_EQ(s, (WindowState{900, 700, 100, 50, true, false, true, true}));
    s = observe(s, seen(120, 60, 910, 710));
    EXPECT_EQ(s, (WindowState{910, 710, 120, 60, true, false, false, true}));
}

TEST(Restore, PositionOnNoMonitorIsCentredInstead) {
    const Rect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        int x, y;
        bool kept;
    } cases[] = {
        {100, 100, true},     // on the first monitor
        {2500, 300, true},    // on the second
        {1900, 100, true},    // across both
        {-752, 100, true},    // mostly off to the left, a grip's width still on
        {-753, 100, false},   // less than a grip left on
        {5000, 5000, false},  // a monitor that is gone
        {100, 1060, false},   // only a sliver above the bottom edge
        {3200, 1024, false},  // beyond the corner of the second
    };
    // For the 800-pixel-wide window the edges work out as follows: at x -752 its right 48 pixels
    // lie on the first monitor and it is kept, at -753 only 47 remain and it is centred; at y 1060
    // only 20 pixels sit above the bottom edge. Whatever happens to the position, the size always
    // comes back.
    for (const auto& c : cases) {
        WindowState saved{800, 600, c.x, c.y, true, false, false, true};
        RestorePlan plan = plan_restore(saved, kKept, monitors);
        EXPECT_EQ(plan.position.has_value(), c.kept) << c.x << "," << c.y;
        EXPECT_EQ(plan.center, !c.kept) << c.x << "," << c.y;
        EXPECT_EQ(plan.size, std::make_pair(800, 600));
    }
}

TEST(Restore, FlagsChooseTheAttributesAndVisibilityIsNeverOne) {
    const Rect monitor[] = {{0, 0, 1920, 1080}};
    WindowState saved{640, 480, 10, 20, true, true, false, false};
    RestorePlan all = plan_restore(saved, 0xffffffffu, monitor);
    EXPECT_EQ(all.size, std::make_pair(640, 480));
    EXPECT_EQ(all.position, std::make_pair(10, 20));
    EXPECT_EQ(all.maximized, true);
    EXPECT_EQ(all.fullscreen, false);
    EXPECT_EQ(all.decorated, false);
    // With only size and visibility asked, every other optional stays empty and nothing is
    // centred, since position was never requested.
    RestorePlan only_size = plan_restore(saved, kSize | kVisible, monitor);
    EXPECT_TRUE(only_size.size);
    EXPECT_FALSE(only_size.position || only_size.maximized || only_size.fullscreen || only_size.decorated);
    EXPECT_FALSE(only_size.center);
}

TEST(File, RoundTripsAndRefusesWhatItCannotTrust) {
    StateMap states{{"main", {1024, 700, -30, 40, true, true, false, true}},
                    {"settings", {720, 520, 0, 0, false, false, false, false}}};
    auto back = parse(serialize(states));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, states);

    // Each text must be refused whole: empty or blank, cut off, an array at the top, an entry that
    // is not an object, missing keys, a zero width, a string coordinate, and a number far beyond
    // the integer range.
    const char* bad[] = {
        "",
        "  \n",
        "{\"main\":",
        "[]",
        "{\"main\":3}",
        "{\"main\":{\"width\":800,\"maximized\":false,\"fullscreen\":false,\"decorated\":true}}",
        "{\"main\":{\"width\":0,\"height\":600,\"maximized\":false,\"fullscreen\":false,\"decorated\":true}}",
        "{\"main\":{\"width\":800,\"height\":600,\"x\":\"1\",\"y\":2,\"maximized\":false,\"fullscreen\":false,"
        "\"decorated\":true}}",
        "{\"main\":{\"width\":800,\"height\":600,\"x\":1e300,\"y\":2,\"maximized\":false,\"fullscreen\":false,"
        "\"decorated\":true}}",
    };
    for (const char* text : bad) EXPECT_FALSE(parse(text)) << text;
}

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Store, CorruptFileIsIgnoredThenReplacedOnSave) {
    kelto::testing::TempDir dir;
    std::string file = dir / "nested/.window-state.json";
    std::filesystem::create_directories(dir / "nested");
    // A truncated JSON object; load must leave the store empty rather than fail.
    std::ofstream(file) << "{\"main\": {\"width\": 8";
    Store store(file);
    store.load();
    EXPECT_FALSE(store.get("main"));

    store.put("main", {900, 650, 5, 6, true, true, false, true});
    // Only the size of an entry that exists is taken with this mask.
    store.put("main", {1000, 700, 50, 60, true, false, false, true}, kSize);
    // After the masked put, the size is 1000x700 while position 5,6 and the flags stay from the
    // first put, as the reload confirms.
    ASSERT_TRUE(store.save());
    Store again(file);
    again.load();
    EXPECT_EQ(again.get("main"), (WindowState{1000, 700, 5, 6, true, true, false, true}));
    // The saved text equals serialize of its own parse, so it is written in that form; the folder
    // holding one entry means no other file is left beside it.
    EXPECT_EQ(read_file(file), serialize(*parse(read_file(file))));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "nested"), {}), 1);
}

TEST(Store, MissingFolderIsMadeOnSave) {
    kelto::testing::TempDir dir;
    Store store(dir / "a/b/.window-state.json");
    store.load();
    store.put("main", {800, 600, 0, 0, false, false, false, true});
    ASSERT_TRUE(store.save());
    EXPECT_TRUE(std::filesystem::exists(dir / "a/b/.window-state.json"));
}

}  // namespace
}  // namespace kelto::window_state
