#include "platform/keychain/keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"

namespace kelto::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.kelto.kelto.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

Error unavailable(std::string_view why) {
    return fail("Couldn't access platform secure storage: " + std::string(why));
}
Error failure(std::string_view why) { return fail("Platform secure storage failure: " + std::string(why)); }

constexpr char kLocked[] =
    "the keyring is locked: unlock it with the desktop's Passwords and Keys tool (seahorse), then try again";
constexpr char kNoDefault[] =
    "there is no default keyring: create one with the desktop's Passwords and Keys tool (seahorse), then try again";
constexpr char kDismissed[] = "the keyring was not unlocked: the prompt was dismissed";
constexpr char kNotCreated[] = "there is no default keyring: the prompt to create one was dismissed";

std::atomic<bool> prompts_allowed{false};
std::atomic<long long> prompt_limit_ms{120000};

std::string limit_text() {
    const long long ms = prompt_limit_ms.load();
    if (ms % 60000 == 0) return fmt::format("{} minute{}", ms / 60000, ms == 60000 ? "" : "s");
    return fmt::format("{} ms", ms);
}

// One prompting call, run asynchronously on a main context of its own for
// at most the prompt limit. At the limit the call is cancelled and given a
// moment to end; libsecret 0.20 can lose the task of a prompt cancelled
// that way, and its _sync form would then wait for ever, so a call that has
// not ended by then is left behind (its small state is never freed) and the
// limit is reported.
class PromptCall {
public:
    // `start` begins the asynchronous call with the cancellable and the
    // callback it is given.
    template <class Start>
    explicit PromptCall(Start start) : state_(new State) {
        state_->context = g_main_context_new();
        state_->loop = g_main_loop_new(state_->context, FALSE);
        state_->cancellable = g_cancellable_new();
        g_main_context_push_thread_default(state_->context);
        start(state_->cancellable, &PromptCall::on_done, state_);
        GSource* limit = g_timeout_source_new(static_cast<guint>(prompt_limit_ms.load()));
        g_source_set_callback(limit, &PromptCall::on_limit, state_, nullptr);
        g_source_attach(limit, state_->context);
        g_main_loop_run(state_->loop);
        g_source_destroy(limit);
        g_source_unref(limit);
        g_main_context_pop_thread_default(state_->context);
        if (!state_->result) return;  // left behind: see above
        expired_ = state_->expired;
        result_ = state_->result;
        state_->result = nullptr;
        g_main_loop_unref(state_->loop);
        g_object_unref(state_->cancellable);
        g_main_context_unref(state_->context);
        delete state_;
        state_ = nullptr;
    }
    ~PromptCall() {
        if (result_) g_object_unref(result_);
    }
    PromptCall(const PromptCall&) = delete;
    PromptCall& operator=(const PromptCall&) = delete;

    // The call's result; none when it did not end.
    GAsyncResult* result() const { return result_; }
    // The limit passed (the call was cancelled, or did not end).
    bool expired() const { return expired_ || !result_; }

private:
    struct State {
        GMainContext* context = nullptr;
        GMainLoop* loop = nullptr;
        GCancellable* cancellable = nullptr;
        GAsyncResult* result = nullptr;
        bool expired = false;
    };
    static void on_done(GObject*, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<State*>(data);
        st->result = G_ASYNC_RESULT(g_object_ref(result));
        g_main_loop_quit(st->loop);
    }
    static gboolean on_limit(gpointer data) {
        auto* st = static_cast<State*>(data);
        st->expired = true;
        g_cancellable_cancel(st->cancellable);
        GSource* grace = g_timeout_source_new(1000);
        g_source_set_callback(grace, [](gpointer d) -> gboolean {
            g_main_loop_quit(static_cast<State*>(d)->loop);
            return G_SOURCE_REMOVE;
        }, st, nullptr);
        g_source_attach(grace, st->context);
        g_source_unref(grace);
        return G_SOURCE_REMOVE;
    }

    State* state_;
    GAsyncResult* result_ = nullptr;
    bool expired_ = false;
};

bool means_unavailable(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;  // no session bus, or it went away
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_ACCESS_DENIED:
                return true;
            default:
                return false;
        }
    }
    return false;
}

