#include "desktop_x.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/wait.h>

namespace kelto::testing {

bool have_window_manager() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DesktopApp::DesktopApp(const std::string& home, std::map<std::string, std::optional<std::string>> env,
                       MainPage main_page) {
    HostOptions options;
    options.program = KELTO_DESK_TEST_APP;
    // The main window runs a quiet test page: the real one shows itself when
    // its boot ends, and these tests decide when windows are shown.
    options.extra_args = {KELTO_SHELL_TEST_PAGES, "--main-page=__test__/blank.html"};
    if (main_page == MainPage::real) options.extra_args.pop_back();
    options.env = {{"HOME", home},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_STATE_HOME", std::nullopt},
                   {"NO_AT_BRIDGE", "1"}};
    for (auto& [k, v] : env) options.env[k] = v;
    host_ = std::make_unique<HostClient>(options);
    if (!wait_ready()) ADD_FAILURE() << "the app did not start";
}

bool DesktopApp::wait_ready() {
    return host_->wait_for([](const SortedJson& j) { return j.contains("ready"); }, std::chrono::seconds(60))
        .has_value();
}

void DesktopApp::send(SortedJson request) {
    request["id"] = next_++;
    host_->send_raw(request.dump());
}

int DesktopApp::wait_ended() {
    std::string stat = "/proc/" + std::to_string(host_->pid()) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string text = read_file(stat);
        auto close = text.rfind(')');
        bool zombie = close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
        if (zombie || text.empty() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = host_->wait_exit();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SortedJson DesktopApp::op(SortedJson request) {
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

SortedJson DesktopApp::eval(const std::string& window, const std::string& js) {
    auto r = op({{"op", "eval"}, {"window", window}, {"js", js}});
    if (r.contains("err")) return SortedJson{{"thrown", r["err"]}};
    return r["ok"];
}

SortedJson DesktopApp::value(const std::string& window, const std::string& js) {
    auto r = eval(window, js);
    if (!r.is_object() || !r.contains("value")) {
        ADD_FAILURE() << "script in " << window << " failed: " << r.dump() << "\n" << js;
        return nullptr;
    }
    return r["value"];
}

bool DesktopApp::wait_until(const std::string& window, const std::string& expression) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = eval(window, "return !!(" + expression + ");");
        if (r.is_object() && r.contains("value") && r["value"] == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool DesktopApp::wait_loaded(const std::string& window) {
    return wait_until(window, "document.readyState === 'complete' && !!window.__KELTO__");
}

bool DesktopApp::visible(const std::string& window) {
    return op({{"op", "visible"}, {"window", window}})["ok"] == true;
}

void DesktopApp::show(const std::string& window) {
    ASSERT_TRUE(wait_loaded(window)) << window;
    value(window, "await __KELTO__.showWindow();");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!visible(window) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Mapped by us is not yet viewable: the window manager frames it first.
    std::string id = xid(window);
    while (run("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string DesktopApp::xid(const std::string& window) {
    auto r = op({{"op", "xid"}, {"window", window}});
    return r.contains("ok") ? std::to_string(r["ok"].get<std::uint64_t>()) : "0";
}

void DesktopApp::keys(const std::string& window, const std::string& keys) {
    std::string id = xid(window);
    run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool key --clearmodifiers " + keys);
}

}  // namespace kelto::testing
