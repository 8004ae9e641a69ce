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

// Decodes one UTF-8 scalar at s[i] (input is valid UTF-8 or the byte is
// taken as is) and gives its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || i + 1 >= s.size()) {
        len = 1;
        return b;
    }
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
    }
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
        len = 3;
        return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
        len = 4;
        return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    len = 1;
    return b;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t len;
        bool ws = is_white_space(decode_at(text, i, len));
        i += len;
        if (!ws) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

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
