#include "modules/net/commands.h"

#include <chrono>

#include "modules/net/http_result.h"
#include "platform/http/http.h"

namespace kelto::net {

namespace {

constexpr std::chrono::seconds kPingTimeout{5};

}  // namespace

Answer http_ping(Invocation& inv) {
    return answer_later(inv, [url = inv.args().str("url")]() -> Result<std::string> {
        auto client = http::Client::build({.timeout = kPingTimeout, .user_agent = std::nullopt});
        if (!client) return std::move(client).take_error();
        // Only the head is awaited; the body is dropped unread with the response.
        auto response = client->send({.url = url});
        if (!response) return std::move(response).take_error();
        return std::to_string(response->status());
    });
}

}  // namespace kelto::net
