/*
 * Drives the test app as a child process through HostClient over JSON lines: each request takes
 * the next id from one counter, and op waits up to 60 seconds for the reply carrying that id. eval
 * builds on op, value on eval, and wait_until polls eval, so every page script takes the same
 * path. Failures are recorded as non-fatal test failures and answered with an err reply or null,
 * so the test goes on. After a restart, wait_ready must be called again before the new process is
 * driven.
 */
#include "app_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelto::testing {

AppControl::AppControl(const std::string& home, const std::map<std::string, std::optional<std::string>>& env,
                       bool real_main_page) {
    HostOptions options;
    options.program = KELTO_DESK_TEST_APP;
    // The real main page boots, calls commands and shows its window by
    // itself; most tests decide that themselves on a quiet page.
    options.extra_args = {KELTO_SHELL_TEST_PAGES};
    if (!real_main_page) options.extra_args.push_back("--main-page=__test__/blank.html");
    options.env = {{"HOME", home},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_STATE_HOME", std::nullopt}};
    // Entries from the caller replace the defaults, so a test may set HOME or an XDG folder back.
    for (const auto& [k, v] : env) options.env[k] = v;
    host_ = std::make_unique<HostClient>(options);
    if (!wait_ready()) ADD_FAILURE() << "the app did not start";
}

bool AppControl::wait_ready() {
    auto ready =
        host_->wait_for([](const SortedJson& j) { return j.contains("ready"); }, std::chrono::seconds(60));
    // A restarted app is not our child, yet it and its web processes must end
    // before the test's folders go.
    if (ready && ready->contains("pid") && (*ready)["pid"].get<pid_t>() != host_->pid())
        host_->also_wait_for((*ready)["pid"].get<pid_t>());
    return ready.has_value();
}

void AppControl::send(SortedJson request) {
    // Even an unanswered op uses up an id, so no later reply can be mistaken for it.
    request["id"] = next_++;
    host_->send_raw(request.dump());
}

SortedJson AppControl::op(SortedJson request) {
    int id = next_++;
    request["id"] = id;
    host_->send_raw(request.dump());
    auto reply = host_->wait_for(
        [id](const SortedJson& j) { return j.contains("id") && j["id"].is_number() && j["id"].get<int>() == id; },
        std::chrono::seconds(60));
    if (!reply) {
        ADD_FAILURE() << "no reply to " << request.dump();
        return SortedJson{{"err", "no reply"}};
    }
    return *reply;
}

SortedJson AppControl::eval(const std::string& window, const std::string& js) {
    auto r = op({{"op", "eval"}, {"window", window}, {"js", js}});
    // An error from the control channel itself takes the shape of a page throw, with evalError set
    // and isString false, so callers see one format.
    if (r.contains("err")) return SortedJson{{"thrown", r["err"]}, {"isString", false}, {"evalError", true}};
    return r["ok"];
}

SortedJson AppControl::value(const std::string& window, const std::string& js) {
    auto r = eval(window, js);
    if (!r.is_object() || !r.contains("value")) {
        ADD_FAILURE() << "script in " << window << " failed: " << r.dump() << "\n" << js;
        return nullptr;
    }
    return r["value"];
}

bool AppControl::wait_until(const std::string& window, const std::string& expression, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The double negation makes the result a boolean, so only a truthy expression ends the
        // wait; a failed eval simply counts as not yet.
        auto r = eval(window, "return !!(" + expression + ");");
        if (r.is_object() && r.contains("value") && r["value"] == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace kelto::testing
