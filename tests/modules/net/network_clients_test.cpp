// The Gitea, inference-router, Supabase and probe commands through the test
// host, against servers on 127.0.0.1 that the tests start. The host points
// the fixed Git-service and router addresses at those servers, and every
// proxy variable at a closed loopback port, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/host_client.h"

namespace {

using kelto::SortedJson;
using kelto::testing::args;
using kelto::testing::HostClient;
using kelto::testing::HostOptions;
using kelto::testing::LoopbackServer;
using kelto::testing::Received;
using kelto::testing::Reply;
using namespace std::chrono_literals;

HostOptions loopback_host(const LoopbackServer& services) {
    HostOptions o;
    o.env = kelto::testing::loopback_only_env();
    o.extra_args = {"--workers", "2", "--gitea-base", services.url("/git"), "--hf-router-base",
                    services.url("/hf-inference")};
    return o;
}

Reply ok_json(const Received&) { return Reply::json(R"({"ok":true})"); }

// What the server must have seen; a header given as nullopt must be absent.
struct Expected {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
    std::optional<std::string> body = std::nullopt;  // checked when given
};

struct Row {
    const char* command;
    SortedJson args;
    Expected seen;
};

void expect_seen(const Received& req, const Expected& e, const std::string& label) {
    EXPECT_EQ(req.method, e.method) << label;
    EXPECT_EQ(req.target, e.target) << label;
    for (const auto& [name, value] : e.headers) {
        if (value) {
            ASSERT_TRUE(req.has(name)) << label << ": " << name;
            EXPECT_EQ(req.headers.at(name), *value) << label << ": " << name;
        } else {
            EXPECT_FALSE(req.has(name)) << label << ": " << name << " = " << req.headers.at(name);
        }
    }
    if (e.body) {
        EXPECT_EQ(req.body, *e.body) << label;
    }
}

constexpr auto none = std::nullopt;
const char* const kJson = "application/json";

TEST(NetworkClients, EachCommandSendsTheRequestItShould) {
    LoopbackServer server(ok_json);
    // The doubled trailing slash on this base checks that Gitea commands trim trailing slashes.
    // The rows built from it expect "/srv/api/v1/...", with exactly one slash before "api".
    const std::string srv = server.url("/srv//");
    // The Supabase base keeps a single trailing slash. The supabase_rpc row also pads it with
    // blanks, and still expects "/sb/rest/v1/...", so the base is trimmed of blanks and of the
    // slash.
    const std::string sb = server.url("/sb/");
    using H = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // These are the headers every Gitea GET must carry. The content-type header is required to be
    // absent, because a GET sends no body.
    const H gitea_get = {{"accept", kJson}, {"user-agent", "kelto-app-gitea/1"}, {"content-type", none}};
    // Copies the base header list and appends the extra pairs. This lets a row add its own
    // authorization expectation without changing gitea_get for the other rows.
    auto with = [](H h, std::initializer_list<std::pair<std::string, std::optional<std::string>>> more) {
        h.insert(h.end(), more);
        return h;
    };
    const Row rows[] = {
        {"gitea_test_auth", args({{"baseUrl", srv}, {"token", " tk "}}),
         {"GET", "/srv/api/v1/user", with(gitea_get, {{"authorization", "token tk"}})}},
        {"gitea_list_repos", args({{"baseUrl", " \t"}, {"token", ""}}),
         {"GET", "/git/api/v1/repos/search?limit=25&sort=updated&order=desc", with(gitea_get, {{"authorization", none}})}},
        {"gitea_repo_info", args({{"baseUrl", srv}, {"token", "  "}, {"owner", " o w "}, {"repo", "r"}}),
         {"GET", "/srv/api/v1/repos/o%20w/r", with(gitea_get, {{"authorization", none}})}},
        {"gitea_list_branches", args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"repo", " r "}}),
         {"GET", "/srv/api/v1/repos/o/r/branches", with(gitea_get, {{"authorization", "token t"}})}},
        {"gitea_list_tags", args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"repo", "r"}}),
         {"GET", "/srv/api/v1/repos/o/r/tags", gitea_get}},
        {"gitea_list_releases", args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"repo", "r"}}),
         {"GET", "/srv/api/v1/repos/o/r/releases?limit=20", gitea_get}},
        {"gitea_list_commits",
         args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"repo", "r"}, {"sha", " feature/a b&c=d#e "}}),
         {"GET", "/srv/api/v1/repos/o/r/commits?limit=20&sha=feature%2Fa%20b%26c%3Dd%23e", gitea_get}},
        {"gitea_list_packages", args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"packageType", " npm&x "}}),
         {"GET", "/srv/api/v1/packages/o?type=npm%26x", gitea_get}},
        {"gitea_create_issue",
         args({{"baseUrl", srv}, {"token", " tk "}, {"owner", "o"}, {"repo", "r"}, {"title", " T "}, {"body", " b\n"}}),
         {"POST", "/srv/api/v1/repos/o/r/issues",
          {{"accept", kJson}, {"content-type", kJson}, {"authorization", "token tk"}, {"user-agent", "kelto-app-gitea/1"}},
          R"({"body":" b\n","title":"T"})"}},
        {"hf_inference",
         args({{"token", " ht "}, {"model", " org/m-1 "}, {"payload", SortedJson::parse(R"({"z":[{"b":1,"a":2}],"inputs":"x y"})")}}),
         {"POST", "/hf-inference/models/org/m-1",
          {{"accept", kJson}, {"content-type", kJson}, {"authorization", "Bearer ht"}, {"user-agent", "kelto-app-hf/1"}},
          R"({"inputs":"x y","z":[{"a":2,"b":1}]})"}},
        {"hf_status", args({}),
         {"GET", "/hf-inference/status/cardiffnlp/twitter-xlm-roberta-base-sentiment",
          {{"accept", kJson}, {"authorization", none}, {"content-type", none}, {"user-agent", "kelto-app-hf/1"}}}},
        {"supabase_rpc", args({{"baseUrl", " " + sb + " "}, {"apiKey", " k "}, {"functionName", " fn "}}),
         {"POST", "/sb/rest/v1/rpc/fn",
          {{"apikey", "k"}, {"authorization", "Bearer k"}, {"accept", kJson}, {"content-type", kJson},
           {"user-agent", "kelto-app-supabase/1"}},
          "{}"}},
        {"supabase_table", args({{"baseUrl", sb}, {"apiKey", "k"}, {"table", " t "}, {"query", " select=*&id=eq.1 "}}),
         {"GET", "/sb/rest/v1/t?select=*&id=eq.1",
          {{"apikey", "k"}, {"authorization", "Bearer k"}, {"accept", kJson}, {"content-type", none},
           {"user-agent", "kelto-app-supabase/1"}}}},
        {"http_ping", args({{"url", server.url("/ping?x=1")}}),
         {"GET", "/ping?x=1", {{"accept", "*/*"}, {"user-agent", none}, {"authorization", none}}}},
    };
    // A single host runs all rows in turn. Each reply is read before the next send, so the newest
    // request on the server always belongs to the current row.
    HostClient host(loopback_host(server));
    for (const auto& row : rows) {
        // The count is taken before the send, so the check below that it grew by exactly one
        // proves each command made a single request, with no retry or extra probe.
        const std::size_t before = server.requests().size();
        const int id = host.send(row.command, row.args);
        const std::string line = host.reply_line(id);
        // http_ping answers with the bare status number. Every other command answers with a record
        // of status and body, where the body is ok_json's JSON escaped inside a string.
        const std::string expected = std::string(row.command) == "http_ping"
                                         ? "200"
                                         : R"({"status":200,"body":"{\"ok\":true}"})";
        // The whole reply line is compared as text, so this also checks member order and the
        // compact form. For example, id 3 must give
        // {"id":3,"ok":{"status":200,"body":"{\"ok\":true}"}}.
        EXPECT_EQ(line, "{\"id\":" + std::to_string(id) + ",\"ok\":" + expected + "}") << row.command;
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1) << row.command;
        expect_seen(seen.back(), row.seen, row.command);
    }
}

