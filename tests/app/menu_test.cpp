// The menu model under the Linux keyboard policy, and what its items do.
#include <gtest/gtest.h>

#include <cctype>

#include "app/menu.h"
#include "fake_app_support.h"

namespace kelto {
namespace {

using testing::FakeApp;

// Runs everything the handler may have queued on the (one-worker) runtime.
void settle(FakeApp& f) {
    // The flag and mutex let the wait finish even if the marker task notifies before this thread
    // reaches cv.wait, because the predicate checks done first and so no wakeup is lost.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing the locals by reference is sound here because settle does not return until the
    // task has set done.
    f.runtime.spawn([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

struct OneWorkerApp : FakeApp {};

// Flattens the bar into one line per menu, so one comparison checks menu order, item order, ids
// and accelerators together. Each item adds its title, then #id and =accelerator when present, and
// each separator adds " |". For example, Quit has no id and gives " Quit=<Primary>q".
TEST(MenuBar, MenusItemsAndAcceleratorsInOrder) {
    std::string flat;
    for (const auto& menu : menu::menu_bar()) {
        flat.append(menu.title).append(":");
        for (const auto& item : menu.items) {
            if (item.role == menu::Role::separator) {
                flat += " |";
                continue;
            }
            flat.append(" ").append(item.title);
            if (!item.id.empty()) flat.append("#").append(item.id);
            if (!item.accelerator.empty()) flat.append("=").append(item.accelerator);
        }
        flat += "\n";
    }
    EXPECT_EQ(flat,
              "Kelto Desk: About Kelto Desk | Settings\u2026#open-settings=<Primary>comma | Quit=<Primary>q\n"
              "Edit: Undo Redo | Cut Copy Paste Select All\n"
              "View: Workspace#goto-workspace=<Primary>1 Terminal#goto-terminal=<Primary>2 "
              "Providers#goto-providers=<Primary>3 Capabilities#goto-capabilities=<Primary>4 "
              "About Build#goto-about=<Primary>5 | Fullscreen=F11\n"
              "Window: Minimize Maximize | Close Window=<Primary><Shift>w\n");
}

TEST(MenuBar, NoAcceleratorTakesAPlainCtrlLetterTheTerminalNeeds) {
    for (const auto& menu : menu::menu_bar()) {
        for (const auto& item : menu.items) {
            std::string_view a = item.accelerator;
            // The loop checks only accelerators that start with <Primary> and contain no <Shift>.
            // rfind at position 0 works as a prefix test.
            if (a.rfind("<Primary>", 0) != 0 || a.find("<Shift>") != std::string_view::npos) continue;
            // 9 is the length of "<Primary>", so key is the rest of the accelerator, for example
            // "comma" or "q".
            std::string_view key = a.substr(9);
            // The cast keeps the argument to isalpha in the unsigned char range for any byte.
            bool letter = key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]));
            // Quit is the one plain Ctrl+letter the desktop convention keeps.
            if (letter) {
                EXPECT_EQ(key, "q") << item.title;
            }
        }
    }
}

TEST(MenuBar, AboutMetadata) {
    auto about = menu::about_metadata();
    EXPECT_EQ(about.name, "Kelto Desk");
    EXPECT_EQ(about.version, "0.6.1");
    EXPECT_EQ(std::string(about.copyright).rfind("\u00A9 ", 0), 0u);
}

TEST(MenuEvents, ViewItemsEmitNavWithTheViewName) {
    FakeApp f;
    f.windows.labels = {"main"};
    const std::pair<const char*, const char*> cases[] = {
        {"goto-workspace", "workspace"}, {"goto-terminal", "terminal"},         {"goto-providers", "providers"},
        {"goto-capabilities", "capabilities"}, {"goto-about", "about"},
    };
    // Events are taken after each id, so an event produced for one id cannot be counted for
    // another. Each id must produce exactly one kelto:nav event whose payload is the view name as
    // a JSON string.
    for (auto [id, view] : cases) {
        menu::handle_menu_event(f.app, id);
        auto events = f.events.taken();
        ASSERT_EQ(events.size(), 1u) << id;
        EXPECT_EQ(events[0].first, "kelto:nav");
        EXPECT_EQ(events[0].second, Json(view));
    }
}

TEST(MenuEvents, NothingHappensWithoutMainOrForOtherIds) {
    FakeApp f(1);
    f.windows.labels = {"settings"};
    // With only a settings window open, even valid ids must do nothing, because there is no main
    // window.
    for (const char* id : {"goto-workspace", "goto-about", "open-settings"}) menu::handle_menu_event(f.app, id);
    f.windows.labels = {"main"};
    // With main present, ids that are unknown, empty, a bare prefix or differently cased must also
    // do nothing, so matching is exact and case-sensitive.
    for (const char* id : {"quit", "", "goto-", "Open-Settings"}) menu::handle_menu_event(f.app, id);
    // Queued work is run before the checks, so anything the handler had deferred would appear in
    // the four expectations below.
    settle(f);
    EXPECT_TRUE(f.events.taken().empty());
    EXPECT_EQ(f.main_thread.queued(), 0u);
    EXPECT_TRUE(f.windows.built.empty());
    EXPECT_TRUE(f.windows.focused.empty());
}

TEST(MenuEvents, SettingsOpensOnceThenFocusesWithoutATabEvent) {
    FakeApp f;
    f.windows.labels = {"main"};
    menu::handle_menu_event(f.app, "open-settings");
    // The open takes effect only after the fake main thread runs the queued job, so each call is
    // followed by run_when_queued(1).
    f.main_thread.run_when_queued(1);
    ASSERT_EQ(f.windows.built.size(), 1u);
    EXPECT_EQ(f.windows.built[0].url, "settings.html");
    // The second open finds the settings window already open, so it focuses that window instead of
    // building a second one. Because there is no tab, no event is sent.
    menu::handle_menu_event(f.app, "open-settings");
    f.main_thread.run_when_queued(1);
    EXPECT_EQ(f.windows.built.size(), 1u);
    EXPECT_EQ(f.windows.focused, std::vector<std::string>{"settings"});
    EXPECT_TRUE(f.events.taken().empty());
}

}  // namespace
}  // namespace kelto
