// What the Gitea, inference-router and Supabase commands share: their reply
// record, the one exchange of a call, and the checks that keep a value from
// outside inside the path segment or query value it was meant for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "common/result.h"
#include "platform/http/http.h"

namespace kelto::net {

struct HttpResult {
    std::uint16_t status = 0;
    std::string body;  // valid UTF-8
};

// The largest response body these clients read; a longer one fails the
// call instead of filling memory.
inline constexpr std::size_t kMaxResponseBody = 32 * 1024 * 1024;

void write_status_field(std::string& out, std::uint16_t status);
// {"status":N,"body":"…"}, compact.
std::string write_http_result(const HttpResult& result);

// Builds a client with `options` (and the body bound), sends `request`, then
// reads the whole body and decodes it, invalid UTF-8 becoming U+FFFD. Every
// status is a result; only the client's failures are errors.
Result<HttpResult> exchange(http::ClientOptions options, const http::Request& request);

// Runs `work` on a thread of its own, as it waits on the network, and
// answers the call with the compact JSON text it gives or its failure text.
Answer answer_later(Invocation& inv, std::function<Result<std::string>()> work);
// Runs `exchange` of `request` that way and answers the record.
Answer answer_exchange(Invocation& inv, http::ClientOptions options, http::Request request);

// True when `value` names exactly one path segment: not empty, "." or "..",
// and free of "/", "\", "?", "#", "%" and control characters, each of
// which would make the URL parser (or the server) read another path.
bool is_plain_segment(std::string_view value);

// Every byte but the unreserved ones percent-encoded, for a query value.
std::string percent_encode(std::string_view value);

}  // namespace kelto::net