// Gitea limits are clamped. In gitea_list_repos, 0 becomes 1, 51 becomes 50, and null takes the
// default 25. Releases are clamped to 1..50, commits to at most 100, and a blank or null sha is
// dropped. An empty packageType drops the type parameter, and a missing issue body is sent as "".
TEST(NetworkClients, DefaultsClampsAndBlankOptionals) {
    LoopbackServer server(ok_json);
    const std::string srv = server.url();
    // The shared Gitea arguments with an empty token; plus extends a copy of this for each row.
    const SortedJson repo = args({{"baseUrl", srv}, {"token", ""}, {"owner", "o"}, {"repo", "r"}});
    // Copies the object and sets each extra key, overwriting it if it is already there.
    auto plus = [](SortedJson a, std::initializer_list<std::pair<std::string, SortedJson>> more) {
        for (const auto& [k, v] : more) a[k] = v;
        return a;
    };
    // Further rows cover the other commands. In hf_inference, a blank token sends no
    // authorization, and a null payload is sent as the literal body null. A model may have more
    // than two plain segments. In supabase_rpc, a null payload becomes {}, but a string payload is
    // sent as a JSON string. In supabase_table, a base with trailing slashes and a blank query
    // give a bare "/rest/v1/t".
    const Row rows[] = {
        {"gitea_list_repos", args({{"baseUrl", srv}, {"token", ""}, {"limit", 0}}),
         {"GET", "/api/v1/repos/search?limit=1&sort=updated&order=desc", {}}},
        {"gitea_list_repos", args({{"baseUrl", srv}, {"token", ""}, {"limit", 51}}),
         {"GET", "/api/v1/repos/search?limit=50&sort=updated&order=desc", {}}},
        {"gitea_list_repos", args({{"baseUrl", srv}, {"token", ""}, {"limit", nullptr}}),
         {"GET", "/api/v1/repos/search?limit=25&sort=updated&order=desc", {}}},
        {"gitea_list_releases", plus(repo, {{"limit", 51}}), {"GET", "/api/v1/repos/o/r/releases?limit=50", {}}},
        {"gitea_list_releases", plus(repo, {{"limit", 0}}), {"GET", "/api/v1/repos/o/r/releases?limit=1", {}}},
        {"gitea_list_commits", plus(repo, {{"limit", 101}, {"sha", "   "}}),
         {"GET", "/api/v1/repos/o/r/commits?limit=100", {}}},
        {"gitea_list_commits", plus(repo, {{"limit", 100}, {"sha", nullptr}}),
         {"GET", "/api/v1/repos/o/r/commits?limit=100", {}}},
        {"gitea_list_packages", args({{"baseUrl", srv}, {"token", ""}, {"owner", "o"}, {"packageType", ""}}),
         {"GET", "/api/v1/packages/o", {}}},
        {"gitea_create_issue", args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"repo", "r"}, {"title", "T"}}),
         {"POST", "/api/v1/repos/o/r/issues", {}, R"({"body":"","title":"T"})"}},
        {"hf_inference", args({{"token", " \t "}, {"model", "gpt2"}, {"payload", nullptr}}),
         {"POST", "/hf-inference/models/gpt2", {{"authorization", none}}, "null"}},
        // A route of the router below a model: any number of plain segments.
        {"hf_inference", args({{"token", ""}, {"model", "org/name/pipeline/feature-extraction"}, {"payload", nullptr}}),
         {"POST", "/hf-inference/models/org/name/pipeline/feature-extraction", {}, "null"}},
        {"hf_status", args({{"token", "  "}}), {"GET", "/hf-inference/status/cardiffnlp/twitter-xlm-roberta-base-sentiment", {{"authorization", none}}}},
        {"hf_status", args({{"token", " x "}}), {"GET", "/hf-inference/status/cardiffnlp/twitter-xlm-roberta-base-sentiment", {{"authorization", "Bearer x"}}}},
        {"supabase_rpc", args({{"baseUrl", srv}, {"apiKey", "k"}, {"functionName", "f"}, {"payload", nullptr}}),
         {"POST", "/rest/v1/rpc/f", {}, "{}"}},
        {"supabase_rpc", args({{"baseUrl", srv}, {"apiKey", "k"}, {"functionName", "f"}, {"payload", "text"}}),
         {"POST", "/rest/v1/rpc/f", {}, "\"text\""}},
        {"supabase_table", args({{"baseUrl", srv + "///"}, {"apiKey", "k"}, {"table", "t"}, {"query", "  "}}),
         {"GET", "/rest/v1/t", {}}},
    };
    // Unlike the first test, this one only checks that the reply has an "ok" member; the checks
    // that matter are on the request the server received.
    HostClient host(loopback_host(server));
    for (const auto& row : rows) {
        auto r = host.call(row.command, row.args);
        EXPECT_TRUE(r.contains("ok")) << row.command << " " << r.dump();
        // The label includes the dumped arguments, because several rows share a command name and
        // only their arguments tell them apart.
        expect_seen(server.requests().back(), row.seen, std::string(row.command) + " " + row.args.dump());
    }

    // A payload member given twice keeps its last value; members go out sorted.
    host.send_raw(R"({"id":900,"cmd":"supabase_rpc","args":{"baseUrl":")" + srv +
                  R"(","apiKey":"k","functionName":"f","payload":{"b":1,"a":1,"b":{"y":0,"x":2}}}})");
    // send_raw lets the payload text carry the key "b" twice, which a built JSON object could not
    // hold. The expected body shows that the later nested object wins, and that both outer and
    // inner keys go out sorted.
    EXPECT_TRUE(host.reply(900).contains("ok"));
    EXPECT_EQ(server.requests().back().body, R"({"a":1,"b":{"x":2,"y":0}})");
}

