/*
 * Sends HTTP requests through libcurl's multi interface and follows redirects by hand. For each
 * hop, Client::send validates the request, picks a proxy from the environment, builds a Transfer
 * and drives it until the final response head. It then either returns a Response that owns that
 * Transfer, or works out the next URL and repeats. The Transfer keeps running after send returns:
 * Response::read_body pumps it to the end under the same deadline and takes the body. User names
 * and passwords of each hop's URL and proxy are scrubbed from failure text, and credential headers
 * are dropped once a redirect leaves the origin.
 */
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelto::http {

namespace {

using Clock = std::chrono::steady_clock;

// Runs curl_global_init once per process, even with concurrent callers; Client::build calls it
// before any handle exists.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// An ASCII case-insensitive comparison; the size test avoids the copies when lengths differ.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Trims spaces, tabs, CRs and LFs from both ends and returns a copy.
std::string trim_ascii(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// An HTTP token is non-empty and made of letters, digits and the listed punctuation. The c == 0
// test is needed because strchr finds the string's terminator when given a NUL byte.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (std::isalnum(c)) continue;
        if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
    }
    return true;
}

// Visible ASCII, blanks, tabs and bytes above 0x7F; never CR, LF, NUL or
// another control, so no header can be smuggled into a request.
bool is_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Headers that carry credentials and must not follow a redirect elsewhere.
bool is_sensitive(std::string_view name) {
    // Compared case-insensitively; send drops these headers when a redirect changes origin.
    return iequals(name, "authorization") || iequals(name, "apikey") || iequals(name, "cookie") ||
           iequals(name, "proxy-authorization");
}

// Removes user names and passwords that a failure description might echo.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    // Secrets shorter than 3 bytes are left alone. The search resumes just past each inserted
    // "***", so the replacement itself is never searched again.
    for (const auto& s : secrets) {
        if (s.size() < 3) continue;
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
            text.replace(at, s.size(), "***");
    }
    return text;
}

// Collects a URL's non-empty user name and password. When url::parse rejects the text, it takes
// the raw text between the first "//" and the first "@" and splits it at the first ":".
std::vector<std::string> credentials_of(std::string_view url_text) {
    std::vector<std::string> out;
    auto u = url::parse(url_text);
    if (u) {
        if (!u->username().empty()) out.push_back(u->username());
        if (!u->password().empty()) out.push_back(u->password());
        return out;
    }
    // A proxy of another scheme: take the text between "//" and "@".
    auto start = url_text.find("//");
    auto at = url_text.find('@');
    if (start != std::string_view::npos && at != std::string_view::npos && at > start) {
        std::string info(url_text.substr(start + 2, at - start - 2));
        auto colon = info.find(':');
        out.push_back(info.substr(0, colon));
        if (colon != std::string::npos) out.push_back(info.substr(colon + 1));
    }
    return out;
}

// --- proxies ----------------------------------------------------------------

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    // Returns the trimmed value, treating an unset variable and an all-blank one alike as absent.
    auto v = env(name);
    if (v && !trim_ascii(*v).empty()) return trim_ascii(*v);
    return std::nullopt;
}

// Returns the first name whose value is non-empty, so the lowercase names listed first take
// precedence.
std::optional<std::string> first_of(const EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto v = non_empty(env, n)) return v;
    return std::nullopt;
}

// Writes 4 or 16 bytes to out and sets bits to 32 or 128, so out must hold 16 bytes.
bool parse_ip(const std::string& text, unsigned char* out, int& bits) {
    if (inet_pton(AF_INET, text.c_str(), out) == 1) {
        bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
        bits = 128;
        return true;
    }
    return false;
}

