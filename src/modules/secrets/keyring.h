// The keyring helpers that the secret and provider commands share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/keychain/keychain.h"

namespace kelto::secrets {

// The entry for (service, account), or the keyring's refusal of either.
Result<keychain::Entry> keyring_entry(std::string_view service, std::string_view account);

// The stored value as it is (untrimmed), none when there is no item, or the
// keyring's failure text.
Result<std::optional<std::string>> keyring_get(std::string_view service, std::string_view account);

}  // namespace kelto::secrets
