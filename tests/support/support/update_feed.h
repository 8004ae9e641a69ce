// The updater tests' feed: an HTTPS server on 127.0.0.1 with a certificate
// from a throw-away authority made by the openssl tool (only clients given
// `roots()` trust it; replies are set per path), and a throw-away minisign
// key pair made and used by Debian's minisign tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"

namespace kelto::testing {

// With cut_short, Content-Length still announces the whole body while only its first half is sent:
// a 10-byte body sends 5 bytes before the close.
struct FeedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool cut_short = false;  // announce the whole body, send half of it, close
};

class TlsFeed {
public:
    explicit TlsFeed(const std::string& dir) {
        const std::string cmd =
            "cd '" + dir +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 2 -subj /CN=kelto-updater-test-ca >/dev/null 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
            " -subj /CN=127.0.0.1 >/dev/null 2>&1"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
            " -extfile ext.cnf >/dev/null 2>&1";
        // The certificate files must exist before the context below loads them.
        if (std::system(cmd.c_str()) != 0) return;
        roots_ = dir + "/ca.pem";
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx_, (dir + "/leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, read back by getsockname.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ goes first, then shutdown makes a blocked accept fail so serve returns; the socket is
    // closed only after the join, while the thread can no longer use it.
    ~TlsFeed() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    bool ok() const { return port_ > 0; }
    const std::string& roots() const { return roots_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    void set(const std::string& path, FeedReply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    // Connections are served one at a time, so a client that stalls holds up every later one; a
    // failed handshake skips the answer.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }

    void answer(SSL* ssl) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        // The path lies between the first two spaces of the request line: "GET /feed.json
        // HTTP/1.1" gives "/feed.json", query included, so set() must use the same exact string.
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // Any path without a set reply gets 404 "not here"; every path is recorded either way.
        FeedReply reply{404, {}, "not here"};
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(path);
            // Copied under the lock, so set() may run from the test while a request is answered.
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        // Content-Length always announces the whole body, whether or not it is cut short; the
        // reply's own headers follow it.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n";
        for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        out += reply.cut_short ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
        for (std::size_t at = 0; at < out.size();) {
            // At most 64 KiB per SSL_write; an error ends the answer early.
            int n = SSL_write(ssl, out.data() + at, static_cast<int>(std::min<std::size_t>(out.size() - at, 1 << 16)));
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::string roots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, FeedReply> replies_;
    std::vector<std::string> requested_;
};

// Makes a key pair without a password (-W), overwriting older files (-f), as dir/name.pub and
// dir/name.key; ok() reports whether minisign succeeded.
class Signer {
public:
    Signer(const std::string& dir, const std::string& name) : pub_(dir + "/" + name + ".pub"), key_(dir + "/" + name + ".key") {
        ok_ = run("minisign -G -W -f -p '" + pub_ + "' -s '" + key_ + "' >/dev/null 2>&1");
    }
    bool ok() const { return ok_; }
    // Base64 of the public-key file, as the configuration carries it.
    std::string pubkey() const { return base64_encode(read(pub_)); }
    // The signature file of `file`.
    std::string sign(const std::string& file, bool legacy = false, const std::string& comment = "kelto update") const {
        const std::string sig = file + ".minisig";
        if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key_ + "' -m '" + file + "' -x '" + sig +
                 "' -t '" + comment + "' >/dev/null 2>&1"))
            return "";
        return read(sig);
    }

private:
    static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
    // The whole file as bytes; a file that cannot be opened gives an empty string.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string pub_, key_;
    bool ok_ = false;
};

}  // namespace kelto::testing