// The failure text of a GLib error; the cached service is dropped so the
// next call starts from a fresh connection (the daemon may have restarted).
Error from_gerror(GError* raw) {
    ErrorPtr e(raw);
    if (!e) return failure("unknown error");
    if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
    std::string message = utf8_lossy(e->message ? e->message : "unknown error");
    bool down = means_unavailable(e.get());
    secret_service_disconnect();
    return down ? unavailable(message) : failure(message);
}

// The session bus, held for the life of the program with exit-on-close off:
// the bus going away must fail keyring calls, not end the program.
Status hold_session_bus() {
    static std::mutex mutex;
    static GDBusConnection* bus = nullptr;
    std::lock_guard lock(mutex);
    if (bus && !g_dbus_connection_is_closed(bus)) return {};
    if (bus) {
        g_object_unref(bus);
        bus = nullptr;
    }
    GError* err = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return from_gerror(err);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return {};
}

Result<Ref<SecretService>> service() {
    Status bus = hold_session_bus();
    if (!bus) return std::move(bus).take_error();
    GError* err = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!s) return from_gerror(err);
    return Ref<SecretService>(s);
}

std::unique_ptr<GHashTable, TableFree> attributes(const Entry& entry) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    return std::unique_ptr<GHashTable, TableFree>(t);
}

// Matching items, locked ones included; nothing is unlocked and no secret loaded.
Result<ItemList> search(SecretService* svc, const Entry& entry) {
    GError* err = nullptr;
    auto attrs = attributes(entry);
    GList* items = secret_service_search_sync(svc, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &err);
    if (err) {
        g_list_free_full(items, g_object_unref);
        return from_gerror(err);
    }
    return ItemList(items);
}

SecretItem* first_unlocked(GList* items) {
    for (GList* l = items; l; l = l->next)
        if (!secret_item_get_locked(SECRET_ITEM(l->data))) return SECRET_ITEM(l->data);
    return nullptr;
}

Error prompt_failure(const PromptCall& call, GError* err) {
    if (call.expired()) {
        if (err) g_error_free(err);
        return unavailable("the keyring prompt was not answered within " + limit_text());
    }
    return from_gerror(err);
}

// Asks the Secret Service to unlock `objects`, which shows the desktop's
// prompt; only where prompts are allowed (a display is there).
Status unlock(SecretService* svc, GList* objects) {
    if (!prompts_allowed.load()) return unavailable(kLocked);
    PromptCall call([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
        secret_service_unlock(svc, objects, c, done, data);
    });
    if (!call.result()) return prompt_failure(call, nullptr);
    GError* err = nullptr;
    GList* unlocked = nullptr;
    const gint n = secret_service_unlock_finish(svc, call.result(), &unlocked, &err);
    g_list_free_full(unlocked, g_object_unref);
    if (err) return prompt_failure(call, err);
    if (n <= 0) return unavailable(kDismissed);
    return {};
}

// The default keyring; made through the service's own prompt where none
// exists, prompts are allowed and `create` says a write needs it.
Result<Ref<SecretCollection>> default_collection(SecretService* svc, bool create) {
    GError* err = nullptr;
    SecretCollection* c =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) {
        if (c) g_object_unref(c);
        return from_gerror(err);
    }
    if (c || !create) return Ref<SecretCollection>(c);
    if (!prompts_allowed.load()) return unavailable(kNoDefault);
    PromptCall call([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_collection_create(svc, "Login", SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, cancellable,
                                 done, data);
    });
    if (!call.result()) return prompt_failure(call, nullptr);
    c = secret_collection_create_finish(call.result(), &err);
    if (!c && !call.expired()) {
        // A dismissed prompt fails with whatever libsecret met next; what
        // counts is that no default keyring came of it.
        GError* again = nullptr;
        SecretCollection* now =
            secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &again);
        if (!now && !again) {
            if (err) g_error_free(err);
            return unavailable(kNotCreated);
        }
        if (again) g_error_free(again);
        if (now) g_object_unref(now);
    }
    if (!c) return prompt_failure(call, err);
    return Ref<SecretCollection>(c);
}

