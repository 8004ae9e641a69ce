#include "platform/keychain/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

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

constexpr char kLocked[] = "the keyring is locked";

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

// Fails when the default keyring is locked or missing (writes need it).
Status default_collection_usable(SecretService* svc, bool required) {
    GError* err = nullptr;
    SecretCollection* c =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) {
        if (c) g_object_unref(c);
        return from_gerror(err);
    }
    if (!c) {
        if (required) return unavailable("there is no default keyring");
        return {};
    }
    Ref<SecretCollection> hold(c);
    if (secret_collection_get_locked(c)) return unavailable(kLocked);
    return {};
}

}  // namespace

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
    for (GList* l = items->get(); l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) return unavailable(kLocked);
    for (GList* l = items->get(); l; l = l->next) {
        GError* err = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err)) return from_gerror(err);
    }
    return true;
}

}  // namespace kelto::keychain
