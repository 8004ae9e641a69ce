#include "modules/secrets/keyring.h"

namespace kelto::secrets {

Result<keychain::Entry> keyring_entry(std::string_view service, std::string_view account) {
    return keychain::open_entry(service, account);
}

Result<std::optional<std::string>> keyring_get(std::string_view service, std::string_view account) {
    auto entry = keyring_entry(service, account);
    if (!entry) return std::move(entry).take_error();
    return keychain::read(*entry);
}

}  // namespace kelto::secrets
