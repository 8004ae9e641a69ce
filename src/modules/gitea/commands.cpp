/*
 * Gitea API commands, each building a path under "/api/v1" of the given or default base URL and
 * sending it through net::answer_exchange with a 15 second timeout. Owner and repository arguments
 * are trimmed and must pass as single plain segments before any path is built. The read commands
 * go through answer_get, which turns a failed path into the answer itself; gitea_create_issue
 * builds its own POST with a JSON body. A non-blank token is sent as "token <value>" in the
 * Authorization header.
 */
#include "modules/gitea/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/text.h"
#include "modules/net/http_result.h"
#include "modules/net/service_bases.h"

namespace kelto::gitea {

namespace {

constexpr std::chrono::seconds kTimeout{15};
constexpr const char* kUserAgent = "kelto-app-gitea/1";

std::string gitea_base_url(std::string_view base_url) {
    // A blank base URL falls back to the service default; trailing slashes are stripped so
    // "/api/v1" follows exactly one separator.
    std::string base(trim_white_space(base_url));
    if (base.empty()) base = net::service_bases().gitea;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

http::ClientOptions gitea_client() { return {.timeout = kTimeout, .user_agent = kUserAgent}; }

std::optional<std::string> gitea_token_header(std::string_view token) {
    std::string_view t = trim_white_space(token);
    // A blank token adds no Authorization header, so the request goes without credentials.
    if (t.empty()) return std::nullopt;
    return "token " + std::string(t);
}

// An owner or repository name that is one path segment and nothing more.
Result<std::string> validate_segment(std::string_view value, std::string_view name) {
    std::string v(trim_white_space(value));
    // The trimmed value is what is checked and returned, so paths are built from it and not from
    // the raw argument.
    if (!net::is_plain_segment(v)) return fail("invalid " + std::string(name) + " segment");
    return v;
}

std::uint64_t clamp_limit(const Invocation& inv, std::uint64_t fallback, std::uint64_t most) {
    // A missing limit takes `fallback`; a given one is clamped to [1, most], so 0 becomes 1 and
    // 500 with most 50 becomes 50.
    return std::clamp<std::uint64_t>(inv.args().opt_num("limit").value_or(fallback), 1, most);
}

http::Request request_to(const std::string& base_url, const std::string& token, std::string path) {
    http::Request request;
    request.url = gitea_base_url(base_url) + "/api/v1" + path;
    request.headers.push_back({"Accept", "application/json"});
    // Accept always comes first and Authorization second; gitea_create_issue relies on this order
    // when it inserts at index 1.
    if (auto auth = gitea_token_header(token)) request.headers.push_back({"Authorization", *auth});
    return request;
}

// The GET of eight commands, on `path` or the check failure that replaced it.
Answer answer_get(Invocation& inv, Result<std::string> path) {
    if (!path) return std::move(path).take_error();
    return net::answer_exchange(inv, gitea_client(), request_to(inv.args().str("baseUrl"), inv.args().str("token"), *path));
}

// "/repos/{owner}/{repo}" followed by `rest`.
Result<std::string> repo_path(const Invocation& inv, std::string_view rest) {
    auto owner = validate_segment(inv.args().str("owner"), "owner");
    // The first failing segment's error is returned; repo is not checked when owner fails.
    if (!owner) return owner;
    auto repo = validate_segment(inv.args().str("repo"), "repo");
    if (!repo) return repo;
    return "/repos/" + *owner + "/" + *repo + std::string(rest);
}

// `lead` ("&sha=", "?type=") and the argument's trimmed value percent-encoded,
// so it stays one query value; nothing when the value is absent or blank.
std::string query_suffix(const Invocation& inv, std::string_view arg, std::string_view lead) {
    auto given = inv.args().opt_str(arg);
    std::string_view value = given ? trim_white_space(*given) : std::string_view();
    // The lead is added only with a value, so a path never ends in a bare "&sha=" or "?type=".
    if (value.empty()) return {};
    return std::string(lead) + net::percent_encode(value);
}

}  // namespace

Answer gitea_test_auth(Invocation& inv) {
    // Here the token is required; the read commands send one only when given.
    if (trim_white_space(inv.args().str("token")).empty()) return fail("token is required");
    return answer_get(inv, std::string("/user"));
}

Answer gitea_list_repos(Invocation& inv) {
    // Default 25 results, at most 50, most recently updated first.
    return answer_get(inv, "/repos/search?limit=" + std::to_string(clamp_limit(inv, 25, 50)) + "&sort=updated&order=desc");
}

Answer gitea_repo_info(Invocation& inv) { return answer_get(inv, repo_path(inv, "")); }

Answer gitea_list_branches(Invocation& inv) { return answer_get(inv, repo_path(inv, "/branches")); }

Answer gitea_list_tags(Invocation& inv) { return answer_get(inv, repo_path(inv, "/tags")); }

Answer gitea_list_releases(Invocation& inv) {
    auto path = repo_path(inv, "/releases?limit=");
    // The limit is appended only to a valid path; otherwise the error passes through answer_get.
    if (path) *path += std::to_string(clamp_limit(inv, 20, 50));
    return answer_get(inv, std::move(path));
}

Answer gitea_list_commits(Invocation& inv) {
    auto path = repo_path(inv, "/commits?limit=");
    // The sha filter follows the limit, so its lead starts with '&' rather than '?'.
    if (path) *path += std::to_string(clamp_limit(inv, 20, 100)) + query_suffix(inv, "sha", "&sha=");
    return answer_get(inv, std::move(path));
}

Answer gitea_list_packages(Invocation& inv) {
    auto owner = validate_segment(inv.args().str("owner"), "owner");
    if (!owner) return std::move(owner).take_error();
    // The packages path has no query yet, so packageType opens one with '?'.
    return answer_get(inv, "/packages/" + *owner + query_suffix(inv, "packageType", "?type="));
}

Answer gitea_create_issue(Invocation& inv) {
    const std::string token = inv.args().str("token");
    if (trim_white_space(token).empty()) return fail("token is required");
    const std::string title(trim_white_space(inv.args().str("title")));
    if (title.empty()) return fail("title is required");
    auto path = repo_path(inv, "/issues");
    if (!path) return std::move(path).take_error();
    Json issue = Json::object();
    // A missing body is sent as the empty string; the title sent is the trimmed one.
    issue["body"] = inv.args().opt_str("body").value_or("");
    issue["title"] = title;
    http::Request request = request_to(inv.args().str("baseUrl"), token, std::move(*path));
    request.method = "POST";
    // Index 1 puts Content-Type after Accept and before any Authorization header.
    request.headers.insert(request.headers.begin() + 1, {"Content-Type", "application/json"});
    request.body = dump_compact(issue);
    return net::answer_exchange(inv, gitea_client(), std::move(request));
}

}  // namespace kelto::gitea
