// An App over recording fakes: events are kept, main-thread work is queued
// until the test runs it, windows are a set of labels.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/command.h"
#include "app/config.h"
#include "core/runtime.h"

namespace kelto::testing {

class RecordedEvents : public EventSink {
public:
    void emit_all(std::string_view event, const Json& payload) override;
    std::vector<std::pair<std::string, Json>> taken();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

class QueuedMainThread : public MainThread {
public:
    void post(std::function<void()> task) override;
    // Waits until `n` tasks are queued (posted by pool tasks), then runs all.
    void run_when_queued(std::size_t n);
    std::size_t queued();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

class FakeWindows : public WindowHost {
public:
    bool has_window(std::string_view label) override { return labels.count(std::string(label)) != 0; }
    bool focus_window(std::string_view label) override {
        focused.emplace_back(label);
        return has_window(label);
    }
    Status build_window(const WindowSpec& spec) override {
        if (refuse_build) return fail(*refuse_build);
        if (has_window(spec.label)) return fail("a window labelled " + spec.label + " already exists");
        built.push_back(spec);
        labels.insert(spec.label);
        return {};
    }

    std::set<std::string> labels;
    std::vector<std::string> focused;
    std::vector<WindowSpec> built;
    std::optional<std::string> refuse_build;
};

struct FakeApp {
    explicit FakeApp(std::size_t workers = 2) : runtime(workers), app{states, runtime, events, main_thread, &windows} {}
    StateRegistry states;
    Runtime runtime;
    RecordedEvents events;
    QueuedMainThread main_thread;
    FakeWindows windows;
    App app;
};

}  // namespace kelto::testing