// Each case's status, headers and body are served to three commands that answer with a record, and
// to http_ping. A 302 without a Location header, a 4xx and a 5xx all come back under "ok", not as
// errors.
TEST(NetworkClients, EveryStatusIsAnAnswerWithTheServersBody) {
    struct Case {
        int status;
        const char* reason;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // This matches the served body, except where the body holds bytes that are not valid UTF-8
        // text; then it holds the converted form the record carries.
        std::string answered;  // the body as the record holds it
    };
    const Case cases[] = {
        {201, "Created", {{"Content-Type", "application/json"}}, R"({"id":7})", R"({"id":7})"},
        {200, "OK", {}, "a\xff" "b\xe2\x82", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {302, "Found", {}, "moved, but not said where", "moved, but not said where"},
        {404, "Not Found", {{"Content-Type", "application/json"}}, R"({"message":"Not Found"})", R"({"message":"Not Found"})"},
        {401, "Unauthorized", {}, "", ""},
        {503, "Service Unavailable", {}, "down\n", "down\n"},
    };
    // The server handler reads the active case through this pointer, so it must be set before any
    // request reaches the server, which the loop below does before each round.
    const Case* current = nullptr;
    LoopbackServer server([&](const Received&) {
        Reply r;
        r.status = current->status;
        r.reason = current->reason;
        r.headers = current->headers;
        r.body = current->body;
        return r;
    });
    HostClient host(loopback_host(server));
    const std::pair<const char*, SortedJson> commands[] = {
        {"gitea_repo_info", args({{"baseUrl", server.url()}, {"token", ""}, {"owner", "o"}, {"repo", "r"}})},
        {"hf_status", args({})},
        {"supabase_table", args({{"baseUrl", server.url()}, {"apiKey", "k"}, {"table", "t"}})},
    };
    for (const auto& c : cases) {
        // The pointer is set once per case, so all four requests in a round see the same status,
        // headers and body.
        current = &c;
        for (const auto& [command, a] : commands) {
            auto r = host.call(command, a);
            // The expected record is built with args, so the answer is compared as a JSON value,
            // not as text.
            EXPECT_EQ(r["ok"], args({{"status", c.status}, {"body", c.answered}})) << command << " " << c.status;
        }
        // http_ping yields only the numeric status, even for 302 and for an empty 401 body.
        EXPECT_EQ(host.call("http_ping", args({{"url", server.url("/x")}}))["ok"], c.status);
    }
    // The record's members in their fixed order, compact, with the standard escapes.
    current = &cases[3];
    const int id = host.send("hf_status");
    EXPECT_EQ(host.reply_line(id),
              "{\"id\":" + std::to_string(id) + R"(,"ok":{"status":404,"body":"{\"message\":\"Not Found\"}"}})");
}

