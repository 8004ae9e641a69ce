/*
 * Four commands that read, bulk-read, store and delete keyring items for a service and account.
 * Each copies its arguments into a closure, hands it to on_keyring_thread with the deferred
 * responder, and returns Answer::later() at once. The closure's Result becomes the answer later,
 * on a keyring thread.
 */
#include "modules/secrets/commands.h"

#include "modules/secrets/keyring.h"
#include "modules/secrets/state.h"

namespace kelto::secrets {

// Each body takes its arguments here and runs its keyring calls on the
// keyring's threads; the state is required for the shell but holds nothing.

Answer secrets_get(Invocation& inv) {
    // The arguments are captured by value because the body runs after this function has returned.
    on_keyring_thread(inv.defer(), [service = inv.args().str("service"), account = inv.args().str("account")]()
                                       -> Result<Json> {
        auto value = keyring_get(service, account);
        if (!value) return std::move(value).take_error();
        // A missing item answers null, not an error.
        if (!*value) return Json(nullptr);
        return Json(**value);
    });
    return Answer::later();
}

Answer secrets_get_all(Invocation& inv) {
    on_keyring_thread(inv.defer(), [service = inv.args().str("service"), accounts = inv.args().list("accounts")]()
                                       -> Result<Json> {
        Json out = Json::array();
        for (const auto& account : accounts) {
            auto value = keyring_get(service, account);
            // Any failure for an account, not only a missing item, becomes null in its slot, so
            // the array has one entry per requested account, in order.
            if (value && *value) out.push_back(**value);
            else out.push_back(nullptr);
        }
        return out;
    });
    return Answer::later();
}

Answer secrets_set(Invocation& inv) {
    on_keyring_thread(inv.defer(), [service = inv.args().str("service"), account = inv.args().str("account"),
                                    password = inv.args().str("password")]() -> Result<Json> {
        // Here the entry is opened directly, so a refused service or account fails the whole
        // command.
        auto entry = keyring_entry(service, account);
        if (!entry) return std::move(entry).take_error();
        Status written = keychain::write(*entry, password);
        if (!written) return std::move(written).take_error();
        return Json(nullptr);
    });
    return Answer::later();
}

Answer secrets_delete(Invocation& inv) {
    on_keyring_thread(inv.defer(), [service = inv.args().str("service"), account = inv.args().str("account")]()
                                       -> Result<Json> {
        auto entry = keyring_entry(service, account);
        if (!entry) return std::move(entry).take_error();
        auto removed = keychain::remove(*entry);
        if (!removed) return std::move(removed).take_error();
        return Json(nullptr);
    });
    return Answer::later();
}

}  // namespace kelto::secrets
