#include "modules/secrets/keyring.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>

#include "core/command.h"

namespace kelto::secrets {

namespace {
// Enough for the settings page's and the providers view's calls to go on
// side by side; more waits in the queue.
constexpr std::size_t kKeyringThreads = 4;
}  // namespace

void on_keyring_thread(std::shared_ptr<Responder> responder, std::function<Result<Json>()> work) {
    // Never destroyed: queued work may still run while the process ends.
    static auto* pool = new boost::asio::thread_pool(kKeyringThreads);
    // Its place in the line is taken now, so that a call that fails ahead of
    // it can fail it too while it waits for a thread.
    boost::asio::post(*pool, [responder = std::move(responder), work = std::move(work),
                              place = keychain::take_place()] {
        keychain::AtPlace at(place);
        try {
            responder->answer(work());
        } catch (const std::exception& e) {
            responder->err(std::string("keyring task failed: ") + e.what());
        } catch (...) {
            responder->err("keyring task failed");
        }
    });
}

Result<keychain::Entry> keyring_entry(std::string_view service, std::string_view account) {
    return keychain::open_entry(service, account);
}

Result<std::optional<std::string>> keyring_get(std::string_view service, std::string_view account) {
    auto entry = keyring_entry(service, account);
    if (!entry) return std::move(entry).take_error();
    return keychain::read(*entry);
}

}  // namespace kelto::secrets
