// The keychain commands' managed state; it holds no data.
#pragma once

namespace kelto::secrets {

class SecretsState {
public:
    SecretsState() = default;
    SecretsState(const SecretsState&) = delete;
    SecretsState& operator=(const SecretsState&) = delete;
};

}  // namespace kelto::secrets