// Every case must fail with its exact message, and the server must have received no request at
// all, which is checked once after all cases.
TEST(NetworkClients, ValuesThatWouldReshapeTheRequestAreRefusedBeforeAnyIsSent) {
    LoopbackServer server(ok_json);
    const std::string srv = server.url();
    auto repo = [&](const std::string& owner, const std::string& r) {
        return args({{"baseUrl", srv}, {"token", "t"}, {"owner", owner}, {"repo", r}});
    };
    auto rpc = [&](const std::string& base, const std::string& fn, const std::string& key) {
        return args({{"baseUrl", base}, {"apiKey", key}, {"functionName", fn}});
    };
    // The query key is added only when one is given, so otherwise it is absent rather than null.
    auto table = [&](const std::string& t, const std::string& key, std::optional<std::string> query = std::nullopt) {
        SortedJson a = args({{"baseUrl", srv}, {"apiKey", key}, {"table", t}});
        if (query) a["query"] = *query;
        return a;
    };
    auto model = [](const std::string& m) { return args({{"token", "t"}, {"model", m}, {"payload", nullptr}}); };
    struct Case {
        const char* command;
        SortedJson args;
        const char* error;
    };
    std::vector<Case> cases;
    // An owner is refused when it is empty or blank, or is "." or "..", including " . " after
    // trimming. It is also refused when it holds a slash, a backslash, ? or #, a percent escape,
    // or a control character.
    for (const char* bad : {"", " \t ", ".", "..", "a/b", "/a", "a\\b", "a?b", "a#b", "a%2Fb", "%2e%2e", "a\tb", "a\x7f",
                            "a\xc2\x85" "b", " . "})
        cases.push_back({"gitea_repo_info", repo(bad, "r"), "invalid owner segment"});
    // The same segment rule applies to the repo. Using gitea_list_tags shows the check is not
    // limited to gitea_repo_info.
    for (const char* bad : {"", "..", "x/y", "r?limit=1", "r#f"})
        cases.push_back({"gitea_list_tags", repo("o", bad), "invalid repo segment"});
    // With both owner and repo bad, the owner is the one reported, so it is checked first.
    cases.push_back({"gitea_list_commits", repo("..", ".."), "invalid owner segment"});
    cases.push_back({"gitea_list_packages", args({{"baseUrl", srv}, {"token", ""}, {"owner", "../admin"}}),
                     "invalid owner segment"});
    cases.push_back({"gitea_test_auth", args({{"baseUrl", srv}, {"token", " \n "}}), "token is required"});
    // The token is checked before the title and the owner: a blank token is reported even though
    // title and owner are bad too.
    cases.push_back({"gitea_create_issue",
                     args({{"baseUrl", srv}, {"token", " "}, {"owner", ".."}, {"repo", "r"}, {"title", " "}}),
                     "token is required"});
    // With a token present, the blank title is reported ahead of the bad owner "..".
    cases.push_back({"gitea_create_issue",
                     args({{"baseUrl", srv}, {"token", "t"}, {"owner", ".."}, {"repo", "r"}, {"title", " "}}),
                     "title is required"});
    cases.push_back({"gitea_create_issue",
                     args({{"baseUrl", srv}, {"token", "t"}, {"owner", "o"}, {"repo", "a/b"}, {"title", "T"}}),
                     "invalid repo segment"});
    // A blank model is "required", not "invalid", and the payload of 1 is never looked at.
    cases.push_back({"hf_inference", args({{"token", " "}, {"model", " \t"}, {"payload", 1}}), "model is required"});
    // A model id is refused for an empty, "." or ".." segment, a leading, doubled or trailing
    // slash, ?, #, %, a backslash, or a control character. This holds for ids of any depth.
    for (const char* bad : {"..", "org/..", "./m", "a//b", "org/", "/m", "m?wait=1", "m#x", "m%2F..", "a\\b",
                            "m\r\nX: 1", "a/b/c/", "a/b/../c", "a/./b/c", "a/b//c", "a/b/c?x", "a/b/%2e%2e", "a/b/c\td"})
        cases.push_back({"hf_inference", model(bad), "invalid model id"});
    // A base of "/" alone counts as missing for Supabase, so it gets the "required" message.
    cases.push_back({"supabase_rpc", rpc("/", "f", "k"), "supabase base url is required"});
    // A blank base is reported before the bad function name and the blank key.
    cases.push_back({"supabase_rpc", rpc(" ", "..", " "), "supabase base url is required"});
    // A blank function name is reported as invalid, not as required.
    cases.push_back({"supabase_rpc", rpc(srv, " ", " "), "invalid function name"});
    for (const char* bad : {"a/b", "..", "f?x=1", "f#", "f%2F", "f\\g"})
        cases.push_back({"supabase_rpc", rpc(srv, bad, "k"), "invalid function name"});
    // The key is checked only after the base and the function name pass.
    cases.push_back({"supabase_rpc", rpc(srv, "f", " \t "), "api key is required"});
    // The table name is checked before the blank key.
    cases.push_back({"supabase_table", table("a/b", " "), "invalid table name"});
    cases.push_back({"supabase_table", table("t#", "k"), "invalid table name"});
    // The bad table name is reported even though the query would be valid.
    cases.push_back({"supabase_table", table("..", "k", "x=1"), "invalid table name"});
    // Queries holding # or a CR or LF are refused. & and = stay allowed, as the first test's query
    // shows.
    for (const char* bad : {"a=1#frag", "a=1\r\nX-Injected: 1", "a=1\nb", "a\rb"})
        cases.push_back({"supabase_table", table("t", "k", bad), "invalid query"});
    // With a valid table and query, the blank key is what remains to report.
    cases.push_back({"supabase_table", table("t", " ", "a=1"), "api key is required"});
    // A credential that would split a header line is the client's refusal, without the credential in it.
    cases.push_back({"gitea_test_auth", args({{"baseUrl", srv}, {"token", "tok\r\nX-Evil: 1"}}),
                     "builder error: invalid HTTP header value for Authorization"});
    // This message comes from the HTTP client's request builder, not from an argument check. It
    // names the header, never its value.
    cases.push_back({"supabase_table", table("t", "key\nX-Evil: 1"), "builder error: invalid HTTP header value for apikey"});
    // A control byte in the token is refused the same way as CR/LF, even for hf_status, where the
    // token is optional.
    cases.push_back({"hf_status", args({{"token", "a\x01z"}}), "builder error: invalid HTTP header value for Authorization"});

    HostClient host(loopback_host(server));
    for (const auto& c : cases) {
        auto r = host.call(c.command, c.args);
        // If the reply has no "err", the fallback is the whole reply, so an unexpected success
        // shows in the failure message.
        EXPECT_EQ(r.value("err", r.dump()), c.error) << c.command << " " << c.args.dump();
    }
    // The streamed at(0) is evaluated only when the check fails, which is exactly when at least
    // one request exists.
    EXPECT_TRUE(server.requests().empty()) << server.requests().at(0).target;
}