bool ip_in_block(const std::string& host, const std::string& block) {
    auto slash = block.find('/');
    std::string net = block.substr(0, slash);
    unsigned char a[16], b[16];
    int abits, bbits;
    if (!parse_ip(host, a, abits) || !parse_ip(net, b, bbits) || abits != bbits) return false;
    int prefix = bbits;
    if (slash != std::string::npos) {
        char* end = nullptr;
        long p = std::strtol(block.c_str() + slash + 1, &end, 10);
        if (*end != '\0' || p < 0 || p > bbits) return false;
        prefix = static_cast<int>(p);
    }
    // Compares bit i from the most significant bit of byte i / 8.
    for (int i = 0; i < prefix; ++i) {
        int mask = 0x80 >> (i % 8);
        if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
    }
    return true;
}

// Entries are comma-separated and lowercased, and "*" matches any host. Brackets around an entry
// are removed, and the entry is tried as an IP block. Then a leading "*." or "." is removed, and
// the host must equal the entry or end with "." plus it. So ".corp.test" matches both "corp.test"
// and "a.corp.test".
bool no_proxy_matches(const url::Url& target, const std::string& list) {
    const std::string host = target.hostname();
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        std::string entry = lower(trim_ascii(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        // After the last entry, start moves past size(), which ends the loop, so the text after
        // the final comma is still read once.
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '[') {
            auto close = entry.find(']');
            entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        if (ip_in_block(host, entry)) return true;
        if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
        if (entry.front() == '.') entry.erase(0, 1);
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// --- transfers --------------------------------------------------------------

// "32 MiB" for whole mebibytes, else "1000 bytes".
std::string size_text(std::size_t bytes) {
    // "32 MiB" for whole mebibytes, otherwise a byte count.
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// A timeout gets a fixed text. Otherwise it uses libcurl's error buffer with line breaks turned
// into spaces, or, when the buffer is empty, the code's generic string.
std::string curl_detail(CURLcode code, const char* errbuf) {
    if (code == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    if (errbuf && *errbuf) {
        std::string s(errbuf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::replace(s.begin(), s.end(), '\n', ' ');
        std::replace(s.begin(), s.end(), '\r', ' ');
        return s;
    }
    return curl_easy_strerror(code);
}

}  // namespace

// Owns one easy handle, its own multi handle and the header list. libcurl's callbacks write into
// its fields through this, so it must not move while running, which is why send holds it in a
// unique_ptr.
class Transfer {
public:
    Transfer(Clock::time_point deadline, std::optional<std::size_t> max_body, std::vector<std::string> secrets)
        : deadline_(deadline), max_body_(max_body), secrets_(std::move(secrets)) {
        // Starts empty so curl_detail can tell when libcurl wrote nothing.
        errbuf_[0] = '\0';
    }
    ~Transfer() {
        // The easy handle is removed from the multi handle before either is cleaned up.
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        if (list_) curl_slist_free_all(list_);
    }

    // Configures the handle and adds it to the multi handle; data moves only when pump calls
    // curl_multi_perform. It fails only when a handle cannot be created or added.
    Status start(const std::string& method, const url::Url& url, const std::vector<Header>& headers,
                 const std::optional<std::string>& body, const std::optional<std::string>& user_agent,
                 const std::optional<std::string>& proxy, const std::optional<std::string>& ca_file) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (!multi_ || !easy_) return fail("builder error: cannot create a transfer");
        const std::string href = url.href();
        curl_easy_setopt(easy_, CURLOPT_URL, href.c_str());
        // Only http and https are allowed. Automatic redirects are off because send follows them
        // itself, checking the scheme and stripping headers on each hop.
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // libcurl writes failure text into errbuf_, so the buffer must live as long as the handle,
        // which it does as a member.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        // Hides a proxy's CONNECT reply, so on_header sees only the target's heads.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Only the built-in roots, or the one file given: no CA folder of the system.
        const std::string_view roots = root_certificates();
        // With CURL_BLOB_NOCOPY libcurl keeps pointing at the roots' bytes, so they must outlive
        // the handle.
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
        if (ca_file) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file->c_str());
        } else {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr);
        curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        // Our choice of proxy is final; libcurl must not read the variables itself.
        curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
        if (user_agent) curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent->c_str());

        bool has_accept = false;
        for (const auto& h : headers) {
            if (iequals(h.name, "accept")) has_accept = true;
            // An empty value is written as "Name;", which libcurl sends as a header with no value;
            // "Name:" would instead remove the header.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            list_ = curl_slist_append(list_, line.c_str());
        }
        // Adds a default Accept when none was given. An empty "Expect:" stops libcurl from sending
        // Expect: 100-continue with a body.
        if (!has_accept) list_ = curl_slist_append(list_, "Accept: */*");
        list_ = curl_slist_append(list_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list_);

        // GET and HEAD use their own options, and HEAD reads no body. Other methods except POST
        // are sent as custom requests.
        if (method == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else {
            if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Any body, and every POST even without one, is copied into the handle. The size is set
        // first so COPYPOSTFIELDS copies exactly that many bytes rather than stopping at a NUL.
        // The custom method is set again because setting post fields switches the handle to POST.
        if (body || method == "POST") {
            const std::string& b = body ? *body : empty_;
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, b.c_str());
            if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Set last, so the time left is measured after setup.
        set_time_limits();
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail("builder error: cannot start a transfer");
        return {};
    }

    // Drives the transfer until the final head arrived (or it ended).
    Status await_head() { return pump([this] { return head_done_; }); }
    // Runs until libcurl reports the transfer done, a multi error occurs, or the deadline passes.
    Status await_end() { return pump([] { return false; }); }

    bool finished() const { return finished_; }
    bool head_done() const { return head_done_; }
    CURLcode result() const { return result_; }
    std::string detail() const {
        // The body-limit message takes precedence over libcurl's write error; any other text has
        // secrets scrubbed.
        if (body_too_large_) return "the body is larger than " + size_text(*max_body_);
        return scrub(curl_detail(result_, errbuf_), secrets_);
    }
    long status() const { return status_; }
    const std::vector<Header>& headers() const { return headers_; }
    std::string take_body() { return std::move(body_); }
    // Bytes that came with the head are reported at once.
    void report_to(const Progress* progress) {
        progress_ = progress;
        if (!body_.empty()) report();
    }
    void report() {
        // Called for each body chunk while a callback is set. It passes the bytes so far and
        // Content-Length when libcurl knows it, and nullopt when libcurl reports -1.
        if (!progress_ || !*progress_) return;
        curl_off_t total = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*progress_)(body_.size(), total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    }

private:
    void set_time_limits() {
        // The time left has a floor of 1 ms because a zero timeout means none to libcurl. The
        // extra 50 ms lets pump's own deadline fire first.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        long ms = static_cast<long>(std::max<long long>(left, 1));
        // Our own loop enforces the deadline; these are libcurl's backstop.
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, ms + 50);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, ms + 50);
    }

    template <class Done>
    Status pump(Done done) {
        while (true) {
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                finished_ = true;
                // A multi-interface error ends the transfer as CURLE_FAILED_INIT.
                result_ = CURLE_FAILED_INIT;
            }
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
                if (m->msg == CURLMSG_DONE) {
                    finished_ = true;
                    result_ = m->data.result;
                }
            }
            if (done() || finished_) return {};
            auto now = Clock::now();
            if (now >= deadline_) {
                finished_ = true;
                result_ = CURLE_OPERATION_TIMEDOUT;
                return {};
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
            int wait = static_cast<int>(std::clamp<long long>(left, 1, 250));
            curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
        }
    }

    // A status line starts a new head: the headers are cleared and the status is read from the
    // three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404. A blank line
    // ends the head, and only 101 or 200 and up count as final, so a 100 Continue head is passed
    // over. Other lines are split at the first colon and trimmed; lines without a colon are
    // dropped.
    static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        std::string_view line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) {
            self->headers_.clear();
            auto sp = line.find(' ');
            self->status_ = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        } else if (line == "\r\n" || line == "\n") {
            if (self->status_ >= 200 || self->status_ == 101) self->head_done_ = true;
        } else {
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                self->headers_.push_back({trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1))});
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        // Comparing against the room left keeps body_ at or below max_body_ and avoids overflowing
        // the sum. Returning less than the chunk's size makes libcurl fail the transfer.
        if (self->max_body_ && size * n > *self->max_body_ - self->body_.size()) {
            self->body_too_large_ = true;
            return 0;  // ends the transfer with a write error
        }
        self->body_.append(data, size * n);
        self->report();
        return size * n;
    }

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* list_ = nullptr;
    Clock::time_point deadline_;
    std::optional<std::size_t> max_body_;
    bool body_too_large_ = false;
    // Borrowed from read_body's caller and set only while read_body pumps.
    const Progress* progress_ = nullptr;
    std::vector<std::string> secrets_;
    // libcurl's error text for the last failure, or empty.
    char errbuf_[CURL_ERROR_SIZE];
    std::string body_;
    std::vector<Header> headers_;
    // The code from the latest status line, or 0 when none was parsed.
    long status_ = 0;
    // Set once a final head has ended.
    bool head_done_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    // The body sent by a POST that has none.
    const std::string empty_;
};

