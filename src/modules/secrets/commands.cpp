#include "modules/secrets/commands.h"

#include "modules/secrets/keyring.h"
#include "modules/secrets/state.h"

namespace kelto::secrets {

// The keyring calls run synchronously inside the command's task; the state
// is required for the shell but holds nothing to read.

Answer secrets_get(Invocation& inv) {
    auto value = keyring_get(inv.args().str("service"), inv.args().str("account"));
    if (!value) return std::move(value).take_error();
    if (!*value) return Json(nullptr);
    return Json(**value);
}

Answer secrets_get_all(Invocation& inv) {
    const std::string& service = inv.args().str("service");
    Json out = Json::array();
    for (const auto& account : inv.args().list("accounts")) {
        auto value = keyring_get(service, account);
        if (value && *value) out.push_back(**value);
        else out.push_back(nullptr);
    }
    return out;
}

Answer secrets_set(Invocation& inv) {
    auto entry = keyring_entry(inv.args().str("service"), inv.args().str("account"));
    if (!entry) return std::move(entry).take_error();
    Status written = keychain::write(*entry, inv.args().str("password"));
    if (!written) return std::move(written).take_error();
    return Json(nullptr);
}

Answer secrets_delete(Invocation& inv) {
    auto entry = keyring_entry(inv.args().str("service"), inv.args().str("account"));
    if (!entry) return std::move(entry).take_error();
    auto removed = keychain::remove(*entry);
    if (!removed) return std::move(removed).take_error();
    return Json(nullptr);
}

}  // namespace kelto::secrets