TEST(NetworkClients, ARedirectToAnotherPortDropsAuthorizationAndApikey) {
    LoopbackServer target(ok_json);
    // Every request to origin is redirected with 307 to the same path on target. Because
    // loopback_host points the router base at origin, hf_inference is redirected too.
    LoopbackServer origin([&](const Received& req) { return Reply::redirect(307, target.url(req.target)); });
    HostClient host(loopback_host(origin));  // the router's base is the origin too
    const std::pair<const char*, SortedJson> calls[] = {
        {"gitea_test_auth", args({{"baseUrl", origin.url()}, {"token", "gitea-secret"}})},
        {"gitea_create_issue",
         args({{"baseUrl", origin.url()}, {"token", "gitea-secret"}, {"owner", "o"}, {"repo", "r"}, {"title", "T"}})},
        {"hf_inference", args({{"token", "hf-secret"}, {"model", "m"}, {"payload", SortedJson::object()}})},
        {"supabase_rpc", args({{"baseUrl", origin.url()}, {"apiKey", "sb-secret"}, {"functionName", "f"}})},
        {"supabase_table", args({{"baseUrl", origin.url()}, {"apiKey", "sb-secret"}, {"table", "t"}})},
    };
    for (const auto& [command, a] : calls) {
        auto r = host.call(command, a);
        EXPECT_EQ(r["ok"], args({{"status", 200}, {"body", R"({"ok":true})"}})) << command << r.dump();
        // The calls run one at a time, so back() on each server is this command's request.
        const Received first = origin.requests().back();
        const Received landed = target.requests().back();
        // The credential was sent on the first hop. The checks below require it, and apikey, to be
        // gone after the move to another port, while accept and a POST body survive.
        EXPECT_TRUE(first.has("authorization")) << command;
        EXPECT_EQ(landed.target, first.target) << command;
        EXPECT_FALSE(landed.has("authorization")) << command;
        EXPECT_FALSE(landed.has("apikey")) << command;
        EXPECT_EQ(landed.headers.at("accept"), kJson) << command;
        if (first.method == "POST") {
            EXPECT_EQ(landed.body, first.body) << command;
        }
    }
}

