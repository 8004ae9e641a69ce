// The keyring helpers that the secret and provider commands share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/keychain/keychain.h"

namespace kelto {
class Responder;
}

namespace kelto::secrets {

// Runs keyring work on the keyring's own few threads, so a Secret Service
// that hangs holds those and never the runtime's workers; the body's
// answer goes to `responder`, exceptions included.
void on_keyring_thread(std::shared_ptr<Responder> responder, std::function<Result<Json>()> work);

// The entry for (service, account), or the keyring's refusal of either.
Result<keychain::Entry> keyring_entry(std::string_view service, std::string_view account);

// The stored value as it is (untrimmed), none when there is no item, or the
// keyring's failure text.
Result<std::optional<std::string>> keyring_get(std::string_view service, std::string_view account);

}  // namespace kelto::secrets
