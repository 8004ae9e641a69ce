// The settings window: its address, its attributes, and one window however
// the opens overlap.
#include <gtest/gtest.h>

#include <future>

#include "app/command_table.h"
#include "app/settings_window.h"
#include "core/dispatcher.h"
#include "fake_app_support.h"

namespace kelto {
namespace {

using testing::FakeApp;

TEST(SettingsAddress, TabGoesInUnencodedAndAnEmptyOneIsNone) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "settings.html"},
        {"", "settings.html"},
        {"providers", "settings.html?tab=providers"},
        {"no such tab", "settings.html?tab=no such tab"},
        {"a&b#c d", "settings.html?tab=a&b#c d"},
    };
    // The tab is appended after ?tab= exactly as given, with no percent-encoding, and an empty tab
    // counts as none. For example, "a&b#c d" gives "settings.html?tab=a&b#c d".
    for (const auto& [tab, address] : cases) EXPECT_EQ(settings_page_address(tab), address);
}

// Blocks until the completion callback delivers a Status. The callback runs only once the fake
// main thread has run the one queued job, so the future is read after that job has run.
Status open_and_run(FakeApp& f, std::optional<std::string> tab) {
    std::promise<Status> outcome;
    show_settings_window(f.app, std::move(tab), [&](Status s) { outcome.set_value(std::move(s)); });
    f.main_thread.run_when_queued(1);
    return outcome.get_future().get();
}

TEST(SettingsWindow, BuiltFixedHiddenKeptAboveAndChildOfMain) {
    FakeApp f;
    f.windows.labels = {"main"};
    ASSERT_TRUE(open_and_run(f, "updater"));
    ASSERT_EQ(f.windows.built.size(), 1u);
    const auto& w = f.windows.built[0];
    EXPECT_EQ(w.label, "settings");
    EXPECT_EQ(w.url, "settings.html?tab=updater");
    EXPECT_EQ(w.title, "Settings");
    EXPECT_EQ(w.inner_size.width, 720);
    EXPECT_EQ(w.inner_size.height, 520);
    // Min and max sizes equal the inner size and resizable is false, which fixes the window at 720
    // by 520.
    ASSERT_TRUE(w.min_inner_size && w.max_inner_size);
    EXPECT_EQ(w.min_inner_size->width, 720);
    EXPECT_EQ(w.max_inner_size->height, 520);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_EQ(w.parent, std::optional<std::string>("main"));
    EXPECT_TRUE(f.events.taken().empty());
}

TEST(SettingsWindow, WithoutMainItHasNoParent) {
    FakeApp f;
    // With no main window open, the window is still built, just with no parent.
    ASSERT_TRUE(open_and_run(f, std::nullopt));
    ASSERT_EQ(f.windows.built.size(), 1u);
    EXPECT_FALSE(f.windows.built[0].parent);
}

TEST(SettingsWindow, OpenWindowIsFocusedAndToldTheTabOnlyWhenThereIsOne) {
    FakeApp f;
    // Settings is already open, so each of the three calls focuses it and builds nothing. Only the
    // non-empty tab sends kelto:settings-tab; the empty string and nullopt send no event.
    f.windows.labels = {"main", "settings"};
    ASSERT_TRUE(open_and_run(f, "providers"));
    ASSERT_TRUE(open_and_run(f, ""));
    ASSERT_TRUE(open_and_run(f, std::nullopt));
    EXPECT_TRUE(f.windows.built.empty());
    EXPECT_EQ(f.windows.focused.size(), 3u);
    auto events = f.events.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "kelto:settings-tab");
    EXPECT_EQ(events[0].second, Json("providers"));
}

TEST(SettingsWindow, OverlappingOpensMakeOneWindowAndNoError) {
    FakeApp f;
    f.windows.labels = {"main"};
    std::vector<std::promise<Status>> outcomes(4);
    // All four are in flight before the main thread runs any of them.
    for (auto& o : outcomes) f.runtime.spawn([&f, &o] {
        show_settings_window(f.app, "general", [&o](Status s) { o.set_value(std::move(s)); });
    });
    f.main_thread.run_when_queued(outcomes.size());
    // Every open reports success, including the three that found the window already there.
    for (auto& o : outcomes) EXPECT_TRUE(o.get_future().get());
    EXPECT_EQ(f.windows.built.size(), 1u);
    EXPECT_EQ(f.windows.focused.size(), 3u);
}

// Turns the dispatcher's answer into a single string prefixed ok or err and hands it over through
// a promise. Setting a std::promise twice throws, so each Replies takes exactly one answer.
class Replies : public ReplySink {
public:
    void resolve(std::string json_text) override { done.set_value("ok " + json_text); }
    void reject(std::string text) override { done.set_value("err " + text); }
    std::promise<std::string> done;
};

// Invokes open_settings_window from the real command table as if called from the main window, then
// returns the reply string.
std::string call_command(FakeApp& f, SortedJson args) {
    Dispatcher dispatcher(f.app, command_table());
    auto replies = std::make_shared<Replies>();
    auto answer = replies->done.get_future();
    CommandCall call;
    call.name = "open_settings_window";
    call.payload = std::move(args);
    call.window_label = "main";
    call.responder = std::make_shared<Responder>(call.name, replies);
    EXPECT_TRUE(dispatcher.invoke(std::move(call)));
    // wait_for(0) only polls. A reply given during invoke itself is returned directly, and only
    // otherwise is the one main-thread job run.
    if (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        f.main_thread.run_when_queued(1);
    }
    return answer.get();
}

TEST(OpenSettingsWindowCommand, AnswersNullOrTheShellsErrorText) {
    FakeApp f;
    f.windows.labels = {"main"};
    // refuse_build makes the fake shell fail the build, and its text reaches the caller unchanged
    // after "err".
    f.windows.refuse_build = "the window could not be made a child of main";
    EXPECT_EQ(call_command(f, {{"tab", "about"}}), "err the window could not be made a child of main");
    f.windows.refuse_build.reset();
    // A null tab answers null and yields the plain address with no query.
    EXPECT_EQ(call_command(f, {{"tab", nullptr}}), "ok null");
    EXPECT_EQ(f.windows.built.at(0).url, "settings.html");
    // This open finds the window that the previous call built, so it focuses it and sends the
    // single tab event counted below.
    EXPECT_EQ(call_command(f, {{"tab", "about"}}), "ok null");
    EXPECT_EQ(f.events.taken().size(), 1u);
}

TEST(OpenSettingsWindowCommand, WithoutWindowsItFailsWithAClearText) {
    FakeApp f;
    // With the window host removed, the command fails with its own explanation rather than with a
    // shell error.
    f.app.windows = nullptr;
    EXPECT_EQ(call_command(f, SortedJson::object()),
              "err the settings window cannot be opened: this host has no windows");
}

}  // namespace
}  // namespace kelto