TEST(NetworkClients, FailuresAreTheClientsOneLineTextWithoutTheCredential) {
    // The port from closed_port is used so each connection is refused at once.
    const std::string closed = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
    // For "/stall" the server sends the head and then stalls the body; every other target streams
    // an endless body.
    LoopbackServer server([](const Received& req) {
        Reply r;
        if (req.target == "/stall") r.mode = Reply::Mode::stall_body;
        else r.mode = Reply::Mode::endless_body;
        return r;
    });
    HostClient host(loopback_host(server));
    auto starts_with = [](const SortedJson& r, const std::string& prefix) {
        const std::string err = r.value("err", "");
        // rfind(prefix, 0) == 0 tests that err starts with prefix; the two checks below require no
        // secret and a single line.
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    };
    starts_with(host.call("gitea_repo_info", args({{"baseUrl", closed}, {"token", "s3cret"}, {"owner", "o"}, {"repo", "r"}})),
                "error sending request for url (" + closed + "/api/v1/repos/o/r): ");
    // The base's trailing slash is trimmed, so the URL in the message ends in "/rest/v1/t".
    starts_with(host.call("supabase_table", args({{"baseUrl", closed + "/"}, {"apiKey", "s3cret"}, {"table", "t"}})),
                "error sending request for url (" + closed + "/rest/v1/t): ");
    starts_with(host.call("http_ping", args({{"url", closed + "/p"}})), "error sending request for url (" + closed + "/p): ");
    // A base of slashes only leaves a relative URL: not the default base.
    EXPECT_EQ(host.call("gitea_test_auth", args({{"baseUrl", " /// "}, {"token", "s3cret"}}))["err"],
              "builder error: relative URL without a base");
    // A leading blank in the ping URL is accepted. The streamed text is only a label for a
    // failure.
    EXPECT_EQ(host.call("http_ping", args({{"url", " " + server.url()}}))["ok"], 200) << "leading blanks are the parser's";

    // A body that never ends stops at the bound.
    auto endless = host.call("supabase_table", args({{"baseUrl", server.url()}, {"apiKey", "s3cret"}, {"table", "t"}}));
    // The read stops at the bound, and the message names the full request URL.
    EXPECT_EQ(endless["err"],
              "error reading response body for url (" + server.url("/rest/v1/t") + "): the body is larger than 32 MiB");

    // The probe waits for the head only, so a stalled body does not hold it.
    EXPECT_EQ(host.call("http_ping", args({{"url", server.url("/stall")}}))["ok"], 200);
}

