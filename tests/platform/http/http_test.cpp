#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "support/loopback_server.h"
#include "support/host_client.h"

extern char** environ;

namespace {

using kelto::http::Client;
using kelto::http::Request;
using kelto::testing::LoopbackServer;
using kelto::testing::Received;
using kelto::testing::Reply;
using namespace std::chrono_literals;

// An environment of the test's own, so no variable of the machine decides.
kelto::http::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

Client client(std::chrono::milliseconds timeout = 5000ms, std::map<std::string, std::string> env = {},
              std::optional<std::string> agent = std::nullopt) {
    auto c = Client::build({.timeout = timeout, .user_agent = agent}, env_of(std::move(env)));
    EXPECT_TRUE(c.ok());
    return std::move(*c);
}

Reply ok_reply(const Received&) { return Reply::json("{}"); }

TEST(HttpClient, SendsAcceptAnyAndNoUserAgentByDefault) {
    LoopbackServer server(ok_reply);
    auto r = client().send({.url = server.url("/a")});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(*r->read_body(), "{}");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.headers.at("accept"), "*/*");
    EXPECT_FALSE(req.has("user-agent"));

    auto r2 = client(5000ms, {}, "kelto-app-gitea/1")
                  .send({.url = server.url("/b"), .headers = {{"Accept", "application/json"}}});
    ASSERT_TRUE(r2.ok()) << r2.error();
    req = server.requests().at(1);
    EXPECT_EQ(req.headers.at("accept"), "application/json");
    EXPECT_EQ(req.headers.at("user-agent"), "kelto-app-gitea/1");
}

TEST(HttpClient, PostsTheBodyAsGiven) {
    LoopbackServer server(ok_reply);
    auto r = client().send({.method = "POST", .url = server.url("/p"), .body = std::string("{\"a\":1}")});
    ASSERT_TRUE(r.ok()) << r.error();
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.headers.at("content-length"), "7");
    EXPECT_FALSE(req.has("expect"));
}

TEST(HttpClient, RefusesHeaderInjectionBeforeConnecting) {
    LoopbackServer server(ok_reply);
    for (const char* bad : {"tok\r\nX-Injected: 1", "tok\nx", "a\x01z", "a\x7fz"}) {
        auto r = client().send({.url = server.url("/"), .headers = {{"Authorization", std::string("token ") + bad}}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "builder error: invalid HTTP header value for Authorization");
        EXPECT_EQ(r.error().find("tok"), std::string::npos);
    }
    auto bad_name = client().send({.url = server.url("/"), .headers = {{"Bad Name", "v"}}});
    EXPECT_EQ(bad_name.error(), "builder error: invalid HTTP header name");
    auto bad_method = client().send({.method = "GET / HTTP/1.1\r\nX:", .url = server.url("/")});
    EXPECT_EQ(bad_method.error(), "builder error: invalid HTTP method");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusesUrlsItCannotSend) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/v1/user", "builder error: relative URL without a base"},
        {"ftp://127.0.0.1/", "builder error: unsupported URL scheme"},
        {"http://", "builder error: empty host"},
    };
    for (const auto& [url, text] : cases) {
        auto r = client().send({.url = url});
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), text);
    }
}

TEST(HttpClient, FailuresAreOneLineWithoutCredentials) {
    const int port = LoopbackServer::closed_port();
    auto r = client().send({.url = "http://alice:s3cretpw@127.0.0.1:" + std::to_string(port) + "/x?y=1"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x?y=1): ", 0),
              0u)
        << r.error();
    EXPECT_EQ(r.error().find("s3cretpw"), std::string::npos);
    EXPECT_EQ(r.error().find("alice"), std::string::npos);
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
}