// Reads the process environment through getenv: an unset variable gives nullopt, and a set but
// empty one gives "".
EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::optional<std::string> choose_proxy(const url::Url& target, const EnvLookup& env) {
    // Any REQUEST_METHOD, even an empty one, disables proxies: under CGI a client's Proxy header
    // appears as HTTP_PROXY.
    if (env("REQUEST_METHOD")) return std::nullopt;
    if (auto list = first_of(env, {"no_proxy", "NO_PROXY"}); list && no_proxy_matches(target, *list))
        return std::nullopt;
    std::optional<std::string> proxy;
    if (target.scheme() == "https") proxy = first_of(env, {"https_proxy", "HTTPS_PROXY"});
    else proxy = first_of(env, {"http_proxy", "HTTP_PROXY"});
    if (!proxy) proxy = first_of(env, {"all_proxy", "ALL_PROXY"});
    if (proxy && proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
    return proxy;
}

// Standard reason phrases, or an empty view for any other code.
std::string_view canonical_reason(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
    std::string_view reason = canonical_reason(status);
    return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

// Takes ownership of a Transfer whose final head has arrived and whose body is still unread.
Response::Response(std::unique_ptr<Transfer> transfer, std::uint16_t status, std::string url)
    : transfer_(std::move(transfer)), status_(status), url_(std::move(url)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const std::vector<Header>& Response::headers() const { return transfer_->headers(); }

// Returns the first header of the final head with that name, compared case-insensitively.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : transfer_->headers())
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

Result<std::string> Response::read_body() { return read_body(Progress()); }

// Fails once the body was taken. The progress pointer is set only while pumping, since it refers
// to the caller's object, and bytes that arrived with the head are reported at once. A deadline
// hit shows up as a libcurl timeout. On success the Transfer is released, so a second call fails.
Result<std::string> Response::read_body(const Progress& progress) {
    if (!transfer_) return fail("error reading response body: the body was already read");
    transfer_->report_to(&progress);
    Status s = transfer_->await_end();
    transfer_->report_to(nullptr);
    if (!s) return std::move(s).take_error();
    if (transfer_->result() != CURLE_OK)
        return fail("error reading response body for url (" + url_ + "): " + transfer_->detail());
    std::string body = transfer_->take_body();
    transfer_.reset();
    return body;
}

Result<Client> Client::build(ClientOptions options, EnvLookup env) {
    global_init();
    // A User-Agent containing CR, LF or other controls is rejected before any request is built.
    if (options.user_agent && !is_header_value(*options.user_agent))
        return fail("builder error: invalid User-Agent header value");
    return Client(std::move(options), std::move(env));
}

Status Client::check_scheme(const url::Url& url, std::string_view what) const {
    // With https_only set, every URL, including each redirect target, must be https.
    if (options_.https_only && url.scheme() != "https")
        return fail(std::string(what) + " (" + url.redacted() + "): only https URLs are allowed");
    return {};
}

Result<Response> Client::send(const Request& request) const {
    // One deadline covers every redirect hop and the later body read, since each Transfer receives
    // it.
    const auto deadline = Clock::now() + options_.timeout;
    auto parsed = url::parse(request.url);
    if (!parsed) return fail("builder error: " + parsed.error());
    if (!is_token(request.method)) return fail("builder error: invalid HTTP method");
    for (const auto& h : request.headers) {
        if (!is_token(h.name)) return fail("builder error: invalid HTTP header name");
        if (!is_header_value(h.value)) return fail("builder error: invalid HTTP header value for " + h.name);
    }
    url::Url current = *parsed;
    // The fragment is removed before sending and is never part of a request.
    current.set_fragment(std::nullopt);
    if (auto s = check_scheme(current, "error sending request for url"); !s) return std::move(s).take_error();
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    std::vector<Header> headers = request.headers;
    // Each hop gets a new Transfer; the previous one is destroyed at the end of its iteration.
    for (int redirects = 0;; ++redirects) {
        std::optional<std::string> proxy = choose_proxy(current, env_);
        std::vector<std::string> secrets;
        // Secrets are gathered per hop from that hop's URL and its proxy.
        if (current.has_credentials()) {
            if (!current.username().empty()) secrets.push_back(current.username());
            if (!current.password().empty()) secrets.push_back(current.password());
        }
        if (proxy)
            for (auto& s : credentials_of(*proxy)) secrets.push_back(std::move(s));
        // The redacted URL is the only form of the URL used in messages and in the Response.
        const std::string shown = current.redacted();
        auto transfer = std::make_unique<Transfer>(deadline, options_.max_body_bytes, secrets);
        Status started = transfer->start(method, current, headers, body, options_.user_agent, proxy, options_.ca_file);
        if (!started) return std::move(started).take_error();
        Status s = transfer->await_head();
        if (!s) return std::move(s).take_error();
        // A failure after the head (a body cut short) is the body reader's to report.
        if (transfer->finished() && transfer->result() != CURLE_OK && !transfer->head_done())
            return fail("error sending request for url (" + shown + "): " + transfer->detail());
        const long status = transfer->status();
        // 0 means no status line was parsed.
        if (status <= 0 || status > 999)
            return fail("error sending request for url (" + shown + "): no valid response status");
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        std::optional<std::string> location;
        for (const auto& h : transfer->headers())
            if (iequals(h.name, "location")) location = h.value;
        // A non-redirect, or a redirect with no Location, is returned as is. When there are
        // several Location headers, the last one wins.
        if (!redirect || !location)
            return Response(std::move(transfer), static_cast<std::uint16_t>(status), shown);
        // redirects counts the hops already followed, so at most kMaxRedirects are followed before
        // this error.
        if (redirects == kMaxRedirects)
            return fail("error following redirect for url (" + shown + "): too many redirects");
        // The Location is resolved relative to the current URL.
        auto next = url::parse(*location, &current);
        if (!next) return fail("error following redirect for url (" + shown + "): " + next.error());
        if (auto s = check_scheme(*next, "error following redirect for url (" + shown + ") to url"); !s)
            return std::move(s).take_error();
        // Credential headers are dropped when the origin changes and stay dropped on later hops,
        // even back to the first origin.
        if (!next->same_origin(current))
            headers.erase(std::remove_if(headers.begin(), headers.end(), [](const Header& h) { return is_sensitive(h.name); }),
                          headers.end());
        // 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST; the body
        // and its content headers go with it. 307 and 308 keep the method and body.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.reset();
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const Header& h) {
                                             return iequals(h.name, "content-type") || iequals(h.name, "content-length");
                                         }),
                          headers.end());
        }
        next->set_fragment(std::nullopt);
        current = *next;
    }
}

}  // namespace kelto::http
