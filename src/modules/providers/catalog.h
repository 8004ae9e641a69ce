// The built-in catalogue of model providers, their key status and the
// import of their keys from environment variables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/result.h"

namespace kelto::providers {

enum class ModelListKind : std::uint8_t {
    static_anthropic = 0,
    openai_models = 1,
    openrouter_tools = 2,
    deepseek_root_models = 3,
    ollama_tags = 4,
    digitalocean_agent = 5,
};

std::string_view model_list_kind_name(ModelListKind kind);

struct ProviderSpec {
    std::optional<std::string_view> envVar;
    std::optional<std::string_view> credentialUrl;
    std::optional<std::string_view> keyringAccount;
    std::optional<std::string_view> keyPrefix;
    std::optional<std::string_view> placeholderKey;  // never shown, never sent
    std::string_view id;
    std::string_view label;
    std::string_view transportType;
    std::vector<std::string_view> capabilities;
    std::string_view defaultBaseUrl;
    ModelListKind modelListKind;
    bool baseUrlRequired;
    bool local;
};

inline constexpr std::string_view kDefaultService = "kelto";

// The nine rows, in the order of every list the provider commands answer.
const std::vector<ProviderSpec>& catalog();

// The row whose id equals `id` byte for byte, or "Unknown provider: {}".
Result<const ProviderSpec*> find_provider(std::string_view id);

// One `ProviderKeyStatus`, or the keyring's failure text.
Result<Json> key_status_item(const ProviderSpec& row, std::string_view service);

Json provider_info(const ProviderSpec& row);


}  // namespace kelto::providers