TEST(HttpClient, WholeRequestDeadlineCoversAServerThatNeverAnswers) {
    LoopbackServer server([](const Received&) {
        Reply r;
        r.mode = Reply::Mode::never_answer;
        return r;
    });
    auto r = client(300ms).send({.url = server.url("/slow")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error sending request for url (" + server.url("/slow") + "): operation timed out");
}

TEST(HttpClient, GivesTheHeadBeforeTheBodyAndTimesOutReadingAStalledBody) {
    LoopbackServer server([](const Received&) {
        Reply r;
        r.status = 401;
        r.reason = "Unauthorized";
        r.mode = Reply::Mode::stall_body;
        return r;
    });
    auto r = client(400ms).send({.url = server.url("/stall")});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status(), 401);
    auto body = r->read_body();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), "error reading response body for url (" + server.url("/stall") + "): operation timed out");
}

TEST(HttpClient, AConnectionClosedMidBodyStillGivesTheHead) {
    // Head, part of the body and the close arrive together: the failure
    // belongs to reading the body, not to sending the request.
    for (int status : {200, 401}) {
        LoopbackServer server([status](const Received&) {
            Reply r;
            r.status = status;
            r.reason = "Whatever";
            r.body = "{\"part";
            r.mode = Reply::Mode::short_body;
            return r;
        });
        auto r = client().send({.url = server.url("/cut")});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status(), status);
        auto body = r->read_body();
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error().rfind("error reading response body for url (" + server.url("/cut") + "): ", 0), 0u)
            << body.error();
    }
}

TEST(HttpClient, ABodyPastTheBoundFailsAndOneAtTheBoundIsRead) {
    std::size_t size = 0;
    LoopbackServer server([&](const Received&) {
        Reply r;
        if (size == 0) r.mode = Reply::Mode::endless_body;
        else r.body = std::string(size, 'b');
        return r;
    });
    auto bounded = [&](std::size_t bound) {
        auto c = Client::build({.timeout = 5000ms, .max_body_bytes = bound}, env_of({}));
        EXPECT_TRUE(c.ok());
        return std::move(*c);
    };
    size = 1000;
    auto at = bounded(1000).send({.url = server.url("/at")});
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_EQ(at->read_body()->size(), 1000u);

    size = 1001;
    auto past = bounded(1000).send({.url = server.url("/past")});
    ASSERT_TRUE(past.ok()) << past.error();
    EXPECT_EQ(past->read_body().error(),
              "error reading response body for url (" + server.url("/past") + "): the body is larger than 1000 bytes");

    size = 0;  // a server that never stops sending
    auto endless = bounded(2 * 1024 * 1024).send({.url = server.url("/endless")});
    ASSERT_TRUE(endless.ok()) << endless.error();
    EXPECT_EQ(endless->read_body().error(),
              "error reading response body for url (" + server.url("/endless") + "): the body is larger than 2 MiB");
}

TEST(HttpClient, FollowsTenRedirectsAndRefusesTheEleventh) {
    LoopbackServer server([](const Received& req) {
        int left = std::stoi(req.target.substr(3));
        if (left == 0) return Reply::json("\"done\"");
        return Reply::redirect(left % 2 ? 302 : 307, "/r/" + std::to_string(left - 1));
    });
    auto ten = client().send({.url = server.url("/r/10")});
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(ten->status(), 200);
    EXPECT_EQ(ten->url(), server.url("/r/0"));
    auto eleven = client().send({.url = server.url("/r/11")});
    ASSERT_FALSE(eleven.ok());
    EXPECT_EQ(eleven.error(), "error following redirect for url (" + server.url("/r/1") + "): too many redirects");
}

