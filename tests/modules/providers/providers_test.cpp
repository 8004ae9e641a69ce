// Provider catalogue, key status, key import, model discovery and provider
// tests through the test host. HTTP goes only to servers on 127.0.0.1 that
// the tests start; every proxy variable points at a closed loopback port, so
// a request meant for a vendor can never leave the machine.
#include <gtest/gtest.h>

#include <chrono>

#include "support/loopback_server.h"
#include "support/keyring_session.h"
#include "support/host_client.h"
#include "support/memory_watch.h"

namespace {

using kelto::SortedJson;
using kelto::testing::args;
using kelto::testing::HostClient;
using kelto::testing::HostOptions;
using kelto::testing::LoopbackServer;
using kelto::testing::Received;
using kelto::testing::Reply;
using namespace std::chrono_literals;

const char* const kKeyVars[] = {"ANTHROPIC_API_KEY", "NVIDIA_NIM_API_KEY", "OPENROUTER_API_KEY",
                                "DEEPSEEK_API_KEY",  "KIMI_API_KEY",       "DO_AGENT_ACCESS_KEY"};

// Proxies at a closed port, loopback direct, no provider variable of the
// machine; `keyring` keeps the session bus of the keyring session, else the
// host gets a bus that does not exist.
HostOptions isolated(bool keyring, std::map<std::string, std::optional<std::string>> extra = {}) {
    HostOptions o;
    o.env = kelto::testing::loopback_only_env();
    o.env["DISPLAY"] = std::nullopt;
    for (const char* v : kKeyVars) o.env[v] = std::nullopt;
    if (!keyring) o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kelto-test-bus";
    for (auto& [k, v] : extra) o.env[k] = v;
    o.extra_args = {"--workers", "2"};
    return o;
}

std::vector<std::string> model_ids(const SortedJson& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["modelId"]);
    return out;
}