// Fails when the default keyring is locked and stays so, or is missing
// where `required` (writes need it).
Status default_collection_usable(SecretService* svc, bool required) {
    auto c = default_collection(svc, required);
    if (!c) return std::move(c).take_error();
    if (!c->get()) return {};
    if (!secret_collection_get_locked(c->get())) return {};
    GList one = {c->get(), nullptr, nullptr};
    return unlock(svc, &one);
}

bool any_locked(GList* items) {
    for (GList* l = items; l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    return false;
}

// Offers the locked items among `items` for unlocking, then searches again
// (the proxies' lock state is not refreshed in place); fails when any
// stays locked.
Status unlock_items(SecretService* svc, const Entry& entry, ItemList& items) {
    if (!any_locked(items.get())) return {};
    GList* locked = nullptr;
    for (GList* l = items.get(); l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
    Status s = unlock(svc, locked);
    g_list_free(locked);
    if (!s) return s;
    auto again = search(svc, entry);
    if (!again) return std::move(again).take_error();
    items = std::move(*again);
    if (any_locked(items.get())) return unavailable(kLocked);
    return {};
}

}  // namespace

void allow_prompts(bool allowed, std::chrono::milliseconds limit) {
    prompt_limit_ms.store(limit.count());
    prompts_allowed.store(allowed);
}

Result<Entry> open_entry(std::string_view service, std::string_view account) {
    if (service.empty()) return fail("Attribute service is invalid: cannot be empty");
    if (account.empty()) return fail("Attribute user is invalid: cannot be empty");
    return Entry{std::string(service), std::string(account)};
}

Result<std::optional<std::string>> read(const Entry& entry) {
    auto svc = service();
    if (!svc) return std::move(svc).take_error();
    auto items = search(svc->get(), entry);
    if (!items) return std::move(items).take_error();
    SecretItem* item = first_unlocked(items->get());
    if (!item && items->get()) {
        Status unlocked = unlock_items(svc->get(), entry, *items);
        if (!unlocked) return std::move(unlocked).take_error();
        item = first_unlocked(items->get());
    }
    if (!item) {
        if (items->get()) return unavailable(kLocked);
        Status usable = default_collection_usable(svc->get(), false);
        if (!usable) return std::move(usable).take_error();
        return std::optional<std::string>{};
    }
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &err)) return from_gerror(err);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return failure("the item holds no secret");
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string text(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    if (!is_valid_utf8(text)) return fail("Data is not UTF-8 encoded");
    return std::optional<std::string>(std::move(text));
}

Status write(const Entry& entry, std::string_view value) {
    auto svc = service();
    if (!svc) return std::move(svc).take_error();
    auto items = search(svc->get(), entry);
    if (!items) return std::move(items).take_error();
    if (items->get() && !first_unlocked(items->get())) {
        Status unlocked = unlock_items(svc->get(), entry, *items);
        if (!unlocked) return unlocked;
    }
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* err = nullptr;
    gboolean ok;
    if (SecretItem* item = first_unlocked(items->get())) {
        ok = secret_item_set_secret_sync(item, secret, nullptr, &err);
    } else if (items->get()) {
        secret_value_unref(secret);
        return unavailable(kLocked);
    } else {
        Status usable = default_collection_usable(svc->get(), true);
        if (!usable) {
            secret_value_unref(secret);
            return std::move(usable).take_error();
        }
        std::string label = "Password for " + entry.account + " on " + entry.service;
        auto attrs = attributes(entry);
        ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       secret, nullptr, &err);
    }
    secret_value_unref(secret);
    if (!ok) return from_gerror(err);
    return {};
}

Result<bool> remove(const Entry& entry) {
    auto svc = service();
    if (!svc) return std::move(svc).take_error();
    auto items = search(svc->get(), entry);
    if (!items) return std::move(items).take_error();
    if (!items->get()) {
        Status usable = default_collection_usable(svc->get(), false);
        if (!usable) return std::move(usable).take_error();
        return false;
    }
    Status unlocked = unlock_items(svc->get(), entry, *items);
    if (!unlocked) return std::move(unlocked).take_error();
    for (GList* l = items->get(); l; l = l->next) {
        GError* err = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err)) return from_gerror(err);
    }
    return true;
}

}  // namespace kelto::keychain
