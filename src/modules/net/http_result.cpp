#include "modules/net/http_result.h"

#include <exception>

#include "core/runtime.h"
#include "common/json.h"
#include "common/text.h"

namespace kelto::net {

void write_status_field(std::string& out, std::uint16_t status) {
    out += "\"status\":";
    out += std::to_string(status);
}

std::string write_http_result(const HttpResult& result) {
    std::string out = "{";
    write_status_field(out, result.status);
    out += ",\"body\":";
    append_json_string(out, result.body);
    out += '}';
    return out;
}

Result<HttpResult> exchange(http::ClientOptions options, const http::Request& request) {
    options.max_body_bytes = kMaxResponseBody;
    auto client = http::Client::build(std::move(options));
    if (!client) return std::move(client).take_error();
    auto response = client->send(request);
    if (!response) return std::move(response).take_error();
    const std::uint16_t status = response->status();
    auto body = response->read_body();
    if (!body) return std::move(body).take_error();
    return HttpResult{status, utf8_lossy(*body)};
}

Answer answer_later(Invocation& inv, std::function<Result<std::string>()> work) {
    auto responder = inv.defer();
    Runtime::spawn_blocking([responder, work = std::move(work)] {
        try {
            auto text = work();
            if (text) responder->ok_text(std::move(*text));
            else responder->err(text.error());
        } catch (const std::exception& e) {
            responder->err(std::string("request failed: ") + e.what());
        }
    });
    return Answer::later();
}

Answer answer_exchange(Invocation& inv, http::ClientOptions options, http::Request request) {
    return answer_later(inv, [options = std::move(options), request = std::move(request)]() -> Result<std::string> {
        auto result = exchange(options, request);
        if (!result) return std::move(result).take_error();
        return write_http_result(*result);
    });
}

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to
// "\xC2\x9F" in UTF-8).
bool has_control(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool is_plain_segment(std::string_view value) {
    if (value.empty() || value == "." || value == "..") return false;
    if (value.find_first_of("/\\?#%") != std::string_view::npos) return false;
    return !has_control(value);
}

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace kelto::net