TEST(ProvidersCatalog, IsTheNineRowsByteForByte) {
    HostClient host(isolated(false));
    const std::string expected =
        R"([{"id":"anthropic","label":"Anthropic","transportType":"anthropic_messages","capabilities":["chat","streaming","tools","thinking","native_anthropic"],"credentialEnv":"ANTHROPIC_API_KEY","credentialUrl":"https://console.anthropic.com/settings/keys","keyringAccount":"anthropic-api-key","keyPrefix":"sk-ant-","needsKey":true,"defaultBaseUrl":"https://api.anthropic.com/v1","baseUrlRequired":false,"local":false,"modelListKind":"static_anthropic"},)"
        R"({"id":"nvidia_nim","label":"NVIDIA NIM","transportType":"openai_chat","capabilities":["chat","streaming","tools","thinking","rate_limit"],"credentialEnv":"NVIDIA_NIM_API_KEY","credentialUrl":"https://build.nvidia.com/settings/api-keys","keyringAccount":"nvidia-nim-api-key","keyPrefix":"nvapi-","needsKey":true,"defaultBaseUrl":"https://integrate.api.nvidia.com/v1","baseUrlRequired":false,"local":false,"modelListKind":"openai_models"},)"
        R"({"id":"open_router","label":"OpenRouter","transportType":"anthropic_messages","capabilities":["chat","streaming","tools","thinking","native_anthropic"],"credentialEnv":"OPENROUTER_API_KEY","credentialUrl":"https://openrouter.ai/keys","keyringAccount":"openrouter-api-key","keyPrefix":"sk-or-","needsKey":true,"defaultBaseUrl":"https://openrouter.ai/api/v1","baseUrlRequired":false,"local":false,"modelListKind":"openrouter_tools"},)"
        R"({"id":"deepseek","label":"DeepSeek","transportType":"anthropic_messages","capabilities":["chat","streaming","tools","thinking","native_anthropic"],"credentialEnv":"DEEPSEEK_API_KEY","credentialUrl":"https://platform.deepseek.com/api_keys","keyringAccount":"deepseek-api-key","keyPrefix":"sk-","needsKey":true,"defaultBaseUrl":"https://api.deepseek.com/anthropic","baseUrlRequired":false,"local":false,"modelListKind":"deepseek_root_models"},)"
        R"({"id":"lmstudio","label":"LM Studio","transportType":"anthropic_messages","capabilities":["chat","streaming","tools","native_anthropic","local"],"credentialEnv":null,"credentialUrl":null,"keyringAccount":null,"keyPrefix":null,"needsKey":false,"defaultBaseUrl":"http://localhost:1234/v1","baseUrlRequired":false,"local":true,"modelListKind":"openai_models"},)"
        R"({"id":"llamacpp","label":"llama.cpp","transportType":"anthropic_messages","capabilities":["chat","streaming","tools","native_anthropic","local"],"credentialEnv":null,"credentialUrl":null,"keyringAccount":null,"keyPrefix":null,"needsKey":false,"defaultBaseUrl":"http://localhost:8080/v1","baseUrlRequired":false,"local":true,"modelListKind":"openai_models"},)"
        R"({"id":"ollama","label":"Ollama","transportType":"anthropic_messages","capabilities":["chat","streaming","tools","thinking","native_anthropic","local"],"credentialEnv":null,"credentialUrl":null,"keyringAccount":null,"keyPrefix":null,"needsKey":false,"defaultBaseUrl":"http://localhost:11434","baseUrlRequired":false,"local":true,"modelListKind":"ollama_tags"},)"
        R"({"id":"kimi","label":"Kimi","transportType":"openai_chat","capabilities":["chat","streaming","tools"],"credentialEnv":"KIMI_API_KEY","credentialUrl":"https://platform.moonshot.ai/console/api-keys","keyringAccount":"kimi-api-key","keyPrefix":"sk-","needsKey":true,"defaultBaseUrl":"https://api.moonshot.ai/v1","baseUrlRequired":false,"local":false,"modelListKind":"openai_models"},)"
        R"({"id":"digitalocean","label":"DigitalOcean GenAI Agent","transportType":"openai_chat","capabilities":["chat","streaming","tools"],"credentialEnv":"DO_AGENT_ACCESS_KEY","credentialUrl":"https://cloud.digitalocean.com/gen-ai/agents","keyringAccount":"digitalocean-agent-access-key","keyPrefix":null,"needsKey":true,"defaultBaseUrl":"","baseUrlRequired":true,"local":false,"modelListKind":"digitalocean_agent"}])";
    int id = host.send("providers_catalog");
    EXPECT_EQ(host.reply_line(id), "{\"id\":" + std::to_string(id) + ",\"ok\":" + expected + "}");
}

TEST(ProviderListModels, UnknownIdsAreMatchedExactly) {
    HostClient host(isolated(false));
    for (const char* id : {"Anthropic", " anthropic", "anthropic ", ""})
        EXPECT_EQ(host.call("provider_list_models", args({{"providerId", id}}))["err"],
                  std::string("Unknown provider: ") + id);
}

TEST(ProviderListModels, KindsWithoutARequestNeedNoKey) {
    HostClient host(isolated(false));
    EXPECT_EQ(host.call("provider_list_models", args({{"providerId", "anthropic"}}))["ok"],
              SortedJson::parse(R"([{"modelId":"claude-opus-4-20250514","supportsThinking":true},)"
                                R"({"modelId":"claude-sonnet-4-20250514","supportsThinking":true},)"
                                R"({"modelId":"claude-3-5-sonnet-20241022","supportsThinking":true},)"
                                R"({"modelId":"claude-3-5-haiku-20241022","supportsThinking":true}])"));
    const std::pair<std::optional<std::string>, std::string> agents[] = {
        {std::nullopt, "agent"}, {"  my-agent \t", "my-agent"}, {"   ", "agent"}};
    for (const auto& [given, id] : agents) {
        SortedJson a = args({{"providerId", "digitalocean"}});
        if (given) a["agentModelId"] = *given;
        EXPECT_EQ(host.call("provider_list_models", a)["ok"],
                  SortedJson::array({args({{"modelId", id}, {"supportsThinking", nullptr}})}));
    }
}