TEST(HttpClient, RedirectToAnotherOriginDropsCredentials) {
    LoopbackServer target(ok_reply);
    LoopbackServer origin([&](const Received& req) {
        if (req.target == "/same") return Reply::redirect(302, "/landed");
        if (req.target == "/landed") return Reply::json("{}");
        return Reply::redirect(301, target.url("/elsewhere"));
    });
    const std::vector<kelto::http::Header> headers = {{"Authorization", "Bearer k"},
                                                      {"apikey", "k"},
                                                      {"Cookie", "c=1"},
                                                      {"Proxy-Authorization", "Basic x"},
                                                      {"X-Keep", "yes"}};
    auto cross = client().send({.url = origin.url("/away"), .headers = headers});
    ASSERT_TRUE(cross.ok()) << cross.error();
    auto seen = target.requests().at(0);
    EXPECT_EQ(seen.target, "/elsewhere");
    for (const char* h : {"authorization", "apikey", "cookie", "proxy-authorization"}) EXPECT_FALSE(seen.has(h)) << h;
    EXPECT_EQ(seen.headers.at("x-keep"), "yes");

    auto same = client().send({.url = origin.url("/same"), .headers = headers});
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(origin.requests().back().headers.at("authorization"), "Bearer k");
}

TEST(HttpClient, SeeOtherTurnsAPostIntoAGet) {
    LoopbackServer server([](const Received& req) {
        if (req.target == "/form") return Reply::redirect(303, "/result");
        return Reply::json("{}");
    });
    auto r = client().send({.method = "POST", .url = server.url("/form"), .headers = {{"Content-Type", "text/plain"}},
                            .body = std::string("x")});
    ASSERT_TRUE(r.ok()) << r.error();
    auto last = server.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_FALSE(last.has("content-type"));
}

struct ProxyCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> proxy;
};

TEST(ProxyChoice, FollowsTheStandardVariables) {
    const ProxyCase cases[] = {
        {"none set", {}, "http://a.example/", std::nullopt},
        {"http", {{"HTTP_PROXY", "http://p:1"}}, "http://a.example/", "http://p:1"},
        {"lower case first", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http://a.example/",
         "http://low:1"},
        {"http proxy not for https", {{"HTTP_PROXY", "http://p:1"}}, "https://a.example/", std::nullopt},
        {"https", {{"HTTPS_PROXY", "http://s:2"}}, "https://a.example/", "http://s:2"},
        {"all as fallback", {{"ALL_PROXY", "socks5h://all:3"}}, "https://a.example/", "socks5h://all:3"},
        {"scheme added", {{"https_proxy", "s:2"}}, "https://a.example/", "http://s:2"},
        {"empty counts as unset", {{"HTTPS_PROXY", ""}, {"all_proxy", "http://all:3"}}, "https://a.example/",
         "http://all:3"},
        {"no_proxy suffix", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, "http://a.example/", std::nullopt},
        {"no_proxy dot", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".example"}}, "http://a.example/", std::nullopt},
        {"no_proxy is not a substring match", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}}, "http://a.example/",
         "http://p:1"},
        {"no_proxy star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.example/", std::nullopt},
        {"no_proxy cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.b, 127.0.0.0/8"}}, "http://127.0.0.1:9/",
         std::nullopt},
        {"no_proxy ipv6", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[::1]"}}, "http://[::1]:9/", std::nullopt},
        {"cgi ignores all", {{"HTTP_PROXY", "http://p:1"}, {"ALL_PROXY", "http://q:1"}, {"REQUEST_METHOD", "GET"}},
         "http://a.example/", std::nullopt},
        {"cgi with empty method", {{"https_proxy", "http://p:1"}, {"REQUEST_METHOD", ""}}, "https://a.example/",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto u = kelto::url::parse(c.url);
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(kelto::http::choose_proxy(*u, env_of(c.env)), c.proxy) << c.name;
    }
}

