#include "modules/providers/catalog.h"

#include "modules/secrets/keyring.h"

namespace kelto::providers {

namespace {

using K = ModelListKind;

const std::vector<ProviderSpec> kCatalog = {
    {"ANTHROPIC_API_KEY", "https://console.anthropic.com/settings/keys", "anthropic-api-key", "sk-ant-", std::nullopt,
     "anthropic", "Anthropic", "anthropic_messages", {"chat", "streaming", "tools", "thinking", "native_anthropic"},
     "https://api.anthropic.com/v1", K::static_anthropic, false, false},
    {"NVIDIA_NIM_API_KEY", "https://build.nvidia.com/settings/api-keys", "nvidia-nim-api-key", "nvapi-", std::nullopt,
     "nvidia_nim", "NVIDIA NIM", "openai_chat", {"chat", "streaming", "tools", "thinking", "rate_limit"},
     "https://integrate.api.nvidia.com/v1", K::openai_models, false, false},
    {"OPENROUTER_API_KEY", "https://openrouter.ai/keys", "openrouter-api-key", "sk-or-", std::nullopt, "open_router",
     "OpenRouter", "anthropic_messages", {"chat", "streaming", "tools", "thinking", "native_anthropic"},
     "https://openrouter.ai/api/v1", K::openrouter_tools, false, false},
    {"DEEPSEEK_API_KEY", "https://platform.deepseek.com/api_keys", "deepseek-api-key", "sk-", std::nullopt, "deepseek",
     "DeepSeek", "anthropic_messages", {"chat", "streaming", "tools", "thinking", "native_anthropic"},
     "https://api.deepseek.com/anthropic", K::deepseek_root_models, false, false},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "lm-studio", "lmstudio", "LM Studio", "anthropic_messages",
     {"chat", "streaming", "tools", "native_anthropic", "local"}, "http://localhost:1234/v1", K::openai_models, false,
     true},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "llamacpp", "llamacpp", "llama.cpp", "anthropic_messages",
     {"chat", "streaming", "tools", "native_anthropic", "local"}, "http://localhost:8080/v1", K::openai_models, false,
     true},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ollama", "ollama", "Ollama", "anthropic_messages",
     {"chat", "streaming", "tools", "thinking", "native_anthropic", "local"}, "http://localhost:11434", K::ollama_tags,
     false, true},
    {"KIMI_API_KEY", "https://platform.moonshot.ai/console/api-keys", "kimi-api-key", "sk-", std::nullopt, "kimi",
     "Kimi", "openai_chat", {"chat", "streaming", "tools"}, "https://api.moonshot.ai/v1", K::openai_models, false,
     false},
    {"DO_AGENT_ACCESS_KEY", "https://cloud.digitalocean.com/gen-ai/agents", "digitalocean-agent-access-key",
     std::nullopt, std::nullopt, "digitalocean", "DigitalOcean GenAI Agent", "openai_chat",
     {"chat", "streaming", "tools"}, "", K::digitalocean_agent, true, false},
};

Json optional_text(const std::optional<std::string_view>& v) {
    if (!v) return nullptr;
    return std::string(*v);
}

}  // namespace

std::string_view model_list_kind_name(ModelListKind kind) {
    switch (kind) {
        case K::static_anthropic: return "static_anthropic";
        case K::openai_models: return "openai_models";
        case K::openrouter_tools: return "openrouter_tools";
        case K::deepseek_root_models: return "deepseek_root_models";
        case K::ollama_tags: return "ollama_tags";
        case K::digitalocean_agent: return "digitalocean_agent";
    }
    return "";
}

const std::vector<ProviderSpec>& catalog() { return kCatalog; }

Result<const ProviderSpec*> find_provider(std::string_view id) {
    for (const auto& row : kCatalog)
        if (row.id == id) return &row;
    return fail("Unknown provider: " + std::string(id));
}

Json provider_info(const ProviderSpec& row) {
    Json caps = Json::array();
    for (auto c : row.capabilities) caps.push_back(std::string(c));
    Json j = Json::object();
    j["id"] = std::string(row.id);
    j["label"] = std::string(row.label);
    j["transportType"] = std::string(row.transportType);
    j["capabilities"] = std::move(caps);
    j["credentialEnv"] = optional_text(row.envVar);
    j["credentialUrl"] = optional_text(row.credentialUrl);
    j["keyringAccount"] = optional_text(row.keyringAccount);
    j["keyPrefix"] = optional_text(row.keyPrefix);
    j["needsKey"] = !row.local;
    j["defaultBaseUrl"] = std::string(row.defaultBaseUrl);
    j["baseUrlRequired"] = row.baseUrlRequired;
    j["local"] = row.local;
    j["modelListKind"] = std::string(model_list_kind_name(row.modelListKind));
    return j;
}

Result<Json> key_status_item(const ProviderSpec& row, std::string_view service) {
    Json j = Json::object();
    j["providerId"] = std::string(row.id);
    if (!row.keyringAccount) {
        j["needsKey"] = false;
        j["configured"] = true;
        j["keyringAccount"] = nullptr;
        return j;
    }
    auto stored = secrets::keyring_get(service, *row.keyringAccount);
    if (!stored) return std::move(stored).take_error();
    j["needsKey"] = true;
    j["configured"] = stored->has_value() && !trim_white_space(**stored).empty();
    j["keyringAccount"] = std::string(*row.keyringAccount);
    return j;
}

}  // namespace kelto::providers