TEST(ProviderListModels, OpenAiListsAreSortedWithDuplicatesKeptAndNoKeySent) {
    LoopbackServer server([](const Received&) {
        return Reply::json(R"({"data":[{"id":" b "},{"id":"a"},{"id":"b","object":"model"},{"id":"ab"}]})");
    });
    HostClient host(isolated(false));
    auto r = host.call("provider_list_models", args({{"providerId", "lmstudio"}, {"baseUrl", server.url("/v1//")}}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(model_ids(r["ok"]), (std::vector<std::string>{"a", "ab", "b", "b"}));
    EXPECT_TRUE(r["ok"][0]["supportsThinking"].is_null());
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_EQ(req.headers.at("accept"), "*/*");
    EXPECT_FALSE(req.has("authorization"));
    EXPECT_FALSE(req.has("user-agent"));
}

TEST(ProviderListModels, OllamaTagsListEachIdOnce) {
    LoopbackServer server([](const Received&) {
        return Reply::json(R"({"models":[{"model":"x","name":"x"},{"model":"z","name":"y"},{"name":" a "}]})");
    });
    HostClient host(isolated(false));
    auto r = host.call("provider_list_models", args({{"providerId", "ollama"}, {"baseUrl", " " + server.url() + " "}}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(model_ids(r["ok"]), (std::vector<std::string>{"a", "x", "y", "z"}));
    EXPECT_EQ(server.requests().at(0).target, "/api/tags");
}

TEST(ProviderListModels, MalformedListsFailWithTheirReasons) {
    struct Case {
        const char* provider;
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"lmstudio", "not json", "error decoding response body"},
        {"lmstudio", "[1]", "LM Studio model-list response is malformed: expected top-level data array"},
        {"lmstudio", R"({"data":{}})", "LM Studio model-list response is malformed: expected top-level data array"},
        {"lmstudio", R"({"data":[]})", "LM Studio model-list response is malformed: response did not include any model ids"},
        {"lmstudio", R"({"data":[{"id":"a"},{"id":"  "}]})",
         "LM Studio model-list response is malformed: expected every data item to include id"},
        {"llamacpp", R"({"data":[{"id":7}]})",
         "llama.cpp model-list response is malformed: expected every data item to include id"},
        {"ollama", R"({"data":[]})", "Ollama model-list response is malformed: expected top-level models array"},
        {"ollama", R"({"models":[]})", "Ollama model-list response is malformed: response did not include any model ids"},
        {"ollama", R"({"models":[{"model":"a"},{"model":" ","name":5}]})",
         "Ollama model-list response is malformed: expected every models item to include model or name"},
    };
    std::string body;
    LoopbackServer server([&](const Received&) { return Reply::json(body); });
    HostClient host(isolated(false));
    for (const auto& c : cases) {
        body = c.body;
        auto r = host.call("provider_list_models",
                           args({{"providerId", c.provider}, {"baseUrl", server.url(c.provider[0] == 'o' ? "" : "/v1")}}));
        EXPECT_EQ(r["err"], c.error) << c.body;
    }
}

TEST(ProviderListModels, AnErrorStatusFailsAtOnceWithoutReadingTheBody) {
    LoopbackServer server([](const Received&) {
        Reply r;
        r.status = 401;
        r.reason = "Denied";
        r.mode = Reply::Mode::stall_body;  // the body never comes
        return r;
    });
    HostClient host(isolated(false));
    const std::string port = std::to_string(server.port());
    // The request URL as it was built; only a user name and password are left out.
    const std::pair<std::string, std::string> cases[] = {
        {server.url("/v1"), server.url("/v1/models")},
        {"HTTP://127.0.0.1:" + port + "/v1/./", "HTTP://127.0.0.1:" + port + "/v1/./models"},
        {"http://user:pw@127.0.0.1:" + port + "/v1", server.url("/v1/models")},
    };
    for (const auto& [base, shown] : cases) {
        auto r = host.call("provider_list_models", args({{"providerId", "lmstudio"}, {"baseUrl", base}}));
        EXPECT_EQ(r["err"], "LM Studio model discovery failed: HTTP 401 Unauthorized from " + shown) << base;
    }
}

TEST(ProviderListModels, AServerThatNeverAnswersHitsTheEightSecondDeadline) {
    LoopbackServer server([](const Received&) {
        Reply r;
        r.mode = Reply::Mode::never_answer;
        return r;
    });
    HostClient host(isolated(false));
    auto r = host.call("provider_list_models", args({{"providerId", "lmstudio"}, {"baseUrl", server.url("/v1")}}), 20s);
    EXPECT_EQ(r["err"], "error sending request for url (" + server.url("/v1/models") + "): operation timed out");
}

TEST(ProviderListModels, ALocalServerThatIsNotRunningGivesTheClientsText) {
    HostClient host(isolated(false));
    const std::string url = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/v1";
    auto r = host.call("provider_list_models", args({{"providerId", "llamacpp"}, {"baseUrl", url}}));
    const std::string err = r["err"];
    EXPECT_EQ(err.rfind("error sending request for url (" + url + "/models): ", 0), 0u) << err;
}

// A local provider needs no key, so any program on its port can answer:
// a body without end fails at the 32 MiB the other clients read, for one
// list and for the three local providers tested at once.
TEST(ProviderListModels, AnEndlessBodyStopsAtThirtyTwoMebibytes) {
    LoopbackServer server([](const Received&) {
        Reply r;
        r.mode = Reply::Mode::endless_body;
        return r;
    });
    const auto too_large = [&](const std::string& path) {
        return "error reading response body for url (" + server.url(path) + "): the body is larger than 32 MiB";
    };
    constexpr long kKillAboveKb = 1024 * 1024;
    {
        HostClient host(isolated(false));
        const auto watched = kelto::testing::reply_watching_memory(
            host, host.send("provider_list_models", args({{"providerId", "lmstudio"}, {"baseUrl", server.url("/v1")}})),
            kKillAboveKb);
        ASSERT_TRUE(watched.reply) << "no reply; peak " << watched.peak_kb << " kB";
        EXPECT_EQ((*watched.reply)["err"], too_large("/v1/models"));
        EXPECT_LT(watched.peak_kb, kelto::testing::kHostPeakBoundKb);
        std::printf("one list of an endless body: host peak %ld kB\n", watched.peak_kb);
    }
    HostClient host(isolated(false));
    const auto watched = kelto::testing::reply_watching_memory(
        host,
        host.send("providers_test_all", args({{"baseUrls", args({{"lmstudio", server.url("/v1")},
                                                                 {"llamacpp", server.url("/v1")},
                                                                 {"ollama", server.url()}})}})),
        kKillAboveKb);
    ASSERT_TRUE(watched.reply) << "no reply; peak " << watched.peak_kb << " kB";
    ASSERT_TRUE(watched.reply->contains("ok")) << watched.reply->dump();
    const auto& list = (*watched.reply)["ok"];
    EXPECT_EQ(list[4]["error"], too_large("/v1/models"));
    EXPECT_EQ(list[5]["error"], too_large("/v1/models"));
    EXPECT_EQ(list[6]["error"], too_large("/api/tags"));
    EXPECT_LT(watched.peak_kb, kelto::testing::kHostPeakBoundKb);
    std::printf("three local providers tested against endless bodies: host peak %ld kB\n", watched.peak_kb);
}

TEST(ProvidersWithoutKeyring, KeyReadsFailWithTheKeyringsText) {
    HostClient host(isolated(false, {{"KIMI_API_KEY", "sk-k"}}));
    const std::string err = host.call("providers_key_status")["err"];
    EXPECT_EQ(err.rfind("Couldn't access platform secure storage: ", 0), 0u) << err;
    EXPECT_EQ(host.call("secrets_import_from_env")["err"], err);
    EXPECT_EQ(host.call("provider_list_models", args({{"providerId", "kimi"}}))["err"], err);
}

TEST(ProvidersWithoutKeyring, ImportWithNothingSetTouchesNoKeyring) {
    HostClient host(isolated(false, {{"KIMI_API_KEY", " \t "}}));
    auto r = host.call("secrets_import_from_env", args({{"service", ""}}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ASSERT_EQ(r["ok"].size(), 6u);
    const char* ids[] = {"anthropic", "nvidia_nim", "open_router", "deepseek", "kimi", "digitalocean"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r["ok"][i], args({{"providerId", ids[i]}, {"envVar", kKeyVars[i]}, {"imported", false},
                                    {"reason", "env var empty or unset"}}));
    }
}

// Serves every list kind, each reply delayed by `delay`.
Reply serve_lists(const Received& req, std::chrono::milliseconds delay) {
    Reply r;
    if (req.target == "/api/tags") r = Reply::json(R"({"models":[{"name":"llama3"}]})");
    else if (req.target == "/or/models")
        r = Reply::json(R"({"data":[{"id":"z/tools","supported_parameters":["tools","reasoning"]},)"
                        R"({"id":"a/choice","supported_parameters":[1,"tool_choice"]},)"
                        R"({"id":"m/plain","supported_parameters":["temperature"]},{"id":"n/none"}]})");
    else r = Reply::json(R"({"data":[{"id":"m2"},{"id":"m1"}]})");
    r.delay = delay;
    return r;
}

TEST(ProvidersTestAll, RunsTheTestsAtOnceAndAnswersInCatalogueOrder) {
    LoopbackServer server([](const Received& req) { return serve_lists(req, 1000ms); });
    HostClient host(isolated(false));
    auto r = host.call("providers_test_all",
                       args({{"baseUrls", args({{"lmstudio", server.url("/v1")},
                                                {"llamacpp", server.url("/v1")},
                                                {"ollama", server.url()},
                                                {"not-a-provider", "http://127.0.0.1:1"}})}}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto& list = r["ok"];
    ASSERT_EQ(list.size(), 9u);
    const char* order[] = {"anthropic", "nvidia_nim", "open_router", "deepseek", "lmstudio",
                           "llamacpp",  "ollama",     "kimi",        "digitalocean"};
    for (std::size_t i = 0; i < 9; ++i) {
        const auto& t = list[i];
        EXPECT_EQ(t["providerId"], order[i]);
        const bool local = i >= 4 && i <= 6;
        EXPECT_EQ(t["configured"], local) << order[i];
        EXPECT_EQ(t["ok"], local) << order[i] << " " << t.dump();
        if (!local) {
            EXPECT_EQ(t["error"], "not configured");
            EXPECT_EQ(t["modelCount"], 0);
            EXPECT_TRUE(t["sampleModel"].is_null());
        }
    }
    EXPECT_EQ(list[4]["modelCount"], 2);
    EXPECT_EQ(list[4]["sampleModel"], "m1");
    EXPECT_EQ(list[6]["sampleModel"], "llama3");
    EXPECT_EQ(list[8]["label"], "DigitalOcean GenAI Agent");
    // The three requests were in the server together: none waited for another.
    EXPECT_EQ(server.peak_in_flight(), 3);
}

TEST(ProvidersTestAll, RecordsKeysInTheFixedMemberOrder) {
    HostClient host(isolated(false));
    int id = host.send("providers_test_all",
                       args({{"baseUrls", args({{"lmstudio", "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port())}})}}));
    const std::string line = host.reply_line(id);
    EXPECT_NE(line.find(R"({"providerId":"anthropic","label":"Anthropic","ok":false,"configured":false,"modelCount":0,"latencyMs":)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"(,"error":"not configured","sampleModel":null})"), std::string::npos) << line;
}

// ---- with the throw-away Secret Service ------------------------------------

class ProvidersInKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_REQUIRE_KEYRING();
        service_ = kelto::testing::unique_service("providers");
    }
    void store(HostClient& host, const std::string& account, const std::string& value) {
        auto r = host.call("secrets_set", args({{"service", service_}, {"account", account}, {"password", value}}));
        ASSERT_TRUE(r.contains("ok")) << r.dump();
    }
    SortedJson stored(HostClient& host, const std::string& account) {
        return host.call("secrets_get", args({{"service", service_}, {"account", account}}))["ok"];
    }
    void store_all_keys(HostClient& host) {
        for (const char* a : {"anthropic-api-key", "nvidia-nim-api-key", "openrouter-api-key", "deepseek-api-key",
                              "kimi-api-key", "digitalocean-agent-access-key"})
            store(host, a, std::string(" key-") + a + " ");
    }
    std::string service_;
};

TEST_F(ProvidersInKeyring, KeyStatusCountsOnlyKeysThatAreNotBlank) {
    HostClient host(isolated(true));
    auto status = host.call("providers_key_status", args({{"service", service_}}));
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    const std::string empty_expected =
        R"([{"providerId":"anthropic","needsKey":true,"configured":false,"keyringAccount":"anthropic-api-key"},)"
        R"({"providerId":"nvidia_nim","needsKey":true,"configured":false,"keyringAccount":"nvidia-nim-api-key"},)"
        R"({"providerId":"open_router","needsKey":true,"configured":false,"keyringAccount":"openrouter-api-key"},)"
        R"({"providerId":"deepseek","needsKey":true,"configured":false,"keyringAccount":"deepseek-api-key"},)"
        R"({"providerId":"lmstudio","needsKey":false,"configured":true,"keyringAccount":null},)"
        R"({"providerId":"llamacpp","needsKey":false,"configured":true,"keyringAccount":null},)"
        R"({"providerId":"ollama","needsKey":false,"configured":true,"keyringAccount":null},)"
        R"({"providerId":"kimi","needsKey":true,"configured":false,"keyringAccount":"kimi-api-key"},)"
        R"({"providerId":"digitalocean","needsKey":true,"configured":false,"keyringAccount":"digitalocean-agent-access-key"}])";
    int id = host.send("providers_key_status", args({{"service", service_}}));
    EXPECT_EQ(host.reply_line(id), "{\"id\":" + std::to_string(id) + ",\"ok\":" + empty_expected + "}");

    store(host, "anthropic-api-key", " \t\u00a0 ");
    store(host, "kimi-api-key", "  sk-kimi  ");
    auto after = host.call("providers_key_status", args({{"service", service_}}))["ok"];
    EXPECT_EQ(after[0]["configured"], false);
    EXPECT_EQ(after[7]["configured"], true);
    EXPECT_EQ(host.call("providers_key_status", args({{"service", ""}}))["err"],
              "Attribute service is invalid: cannot be empty");
}

TEST_F(ProvidersInKeyring, ImportTrimsSkipsBlanksAndKeepsStoredKeysUnlessOverwriting) {
    HostClient host(isolated(true, {{"ANTHROPIC_API_KEY", "  sk-ant-1  "},
                                    {"NVIDIA_NIM_API_KEY", " \t "},
                                    {"DEEPSEEK_API_KEY", "sk-new"},
                                    {"KIMI_API_KEY", "sk-kimi"},
                                    {"DO_AGENT_ACCESS_KEY", "do-key"}}));
    store(host, "deepseek-api-key", "sk-old");
    store(host, "kimi-api-key", "   ");
    auto reasons = [](const SortedJson& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r["providerId"].get<std::string>() + ":" + r["reason"].get<std::string>());
        return out;
    };
    auto first = host.call("secrets_import_from_env", args({{"service", service_}}));
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(reasons(first["ok"]), (std::vector<std::string>{
                                        "anthropic:ok",
                                        "nvidia_nim:env var empty or unset",
                                        "open_router:env var empty or unset",
                                        "deepseek:already configured (set overwrite=true to replace)",
                                        "kimi:ok",
                                        "digitalocean:ok",
                                    }));
    EXPECT_EQ(first["ok"][0]["imported"], true);
    EXPECT_EQ(first["ok"][3]["imported"], false);
    EXPECT_EQ(stored(host, "anthropic-api-key"), "sk-ant-1");
    EXPECT_EQ(stored(host, "deepseek-api-key"), "sk-old");
    EXPECT_EQ(stored(host, "kimi-api-key"), "sk-kimi");
    EXPECT_TRUE(stored(host, "nvidia-nim-api-key").is_null());

    auto again = host.call("secrets_import_from_env", args({{"service", service_}, {"overwrite", true}}));
    EXPECT_EQ(reasons(again["ok"])[3], "deepseek:ok");
    EXPECT_EQ(reasons(again["ok"])[0], "anthropic:ok");
    EXPECT_EQ(stored(host, "deepseek-api-key"), "sk-new");

    EXPECT_EQ(host.call("secrets_import_from_env", args({{"service", ""}}))["err"],
              "Attribute service is invalid: cannot be empty");
}

TEST_F(ProvidersInKeyring, DiscoverySendsTheTrimmedKeyOnlyToTheBearerProviders) {
    LoopbackServer server([](const Received& req) { return serve_lists(req, 0ms); });
    HostClient host(isolated(true));
    store_all_keys(host);
    auto list = [&](const char* id, const std::string& base) {
        return host.call("provider_list_models", args({{"providerId", id}, {"baseUrl", base}, {"service", service_}}));
    };
    auto nim = list("nvidia_nim", server.url("/v1"));
    EXPECT_EQ(model_ids(nim["ok"]), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer key-nvidia-nim-api-key");

    auto router = list("open_router", server.url("/or/"));
    ASSERT_TRUE(router.contains("ok")) << router.dump();
    EXPECT_EQ(router["ok"], SortedJson::parse(R"([{"modelId":"a/choice","supportsThinking":false},)"
                                              R"({"modelId":"z/tools","supportsThinking":true}])"));

    auto deep = list("deepseek", server.url("/anthropic/x?q=1#frag"));
    ASSERT_TRUE(deep.contains("ok")) << deep.dump();
    EXPECT_EQ(server.requests().back().target, "/models");
    EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer key-deepseek-api-key");
    EXPECT_EQ(list("deepseek", "api.deepseek.com")["err"], "relative URL without a base");

    list("lmstudio", server.url("/v1"));
    EXPECT_FALSE(server.requests().back().has("authorization"));
}

TEST_F(ProvidersInKeyring, MissingOrBlankKeysAreNotConfigured) {
    HostClient host(isolated(true));
    auto r = host.call("provider_list_models", args({{"providerId", "kimi"}, {"service", service_}}));
    EXPECT_EQ(r["err"], "KIMI_API_KEY is not configured for Kimi");
    store(host, "openrouter-api-key", "  ");
    r = host.call("provider_list_models", args({{"providerId", "open_router"}, {"service", service_}}));
    EXPECT_EQ(r["err"], "OPENROUTER_API_KEY is not configured for OpenRouter");
}

TEST_F(ProvidersInKeyring, ARedirectToAnotherPortDropsTheKey) {
    LoopbackServer target([](const Received& req) { return serve_lists(req, 0ms); });
    LoopbackServer origin([&](const Received&) { return Reply::redirect(307, target.url("/v1/models")); });
    HostClient host(isolated(true));
    store(host, "kimi-api-key", "sk-kimi");
    auto r = host.call("provider_list_models",
                       args({{"providerId", "kimi"}, {"baseUrl", origin.url("/v1")}, {"service", service_}}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(origin.requests().at(0).headers.at("authorization"), "Bearer sk-kimi");
    EXPECT_FALSE(target.requests().at(0).has("authorization"));
}

TEST_F(ProvidersInKeyring, NineSlowProvidersAreTestedAtOnceOnTwoWorkers) {
    LoopbackServer server([](const Received& req) { return serve_lists(req, 1000ms); });
    HostClient host(isolated(true));
    store_all_keys(host);
    SortedJson bases = args({{"nvidia_nim", server.url("/v1")},
                             {"open_router", server.url("/or")},
                             {"deepseek", server.url("/anthropic")},
                             {"lmstudio", server.url("/v1")},
                             {"llamacpp", server.url("/v1")},
                             {"ollama", server.url()},
                             {"kimi", server.url("/v1")}});
    const auto start = std::chrono::steady_clock::now();
    auto r = host.call("providers_test_all", args({{"service", service_}, {"baseUrls", bases}}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    for (const auto& t : r["ok"]) EXPECT_EQ(t["ok"], true) << t.dump();
    EXPECT_EQ(r["ok"][0]["modelCount"], 4);
    EXPECT_EQ(r["ok"][0]["sampleModel"], "claude-opus-4-20250514");
    EXPECT_EQ(r["ok"][2]["modelCount"], 2);
    EXPECT_EQ(r["ok"][8]["sampleModel"], "agent");
    // All seven network tests wait at the same time, so the whole takes one
    // server delay, not seven (the time is recorded, not asserted).
    EXPECT_EQ(server.peak_in_flight(), 7);
    RecordProperty("elapsed_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

}  // namespace
