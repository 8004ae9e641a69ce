/*
 * Two commands that call a Supabase project's REST API. One posts a JSON payload to a database
 * function; the other sends a bodiless request to a table with the caller's query string. Each
 * checks the base URL, the name and the key, then builds an http::Request carrying the key as both
 * apikey and bearer token. It passes the request to net::answer_exchange with a client that has a
 * 15-second timeout.
 */
#include "modules/supabase/commands.h"

#include <chrono>

#include "common/text.h"
#include "modules/net/http_result.h"

namespace kelto::supabase {

namespace {

constexpr std::chrono::seconds kTimeout{15};
constexpr const char* kUserAgent = "kelto-app-supabase/1";

http::ClientOptions supabase_client() { return {.timeout = kTimeout, .user_agent = kUserAgent}; }

Result<std::string> supabase_base_url(std::string_view base_url) {
    std::string base(trim_white_space(base_url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return fail("supabase base url is required");
    return base;
}

// A table or function name that is one path segment and nothing more.
Result<std::string> name_test(std::string_view value, const char* failure) {
    std::string v(trim_white_space(value));
    if (!net::is_plain_segment(v)) return fail(failure);
    return v;
}

// The trimmed key, sent both as `apikey` and as a bearer token.
Result<std::string> api_key(const Invocation& inv) {
    std::string key(trim_white_space(inv.args().str("apiKey")));
    if (key.empty()) return fail("api key is required");
    return key;
}

void add_key_headers(http::Request& request, const std::string& key) {
    request.headers.push_back({"apikey", key});
    request.headers.push_back({"Authorization", "Bearer " + key});
}

}  // namespace

Answer supabase_rpc(Invocation& inv) {
    auto base = supabase_base_url(inv.args().str("baseUrl"));
    // The base URL is checked first, so its error wins when several arguments are wrong.
    if (!base) return std::move(base).take_error();
    auto function = name_test(inv.args().str("functionName"), "invalid function name");
    if (!function) return std::move(function).take_error();
    auto key = api_key(inv);
    if (!key) return std::move(key).take_error();
    http::Request request;
    request.method = "POST";
    request.url = *base + "/rest/v1/rpc/" + *function;
    add_key_headers(request, *key);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json"});
    // A missing payload is sent as {}.
    request.body = dump_compact(inv.args().opt_json("payload").value_or(SortedJson::object()));
    return net::answer_exchange(inv, supabase_client(), std::move(request));
}

Answer supabase_table(Invocation& inv) {
    auto base = supabase_base_url(inv.args().str("baseUrl"));
    if (!base) return std::move(base).take_error();
    auto table = name_test(inv.args().str("table"), "invalid table name");
    if (!table) return std::move(table).take_error();
    std::string url = *base + "/rest/v1/" + *table;
    const auto query = inv.args().opt_str("query");
    // A missing query and one of only white space both add no "?".
    const std::string_view q = query ? trim_white_space(*query) : std::string_view();
    // The query is the caller's whole query string; a line break or a "#"
    // would end it early and change what is asked.
    if (q.find_first_of("\r\n#") != std::string_view::npos) return fail("invalid query");
    if (!q.empty()) {
        url += '?';
        url += q;
    }
    // The key is checked after the query, so an invalid query is reported even when no key was
    // given.
    auto key = api_key(inv);
    if (!key) return std::move(key).take_error();
    http::Request request;
    // No method is set here, unlike the rpc call, so the request keeps http::Request's default
    // method.
    request.url = std::move(url);
    add_key_headers(request, *key);
    request.headers.push_back({"Accept", "application/json"});
    return net::answer_exchange(inv, supabase_client(), std::move(request));
}

}  // namespace kelto::supabase
