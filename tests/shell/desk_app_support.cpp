/*
 * Implements the test driver declared beside it: DeskApp runs the real application through
 * AppControl on a fresh home folder, and LoopbackPage serves one HTML page over plain HTTP on
 * 127.0.0.1. DeskHome is listed as a base before AppControl, so its TempDir already exists when
 * the AppControl constructor is handed its path. The DeskApp helpers either poll a condition
 * inside a page (wait_loaded), poll a control op on a timer (wait_visible), or reap the app
 * process directly (exit_status). LoopbackPage answers requests from a background thread until its
 * destructor stops and joins that thread.
 */
#include "desk_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kelto::testing {

DeskApp::DeskApp() : AppControl(home_.path(), {}, false) {}

// Skipped once exit_status has reaped the process with waitpid, since that pid is then no longer a
// child left to wait for.
DeskApp::~DeskApp() {
    if (!exited_) host_->wait_exit();
}

int DeskApp::exit_status(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the app still runs, so the loop checks every 50 ms
        // until the deadline; a death by signal is reported as 128 plus the signal number, e.g. 9
        // gives 137.
        if (::waitpid(host_->pid(), &status, WNOHANG) == host_->pid()) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool DeskApp::wait_loaded(const std::string& window, const std::string& href_prefix) {
    std::string prefix = SortedJson(href_prefix).dump();
    std::string local = href_prefix.rfind("kelto://", 0) == 0 ? " && !!window.__KELTO__" : "";
    return wait_until(window, "document.readyState === 'complete' && location.href.startsWith(" + prefix + ")" + local);
}

bool DeskApp::wait_visible(const std::string& window, bool visible, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The visible op is true only when the shell calls the window visible and its GTK window
        // is also mapped.
        if (op({{"op", "visible"}, {"window", window}})["ok"] == visible) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void DeskApp::open(const std::string& label, const std::string& url, bool visible) {
    auto r = op({{"op", "open"}, {"label", label}, {"url", url}, {"visible", visible}});
    ASSERT_FALSE(r.contains("err")) << r.dump();
    ASSERT_TRUE(wait_loaded(label));
}

std::vector<std::string> DeskApp::dispatched() {
    return op({{"op", "dispatched"}})["ok"].get<std::vector<std::string>>();
}

SortedJson DeskApp::raw_call(const std::string& window, const SortedJson& message) {
    // The message is dumped to JSON text and then dumped again as a string literal, so postMessage
    // receives a string; its reply is parsed back with JSON.parse.
    return value(window, "return JSON.parse(await window.webkit.messageHandlers.kelto.postMessage(" +
                             SortedJson(message.dump()).dump() + "));");
}

LoopbackPage::LoopbackPage(std::string html) : html_(std::move(html)) {
    // The zeroed address leaves port 0, so the kernel picks a free loopback port that getsockname
    // then reads back into port_.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
        while (!stop_) {
            // The 100 ms poll timeout lets the loop see stop_ soon after it is set, so the
            // destructor's join returns quickly.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // Reads only until the blank line that ends the headers; the path and any body are
            // ignored and every request gets the same page.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
            (void)!::write(c, response.data(), response.size());
            ::close(c);
        }
    });
}

LoopbackPage::~LoopbackPage() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

}  // namespace kelto::testing
