// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread per
// connection, every request recorded with its body, replies chosen by the
// test. It can delay a reply, send a head and stall the body, close the
// connection before the body is complete, stream a body without end, or
// never answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

// One parsed request, built by serve before the handler sees it and copied into the list that
// requests() returns.
struct Received {
    std::string method;
    std::string target;                         // as sent: a path, or a whole URL through a proxy
    // Lower-cased in serve, so has() finds a header only by its lower-case name; a name sent twice
    // keeps the last value, since each line overwrites the map entry.
    std::map<std::string, std::string> headers;  // names in lower case
    // Read only when content-length is present, else empty; shorter than announced when the client
    // closes early.
    std::string body;                            // as far as Content-Length says
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// One reply; the mode decides what serve sends after the head and whether the connection then
// waits.
struct Reply {
    enum class Mode { complete, stall_body, short_body, endless_body, never_answer };
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waited before anything is sent; stop() cuts the wait short.
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::complete;

    static Reply json(std::string body) {
        Reply r;
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = std::move(body);
        return r;
    }
    // The body stays empty, so in complete mode the head carries Content-Length: 0.
    static Reply redirect(int status, std::string location) {
        Reply r;
        r.status = status;
        r.reason = "Redirect";
        r.headers.push_back({"Location", std::move(location)});
        return r;
    }
};

// Each accepted connection gets its own worker thread that reads one request, records it, asks the
// handler and answers with Connection: close. stop() ends everything; the destructor calls it, so
// an earlier explicit stop is harmless.
class LoopbackServer {
public:
    using Handler = std::function<Reply(const Received&)>;

    // The port in addr stays zero, so the kernel picks a free port, read back by getsockname; the
    // acceptor starts only after the socket listens.
    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() { stop(); }

    // Order matters: stopping_ is set and open connections are shut down under the lock so blocked
    // recv and send calls return; notify_all wakes the delay, never_answer and stall_body waits;
    // closing the listener makes accept fail. A second call returns at the stopping_ check.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            // Shut down, not closed: each descriptor still belongs to its worker, which closes it
            // in close_fd.
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // Joining the acceptor first means nothing can be added to workers_ after the swap below.
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // A copy taken under the lock, in the order the workers recorded the requests.
    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The most handlers that were at once between recording a request and the end of its delay.
    int peak_in_flight() const { return peak_.load(); }

    // A port on 127.0.0.1 where nothing listens.
    static int closed_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

private:
    // Returns when accept fails after stop() closes the listener. The check of stopping_ and the
    // registration share the lock, so a connection either lands in open_fds_ before stop shuts
    // them down or is closed here unserved.
    void accept_loop() {
        while (true) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One request per connection; a client that closes before the blank line ends the head is
    // closed without anything recorded.
    void serve(int fd) {
        std::string data;
        char buf[4096];
        std::size_t end;
        // end is where the blank line starts; bytes after end + 4 may already belong to the body.
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return close_fd(fd);
            data.append(buf, static_cast<std::size_t>(n));
        }
        Received req;
        std::size_t line_end = data.find("\r\n");
        std::string first = data.substr(0, line_end);
        // The target lies between the first and the last space: "GET /x HTTP/1.1" gives sp1 = 3,
        // sp2 = 6 and target "/x".
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        // The last header line ends at end, so pos becomes end + 2 and the loop stops; with no
        // headers line_end equals end and the loop never runs.
        while (pos < end) {
            std::size_t e = data.find("\r\n", pos);
            std::string line = data.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                std::string value = line.substr(colon + 1);
                // Only leading spaces are stripped from the value.
                value.erase(0, value.find_first_not_of(' '));
                req.headers[name] = value;
            }
            pos = e + 2;
        }
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            const std::size_t length = std::stoul(it->second);
            // Body bytes that came with the head are taken first; more are read until the
            // announced length or until the client closes.
            req.body = data.substr(end + 4);
            while (req.body.size() < length) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.body.append(buf, static_cast<std::size_t>(n));
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test sees the request even when no reply ever
            // comes.
            requests_.push_back(req);
        }
        int now = ++in_flight_;
        int prev = peak_.load();
        // compare_exchange_weak reloads prev on failure, so the loop ends once this thread stores
        // its count or another has stored a higher one: peak 2 and now 3 stores 3; seeing 4
        // instead stops.
        while (now > prev && !peak_.compare_exchange_weak(prev, now)) {
        }
        Reply reply = handler_(req);
        // The waits use mutex_ with stopping_ as predicate, so stop() ends them early; after a
        // never_answer wait the head below goes to a socket stop() has already shut down.
        if (reply.delay.count() > 0 || reply.mode == Reply::Mode::never_answer) {
            std::unique_lock lock(mutex_);
            if (reply.mode == Reply::Mode::never_answer) cv_.wait(lock, [&] { return stopping_; });
            else cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
        }
        // Decremented only after the wait, so delayed replies count toward the peak.
        --in_flight_;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        const bool cut = reply.mode == Reply::Mode::stall_body || reply.mode == Reply::Mode::short_body;
        // Both cut modes announce 1000 bytes more than they send: a body "abc" is sent as
        // Content-Length: 1003, with the body in the head for short_body and no body at all for
        // stall_body.
        std::size_t length = cut ? reply.body.size() + 1000 : reply.body.size();
        // With no length and Connection: close, an endless body can end only when the connection
        // closes.
        if (reply.mode != Reply::Mode::endless_body) head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (reply.mode == Reply::Mode::short_body) head += reply.body;
        send_all(fd, head);
        if (reply.mode == Reply::Mode::stall_body) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_; });
        } else if (reply.mode == Reply::Mode::endless_body) {
            // Until the client gives up and closes.
            const std::string chunk(64 * 1024, 'x');
            // send_all turns false once the client has closed; MSG_NOSIGNAL keeps that from
            // raising SIGPIPE.
            while (send_all(fd, chunk)) {
            }
        } else if (reply.mode == Reply::Mode::complete) {
            send_all(fd, reply.body);
        }
        close_fd(fd);
    }

    // Loops over partial sends; an error or a zero-byte send gives false.
    static bool send_all(int fd, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Erase and close share the lock that stop() holds while shutting descriptors down, so it
    // never shuts down a number already closed and handed out again.
    void close_fd(int fd) {
        std::lock_guard lock(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        ::close(fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // Guards stopping_, workers_, open_fds_ and requests_, and is the mutex of cv_'s waits.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::vector<Received> requests_;
    bool stopping_ = false;
    std::atomic<int> in_flight_{0};
    std::atomic<int> peak_{0};
};

// Variables for a child process whose HTTP must stay on this machine: every
// proxy variable points at a closed loopback port, so a request meant for
// another host fails there, while 127.0.0.1 is reached directly.
inline std::map<std::string, std::optional<std::string>> loopback_only_env() {
    // One closed port serves every proxy variable, in both upper- and lower-case spellings.
    const std::string dead = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
    std::map<std::string, std::optional<std::string>> env;
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
        env[v] = dead;
    env["NO_PROXY"] = "127.0.0.1";
    env["no_proxy"] = "127.0.0.1";
    // Mapped to an empty optional instead of a value, unlike every other entry.
    env["REQUEST_METHOD"] = std::nullopt;
    return env;
}

}  // namespace kelto::testing
