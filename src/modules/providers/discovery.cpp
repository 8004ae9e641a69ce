#include "modules/providers/discovery.h"

#include <algorithm>
#include <chrono>

#include "core/command.h"
#include "modules/net/http_result.h"
#include "modules/secrets/keyring.h"
#include "modules/secrets/state.h"
#include "platform/http/http.h"
#include "platform/url/url.h"

namespace kelto::providers {

namespace {

using K = ModelListKind;

constexpr std::chrono::seconds kDiscoveryTimeout{8};

bool sends_bearer(std::string_view id) {
    return id == "open_router" || id == "nvidia_nim" || id == "kimi" || id == "deepseek";
}

std::vector<ModelInfo> static_anthropic_models() {
    return {{"claude-opus-4-20250514", true},
            {"claude-sonnet-4-20250514", true},
            {"claude-3-5-sonnet-20241022", true},
            {"claude-3-5-haiku-20241022", true}};
}

Error malformed(const ProviderSpec& row, std::string_view why) {
    return fail(std::string(row.label) + " model-list response is malformed: " + std::string(why));
}

// The member's text trimmed, when it is a string that is not blank.
std::optional<std::string> trimmed_string(const SortedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string t(trim_white_space(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

const SortedJson* array_member(const SortedJson& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return nullptr;
    return &*it;
}

Result<std::vector<ModelInfo>> read_list(const ProviderSpec& row, const SortedJson& value) {
    std::vector<ModelInfo> models;
    switch (row.modelListKind) {
        case K::openai_models:
        case K::deepseek_root_models: {
            const SortedJson* data = array_member(value, "data");
            if (!data) return malformed(row, "expected top-level data array");
            if (data->empty()) return malformed(row, "response did not include any model ids");
            for (const auto& item : *data) {
                auto id = trimmed_string(item, "id");
                if (!id) return malformed(row, "expected every data item to include id");
                models.push_back({*id, std::nullopt});
            }
            sort_models_by_id(models);
            return models;
        }
        case K::openrouter_tools: {
            const SortedJson* data = array_member(value, "data");
            if (!data) return malformed(row, "expected top-level data array");
            for (const auto& item : *data) {
                auto id = trimmed_string(item, "id");
                if (!id) return malformed(row, "expected every data item to include id");
                const SortedJson* params = array_member(item, "supported_parameters");
                if (!params) continue;
                bool tools = false, reasoning = false;
                for (const auto& p : *params) {
                    if (!p.is_string()) continue;
                    const auto& s = p.get_ref<const std::string&>();
                    if (s == "tools" || s == "tool_choice") tools = true;
                    if (s == "reasoning") reasoning = true;
                }
                if (tools) models.push_back({*id, reasoning});
            }
            sort_models_by_id(models);
            return models;
        }
        case K::ollama_tags: {
            const SortedJson* list = array_member(value, "models");
            if (!list) return malformed(row, "expected top-level models array");
            for (const auto& item : *list) {
                auto model = trimmed_string(item, "model");
                auto name = trimmed_string(item, "name");
                if (!model && !name) return malformed(row, "expected every models item to include model or name");
                if (model) models.push_back({*model, std::nullopt});
                if (name) models.push_back({*name, std::nullopt});
            }
            if (models.empty()) return malformed(row, "response did not include any model ids");
            sort_models_by_id(models);
            models.erase(std::unique(models.begin(), models.end(),
                                     [](const ModelInfo& a, const ModelInfo& b) { return a.id == b.id; }),
                         models.end());
            return models;
        }
        case K::static_anthropic:
        case K::digitalocean_agent:
            break;
    }
    return models;
}

// The request URL as it was built, for error texts; one that carries a user
// name or password is shown without them.
std::string shown_url(const std::string& text) {
    auto u = url::parse(text);
    return u && u->has_credentials() ? u->redacted() : text;
}

}  // namespace

Json model_info_json(const ModelInfo& m) {
    Json j = Json::object();
    j["modelId"] = m.id;
    j["supportsThinking"] = m.supportsThinking ? Json(*m.supportsThinking) : Json(nullptr);
    return j;
}

void sort_models_by_id(std::vector<ModelInfo>& models) {
    std::stable_sort(models.begin(), models.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
}

Result<std::vector<ModelInfo>> discover_models(const ProviderSpec& row, const std::optional<std::string>& base_override,
                                               const std::optional<std::string>& agent_model_id,
                                               std::string_view service) {
    if (row.modelListKind == K::digitalocean_agent) {
        std::string id = agent_model_id ? std::string(trim_white_space(*agent_model_id)) : std::string();
        if (id.empty()) id = "agent";
        return std::vector<ModelInfo>{{id, std::nullopt}};
    }
    if (row.modelListKind == K::static_anthropic) return static_anthropic_models();

    std::string key;
    if (row.placeholderKey) {
        key = std::string(*row.placeholderKey);
    } else if (row.keyringAccount) {
        auto stored = secrets::keyring_get(service, *row.keyringAccount);
        if (!stored) return std::move(stored).take_error();
        if (*stored) key = trim_white_space(**stored);
        if (key.empty())
            return fail(std::string(row.envVar ? *row.envVar : "provider API key") + " is not configured for " +
                        std::string(row.label));
    }

    std::string base;
    if (base_override && !trim_white_space(*base_override).empty()) base = trim_white_space(*base_override);
    else base = std::string(row.defaultBaseUrl);
    if (base.empty() && row.baseUrlRequired) return fail(std::string(row.label) + " requires a provider base URL");
    while (!base.empty() && base.back() == '/') base.pop_back();

    std::string request_url;
    switch (row.modelListKind) {
        case K::openai_models:
        case K::openrouter_tools: request_url = base + "/models"; break;
        case K::ollama_tags: request_url = base + "/api/tags"; break;
        case K::deepseek_root_models: {
            auto parsed = url::parse(base);
            if (!parsed) return std::move(parsed).take_error();
            parsed->set_path("/models");
            parsed->set_query(std::nullopt);
            parsed->set_fragment(std::nullopt);
            request_url = parsed->href();
            break;
        }
        default: break;
    }

    // Bounded as the other clients are: a local provider needs no key, so
    // whatever listens on its port may answer without end.
    auto client = http::Client::build(
        {.timeout = kDiscoveryTimeout, .user_agent = std::nullopt, .max_body_bytes = net::kMaxResponseBody});
    if (!client) return std::move(client).take_error();
    http::Request request;
    request.url = request_url;
    if (sends_bearer(row.id)) request.headers.push_back({"Authorization", "Bearer " + key});
    auto response = client->send(request);
    if (!response) return std::move(response).take_error();
    if (response->status() < 200 || response->status() > 299)
        return fail(std::string(row.label) + " model discovery failed: HTTP " + http::status_text(response->status()) +
                    " from " + shown_url(request_url));
    auto body = response->read_body();
    if (!body) return std::move(body).take_error();
    auto value = parse_json(*body);
    if (!value) return fail("error decoding response body");
    return read_list(row, *value);
}

Json test_provider(App& app, const std::string& service, const std::string& id, const std::string& label,
                   const std::optional<std::string>& base_override) {
    (void)app.states.get<secrets::SecretsState>();
    auto row = find_provider(id);
    bool configured = true;
    if (row && (*row)->keyringAccount) {
        auto stored = secrets::keyring_get(service, *(*row)->keyringAccount);
        configured = stored && *stored && !trim_white_space(**stored).empty();
    }
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    std::size_t count = 0;
    Json error = nullptr;
    Json sample = nullptr;
    if (!row) {
        error = row.error();
    } else if (!configured) {
        error = "not configured";
    } else {
        auto models = discover_models(**row, base_override, std::nullopt, service);
        if (models) {
            ok = true;
            count = models->size();
            if (!models->empty()) sample = models->front().id;
        } else {
            error = models.error();
        }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Json j = Json::object();
    j["providerId"] = id;
    j["label"] = label;
    j["ok"] = ok;
    j["configured"] = configured;
    j["modelCount"] = count;
    j["latencyMs"] = static_cast<std::uint64_t>(elapsed.count());
    j["error"] = error;
    j["sampleModel"] = sample;
    return j;
}

}  // namespace kelto::providers
