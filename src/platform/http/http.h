// The HTTP client of every network command: http and https only, a
// whole-request deadline, TLS against the built-in root certificates,
// redirects and proxies chosen by our own code. Every failure is one line of
// text; user names and passwords of URLs never appear in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/url/url.h"

namespace kelto::http {

struct Header {
    std::string name;
    std::string value;
};

struct ClientOptions {
    // From the start of the send until the body has been read, redirects included.
    std::chrono::milliseconds timeout{30000};
    std::optional<std::string> user_agent = std::nullopt;  // none sent when absent
    // Reading a longer body fails instead of filling memory; no bound when absent.
    std::optional<std::size_t> max_body_bytes = std::nullopt;
    // A PEM file of the roots to trust in place of the built-in set.
    std::optional<std::string> ca_file = std::nullopt;
    // Refuses a URL or a redirect that is not https before connecting.
    bool https_only = false;
};

// Bytes of the body received so far, and the length the server announced.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers = {};
    std::optional<std::string> body = std::nullopt;
};

// Looks up an environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// The proxy URL for a request to `target` under the standard variables, or
// none for a direct connection. Every variable is ignored when
// REQUEST_METHOD is set (a CGI environment, where HTTP_PROXY may come from
// a request header).
std::optional<std::string> choose_proxy(const url::Url& target, const EnvLookup& env);

// The IANA reason phrase of a status code, empty when it has none.
std::string_view canonical_reason(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(std::uint16_t status);

class Transfer;

// The head of the final response; the body is read on request. Dropping a
// response without reading its body closes the connection.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const { return status_; }
    // The final URL after redirects, without user name and password.
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const;
    std::optional<std::string> header(std::string_view name) const;

    // Reads the whole body within what is left of the deadline and the
    // client's bound on its size.
    Result<std::string> read_body();
    // The same, reporting each part received.
    Result<std::string> read_body(const Progress& progress);

private:
    friend class Client;
    Response(std::unique_ptr<Transfer> transfer, std::uint16_t status, std::string url);
    std::unique_ptr<Transfer> transfer_;
    std::uint16_t status_ = 0;
    std::string url_;
};

class Client {
public:
    // Builds a client; refuses a User-Agent that is not a valid header value.
    static Result<Client> build(ClientOptions options, EnvLookup env = process_environment());

    // Sends the request and waits for the head of the final response.
    Result<Response> send(const Request& request) const;

private:
    Client(ClientOptions options, EnvLookup env) : options_(std::move(options)), env_(std::move(env)) {}
    Status check_scheme(const url::Url& url, std::string_view what) const;
    ClientOptions options_;
    EnvLookup env_;
};

inline constexpr int kMaxRedirects = 10;

// The built-in root certificates, PEM.
std::string_view root_certificates();

}  // namespace kelto::http
