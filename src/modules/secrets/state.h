// The keychain commands' managed state. Its lock guards no data and is never
// taken: keyring calls of concurrent commands are not serialised.
#pragma once

#include <mutex>

namespace kelto::secrets {

class SecretsState {
public:
    SecretsState() = default;
    SecretsState(const SecretsState&) = delete;
    SecretsState& operator=(const SecretsState&) = delete;

private:
    [[maybe_unused]] std::mutex lock_;
};

}  // namespace kelto::secrets
