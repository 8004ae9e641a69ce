#include "modules/providers/commands.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/runtime.h"
#include "common/text.h"
#include "modules/providers/catalog.h"
#include "modules/providers/discovery.h"
#include "modules/secrets/keyring.h"

namespace kelto::providers {

namespace {

std::string service_of(const Invocation& inv) {
    return inv.args().opt_str("service").value_or(std::string(kDefaultService));
}

// The nine tests, answered in catalogue order: the command answers once
// every result up to the last one is in, or at the first failed task met in
// that order.
class TestRun {
public:
    TestRun(std::shared_ptr<Responder> responder, std::size_t n) : responder_(std::move(responder)), slots_(n) {}

    void finish(std::size_t i, Result<Json> result) {
        std::lock_guard lock(mutex_);
        slots_[i] = std::move(result);
        if (answered_) return;
        Json all = Json::array();
        for (auto& slot : slots_) {
            if (!slot) return;  // the next one in order is still running
            if (!slot->ok()) {
                answered_ = true;
                responder_->err("provider test task failed: " + slot->error());
                return;
            }
            all.push_back(slot->value());
        }
        answered_ = true;
        responder_->ok(all);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Responder> responder_;
    std::vector<std::optional<Result<Json>>> slots_;
    bool answered_ = false;
};

Result<Json> import_from_env(const std::string& service, bool overwrite) {
    Json out = Json::array();
    for (const auto& row : catalog()) {
        if (!row.envVar || !row.keyringAccount) continue;
        const std::string var(*row.envVar);
        const char* raw = std::getenv(var.c_str());
        std::string value = raw && is_valid_utf8(raw) ? std::string(trim_white_space(raw)) : std::string();
        Json item = Json::object();
        item["providerId"] = std::string(row.id);
        item["envVar"] = var;
        auto report = [&](bool imported, std::string reason) {
            item["imported"] = imported;
            item["reason"] = std::move(reason);
            out.push_back(item);
        };
        if (value.empty()) {
            report(false, "env var empty or unset");
            continue;
        }
        auto stored = secrets::keyring_get(service, *row.keyringAccount);
        if (!stored) return std::move(stored).take_error();
        const bool blank = !*stored || trim_white_space(**stored).empty();
        if (!blank && !overwrite) {
            report(false, "already configured (set overwrite=true to replace)");
            continue;
        }
        auto entry = secrets::keyring_entry(service, *row.keyringAccount);
        Status written = entry ? keychain::write(*entry, value) : Status(std::move(entry).take_error());
        if (written) report(true, "ok");
        else report(false, "keyring error: " + written.error());
    }
    return out;
}

}  // namespace

Answer providers_catalog(Invocation&) {
    Json out = Json::array();
    for (const auto& row : catalog()) out.push_back(provider_info(row));
    return out;
}

Answer providers_key_status(Invocation& inv) {
    secrets::on_keyring_thread(inv.defer(), [service = service_of(inv)]() -> Result<Json> {
        Json out = Json::array();
        for (const auto& row : catalog()) {
            auto item = key_status_item(row, service);
            if (!item) return std::move(item).take_error();
            out.push_back(std::move(*item));
        }
        return out;
    });
    return Answer::later();
}

Answer provider_list_models(Invocation& inv) {
    auto row = find_provider(inv.args().str("providerId"));
    if (!row) return std::move(row).take_error();
    auto responder = inv.defer();
    Runtime::spawn_blocking([responder, row = *row, base = inv.args().opt_str("baseUrl"),
                             agent = inv.args().opt_str("agentModelId"), service = service_of(inv)] {
        auto models = discover_models(*row, base, agent, service);
        if (!models) {
            responder->err(models.error());
            return;
        }
        Json out = Json::array();
        for (const auto& m : *models) out.push_back(model_info_json(m));
        responder->ok(out);
    });
    return Answer::later();
}

Answer providers_test_all(Invocation& inv) {
    const std::string service = service_of(inv);
    const StringMap overrides = inv.args().opt_map("baseUrls").value_or(StringMap{});
    const auto& rows = catalog();
    auto run = std::make_shared<TestRun>(inv.defer(), rows.size());
    App* app = &inv.app();
    // Every test waits on the network on a thread of its own, so nine slow
    // providers cost the time of the slowest, whatever the pool's size.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::optional<std::string> base;
        if (auto it = overrides.find(std::string(rows[i].id)); it != overrides.end()) base = it->second;
        Runtime::spawn_blocking([run, i, app, service, id = std::string(rows[i].id),
                                 label = std::string(rows[i].label), base] {
            try {
                run->finish(i, test_provider(*app, service, id, label, base));
            } catch (const std::exception& e) {
                run->finish(i, fail(std::string("task panicked: ") + e.what()));
            } catch (...) {
                run->finish(i, fail("task panicked"));
            }
        });
    }
    return Answer::later();
}

Answer secrets_import_from_env(Invocation& inv) {
    secrets::on_keyring_thread(inv.defer(), [service = service_of(inv),
                                             overwrite = inv.args().opt_bool("overwrite").value_or(false)] {
        return import_from_env(service, overwrite);
    });
    return Answer::later();
}

}  // namespace kelto::providers