TEST(ProxyChoice, RequestsGoThroughTheChosenProxyOnly) {
    LoopbackServer proxy([](const Received& req) {
        if (req.method == "CONNECT") {
            Reply r;
            r.status = 403;
            r.reason = "Forbidden";
            return r;
        }
        return Reply::json("\"proxied\"");
    });
    LoopbackServer direct(ok_reply);
    const std::string p = proxy.url();

    auto via = client(5000ms, {{"HTTP_PROXY", p}}).send({.url = "http://vendor.invalid/v1/models"});
    ASSERT_TRUE(via.ok()) << via.error();
    EXPECT_EQ(*via->read_body(), "\"proxied\"");
    EXPECT_EQ(proxy.requests().back().target, "http://vendor.invalid/v1/models");

    auto tunnel = client(5000ms, {{"HTTPS_PROXY", p}}).send({.url = "https://vendor.invalid/v1/models"});
    ASSERT_FALSE(tunnel.ok());
    EXPECT_EQ(proxy.requests().back().method, "CONNECT");
    EXPECT_EQ(proxy.requests().back().target, "vendor.invalid:443");

    const auto before = proxy.requests().size();
    auto cgi = client(5000ms, {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}).send({.url = direct.url("/cgi")});
    ASSERT_TRUE(cgi.ok()) << cgi.error();
    auto bypass = client(5000ms, {{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}).send({.url = direct.url("/np")});
    ASSERT_TRUE(bypass.ok()) << bypass.error();
    EXPECT_EQ(proxy.requests().size(), before);
    EXPECT_EQ(direct.requests().size(), 2u);
}

TEST(ProxyChoice, ProxyCredentialsStayOutOfErrorTexts) {
    const int closed = LoopbackServer::closed_port();
    auto r = client(5000ms, {{"HTTP_PROXY", "http://bob:pr0xypass@127.0.0.1:" + std::to_string(closed)}})
                 .send({.url = "http://vendor.invalid/"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("pr0xypass"), std::string::npos) << r.error();
}

// An openssl s_server with a certificate from a throw-away authority.
class TlsServer {
public:
    explicit TlsServer(const kelto::testing::TempDir& dir) {
        const std::string d = dir.path();
        const std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 2 -subj /CN=kelto-test-ca >/dev/null 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
            " -subj /CN=127.0.0.1 >/dev/null 2>&1"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
            " -extfile ext.cnf >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        if (!ok_) return;
        int out[2];
        if (pipe(out) != 0) {
            ok_ = false;
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string cert = d + "/leaf.pem", key = d + "/leaf.key";
        const char* argv[] = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
                              "-key", key.c_str(), "-www", nullptr};
        ok_ = posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256];
        while (ok_ && std::fgets(line, sizeof line, f)) {
            std::string s(line);
            auto at = s.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos) {
                port_ = std::stoi(s.substr(at + 17));
                break;
            }
        }
        out_ = f;
        ok_ = ok_ && port_ > 0;
        ca_ = d + "/ca.pem";
    }
    ~TlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    const std::string& ca() const { return ca_; }

private:
    bool ok_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* out_ = nullptr;
    std::string ca_;
};

TEST(HttpTls, ACertificateTrustedOnlyByTheSystemIsRefused) {
    kelto::testing::TempDir dir;
    TlsServer server(dir);
    if (!server.ok()) GTEST_SKIP() << "openssl is needed to make a test certificate";
    // Every place where OpenSSL or libcurl would find the system's trust
    // now trusts the test authority; the client must still refuse.
    setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    setenv("CURL_CA_BUNDLE", server.ca().c_str(), 1);
    auto r = client().send({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"});
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    unsetenv("CURL_CA_BUNDLE");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("SSL certificate problem: unable to get local issuer certificate"), std::string::npos)
        << r.error();
}

TEST(HttpTls, RootsAreMozillasSetCompiledIn) {
    std::string_view roots = kelto::http::root_certificates();
    std::size_t count = 0;
    for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = roots.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++count;
    EXPECT_GT(count, 100u);
}

TEST(HttpStatus, ReasonPhrasesAreTheStandardOnes) {
    EXPECT_EQ(kelto::http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(kelto::http::status_text(404), "404 Not Found");
    EXPECT_EQ(kelto::http::status_text(599), "599 <unknown status code>");
}

}  // namespace
