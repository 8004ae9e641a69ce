// Model discovery and provider tests. Both wait on the network: callers run
// them on threads of their own, never on a pool worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "modules/providers/catalog.h"

namespace kelto {
struct App;
}

namespace kelto::providers {

struct ModelInfo {
    std::string id;
    std::optional<bool> supportsThinking;
};

Json model_info_json(const ModelInfo& m);

// Stable, ascending by id compared byte by byte.
void sort_models_by_id(std::vector<ModelInfo>& models);

Result<std::vector<ModelInfo>> discover_models(const ProviderSpec& row, const std::optional<std::string>& base_override,
                                               const std::optional<std::string>& agent_model_id,
                                               std::string_view service);

// One `ProviderTestResult`; never fails.
Json test_provider(App& app, const std::string& service, const std::string& id, const std::string& label,
                   const std::optional<std::string>& base_override);

}  // namespace kelto::providers