// Four calls are sent without waiting for replies. The first three replies are then collected, and
// each must be a timeout.
TEST(NetworkClients, AServerThatNeverAnswersEndsEachCallAtItsClientsTimeOut) {
    LoopbackServer server([](const Received&) {
        Reply r;
        r.mode = Reply::Mode::never_answer;
        return r;
    });
    HostClient host(loopback_host(server));
    const std::string never = server.url("/never");
    // The probe gives up after 5 seconds, the Gitea and Supabase clients
    // after 15, the router's after 30: the first three answer in that order
    // while the router's call is still waiting.
    const int hf = host.send("hf_status");
    const int gitea = host.send("gitea_test_auth", args({{"baseUrl", never}, {"token", "t"}}));
    const int supabase = host.send("supabase_table", args({{"baseUrl", never}, {"apiKey", "k"}, {"table", "t"}}));
    const int ping = host.send("http_ping", args({{"url", never}}));
    // This holds the ids of the first three replies, in arrival order.
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        // The 25-second wait per reply leaves room for the 15-second clients, while the router's
        // 30-second call should still be pending.
        auto r = host.wait_for([](const SortedJson& line) { return line.contains("id"); }, 25s);
        ASSERT_TRUE(r) << "no reply within 25 seconds";
        order.push_back((*r)["id"]);
        // Each error names the URL it requested: Gitea appends "/api/v1/user", Supabase appends
        // "/rest/v1/t", and ping uses the URL as given.
        const std::string url = (*r)["id"] == gitea ? never + "/api/v1/user" : (*r)["id"] == supabase ? never + "/rest/v1/t" : never;
        EXPECT_EQ((*r)["err"], "error sending request for url (" + url + "): operation timed out");
    }
    // The probe, with the shortest timeout, answers first; the Gitea and Supabase replies may come
    // in either order.
    EXPECT_EQ(order.at(0), ping);
    EXPECT_NE(std::find(order.begin(), order.end(), gitea), order.end());
    EXPECT_NE(std::find(order.begin(), order.end(), supabase), order.end());
    // hf_status must not be among the first three replies.
    EXPECT_EQ(std::find(order.begin(), order.end(), hf), order.end());
    // All four requests did reach the server, hf_status included, through the router base.
    EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
