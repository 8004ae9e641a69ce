#include "platform/keychain/keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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
constexpr char kNoBus[] =
    "there is no session bus ({}): run Kelto Desk in a desktop session (or under dbus-run-session), then try again";
constexpr char kNoService[] =
    "no Secret Service is running ({}): start the desktop's keyring (gnome-keyring-daemon, or another Secret "
    "Service such as KeePassXC), then try again";
constexpr char kWentAway[] =
    "the Secret Service went away ({}): start the desktop's keyring (gnome-keyring-daemon) again, then try again";
constexpr char kStalled[] =
    "the Secret Service did not answer within {} s: restart the desktop's keyring (gnome-keyring-daemon), then "
    "try again";

constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";

// A service that leaves a probe this long unanswered is taken as stalled.
constexpr int kStallSeconds = 5;
// The first probe goes out once a call has taken this long; then one a
// second while the call goes on.
constexpr guint kFirstProbeMs = 250;
constexpr guint kProbeEveryMs = 1000;

std::atomic<bool> prompts_allowed{false};
std::atomic<long long> prompt_limit_ms{120000};
// A Secret Service has answered in this process: one missing now went away.
std::atomic<bool> service_answered{false};

std::string limit_text() {
    const long long ms = prompt_limit_ms.load();
    if (ms % 60000 == 0) return fmt::format("{} minute{}", ms / 60000, ms == 60000 ? "" : "s");
    return fmt::format("{} ms", ms);
}

struct CallState;

// The line of keyring calls. Each call has a place, taken when it is queued
// (or when it starts, for a call that was not queued). A call that finds the
// service stalled, or whose prompt is dismissed or not answered, fails the
// calls at the places before the next one with its own text: they were
// waiting behind it and would only wait or ask again. Prompts are shown one
// at a time.
struct Line {
    std::mutex mutex;
    std::condition_variable changed;
    Place taken = 0;
    Place failed_before = 0;  // calls at places below fail with `failed_text`
    std::string failed_text;
    bool prompting = false;
    std::set<CallState*> in_flight;
};
Line& line() {
    static auto* l = new Line;  // never destroyed: calls may end as the process does
    return *l;
}

thread_local Place current_place = 0;

// The place of the calling thread's keyring call, taken for the length of
// one operation when the thread runs under none.
class OperationPlace {
public:
    OperationPlace() : own_(current_place == 0) {
        if (own_) current_place = take_place();
    }
    ~OperationPlace() {
        if (own_) current_place = 0;
    }
    OperationPlace(const OperationPlace&) = delete;
    OperationPlace& operator=(const OperationPlace&) = delete;

private:
    bool own_;
};

// The text that the calling thread's call fails with, when it queued behind
// a failed one.
std::optional<std::string> failed_ahead() {
    Line& l = line();
    std::lock_guard lock(l.mutex);
    if (current_place < l.failed_before) return l.failed_text;
    return std::nullopt;
}

void fail_queued(const std::string& text, bool end_running);

std::string stalled_text() { return unavailable(fmt::format(kStalled, kStallSeconds)).message; }
std::string unanswered_text() { return unavailable("the keyring prompt was not answered within " + limit_text()).message; }

// One keyring call, run asynchronously on a main context of its own. While
// it goes on, the Secret Service is probed; a probe left unanswered for
// kStallSeconds ends the call as stalled. A call that may show a prompt
// ends at the prompt limit; any other keeps D-Bus's own time-out. A call
// that queued behind a failed one does not start. An ended call is
// cancelled and given a moment to end; libsecret 0.20 can lose the task of
// a prompt cancelled that way, and its _sync form would then wait for ever,
// so a call that has not ended by then is left behind (its small state is
// never freed).
struct CallState {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GCancellable* cancellable = nullptr;
    GCancellable* probe_cancellable = nullptr;
    GDBusConnection* bus = nullptr;
    GAsyncResult* result = nullptr;
    GSource* probe_timer = nullptr;
    Place place = 0;
    bool probing = false;
    bool expired = false;
    bool stalled = false;
    std::optional<std::string> failed;  // set under the line's lock
};

class Call {
public:
    enum class Kind { Plain, Prompt };

    // `start` begins the asynchronous call with the cancellable and the
    // callback it is given; `bus` is the connection the service is probed on.
    template <class Start>
    Call(GDBusConnection* bus, Kind kind, Start start) {
        if (auto ahead = failed_ahead()) {
            failed_ = std::move(ahead);
            return;
        }
        auto* st = new CallState;
        st->context = g_main_context_new();
        st->loop = g_main_loop_new(st->context, FALSE);
        st->cancellable = g_cancellable_new();
        st->probe_cancellable = g_cancellable_new();
        st->bus = bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
        st->place = current_place;
        {
            Line& l = line();
            std::lock_guard lock(l.mutex);
            l.in_flight.insert(st);
        }
        g_main_context_push_thread_default(st->context);
        start(st->cancellable, &Call::on_done, st);
        if (st->bus) probe_later(st, kFirstProbeMs);
        GSource* limit = nullptr;
        if (kind == Kind::Prompt) {
            limit = g_timeout_source_new(static_cast<guint>(prompt_limit_ms.load()));
            g_source_set_callback(limit, &Call::on_limit, st, nullptr);
            g_source_attach(limit, st->context);
        }
        g_main_loop_run(st->loop);
        if (limit) {
            g_source_destroy(limit);
            g_source_unref(limit);
        }
        {
            Line& l = line();
            std::lock_guard lock(l.mutex);
            l.in_flight.erase(st);
            failed_ = st->failed;
        }
        expired_ = st->expired;
        stalled_ = st->stalled;
        if (stalled_) fail_queued(stalled_text(), true);
        else if (expired_ && !failed_) fail_queued(unanswered_text(), false);
        if (!st->result) {  // left behind: see above
            g_main_context_pop_thread_default(st->context);
            return;
        }
        // A probe on its way is called back once cancelled.
        g_cancellable_cancel(st->probe_cancellable);
        while (st->probing) g_main_context_iteration(st->context, TRUE);
        if (st->probe_timer) {
            g_source_destroy(st->probe_timer);
            g_source_unref(st->probe_timer);
        }
        g_main_context_pop_thread_default(st->context);
        result_ = st->result;
        g_main_loop_unref(st->loop);
        g_object_unref(st->cancellable);
        g_object_unref(st->probe_cancellable);
        if (st->bus) g_object_unref(st->bus);
        g_main_context_unref(st->context);
        delete st;
    }
    ~Call() {
        if (result_) g_object_unref(result_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The call's result; none when it did not start or did not end.
    GAsyncResult* result() const { return result_; }
    // The call was ended by the line: stalled, past its limit, or behind a failed one.
    bool ended() const { return failed_ || stalled_ || expired_; }
    // The call's failure text: why it was ended, or else the error it ended
    // with (taken).
    Error failure(GError* err) const;

    // Ends the call of `st` with `text` (from any thread; under the line's lock).
    static void end_with(CallState* st, const std::string& text) {
        st->failed = text;
        end(st);
    }

private:
    static void probe_later(CallState* st, guint ms) {
        st->probe_timer = g_timeout_source_new(ms);
        g_source_set_callback(st->probe_timer, &Call::on_probe_due, st, nullptr);
        g_source_attach(st->probe_timer, st->context);
    }
    static void on_done(GObject*, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<CallState*>(data);
        st->result = G_ASYNC_RESULT(g_object_ref(result));
        g_main_loop_quit(st->loop);
    }
    // Cancels the call; the loop ends with it, or after a grace second.
    static void end(CallState* st) {
        g_cancellable_cancel(st->cancellable);
        GSource* grace = g_timeout_source_new(1000);
        g_source_set_callback(grace, [](gpointer d) -> gboolean {
            g_main_loop_quit(static_cast<CallState*>(d)->loop);
            return G_SOURCE_REMOVE;
        }, st, nullptr);
        g_source_attach(grace, st->context);
        g_source_unref(grace);
    }
    static gboolean on_limit(gpointer data) {
        auto* st = static_cast<CallState*>(data);
        st->expired = true;
        end(st);
        return G_SOURCE_REMOVE;
    }
    // Any answer, an error included, shows the service alive; only a
    // probe's time-out shows it stalled.
    static gboolean on_probe_due(gpointer data) {
        auto* st = static_cast<CallState*>(data);
        g_source_unref(st->probe_timer);
        st->probe_timer = nullptr;
        st->probing = true;
        g_dbus_connection_call(st->bus, kServiceName, kServicePath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kStallSeconds * 1000, st->probe_cancellable,
                               &Call::on_probe_answer, st);
        return G_SOURCE_REMOVE;
    }
    static void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<CallState*>(data);
        st->probing = false;
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (reply) g_variant_unref(reply);
        const bool timed_out = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (err) g_error_free(err);
        if (cancelled || st->result) return;
        if (timed_out) {
            st->stalled = true;
            end(st);
            return;
        }
        probe_later(st, kProbeEveryMs);
    }

    std::optional<std::string> failed_;
    GAsyncResult* result_ = nullptr;
    bool expired_ = false;
    bool stalled_ = false;
};

// Fails the calls queued so far with `text`: those not started yet as they
// start, and, where `end_running` (the service is stalled), the running
// ones at once.
void fail_queued(const std::string& text, bool end_running) {
    Line& l = line();
    std::lock_guard lock(l.mutex);
    l.failed_before = l.taken + 1;
    l.failed_text = text;
    if (end_running)
        for (CallState* st : l.in_flight)
            if (st->place < l.failed_before && !st->failed) Call::end_with(st, text);
    l.changed.notify_all();
}

// One prompt at a time: a call that needs one waits for the one on screen,
// and fails with its text when it was dismissed or not answered.
class PromptTurn {
public:
    PromptTurn() {
        Line& l = line();
        std::unique_lock lock(l.mutex);
        l.changed.wait(lock, [&] { return !l.prompting || current_place < l.failed_before; });
        if (current_place < l.failed_before) {
            failed_ = l.failed_text;
            return;
        }
        l.prompting = true;
    }
    ~PromptTurn() {
        if (failed_) return;
        Line& l = line();
        std::lock_guard lock(l.mutex);
        l.prompting = false;
        l.changed.notify_all();
    }
    PromptTurn(const PromptTurn&) = delete;
    PromptTurn& operator=(const PromptTurn&) = delete;

    // The text of the prompt this call queued behind, when it failed.
    const std::optional<std::string>& failed() const { return failed_; }

private:
    std::optional<std::string> failed_;
};

bool means_unavailable(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_ACCESS_DENIED:
                return true;
            default:
                return false;
        }
    }
    return false;
}

bool means_no_service(const GError* e) {
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

bool means_bus_gone(const GError* e) {
    return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
           g_error_matches(e, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

std::string message_of(GError* e) {
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return utf8_lossy(e->message ? e->message : "unknown error");
}

// The failure text of a GLib error; the cached service is dropped so the
// next call starts from a fresh connection (the daemon may have restarted).
Error from_gerror(GError* raw) {
    ErrorPtr e(raw);
    if (!e) return failure("unknown error");
    const std::string message = message_of(e.get());
    secret_service_disconnect();
    if (means_no_service(e.get()))
        return unavailable(fmt::format(fmt::runtime(service_answered.load() ? kWentAway : kNoService), message));
    if (g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        return unavailable(fmt::format(kWentAway, message));
    if (means_bus_gone(e.get())) return unavailable(fmt::format(kNoBus, message));
    return means_unavailable(e.get()) ? unavailable(message) : failure(message);
}

Error Call::failure(GError* err) const {
    if (failed_ || stalled_ || expired_) {
        if (err) g_error_free(err);
        if (failed_) return fail(*failed_);
        return fail(stalled_ ? stalled_text() : unanswered_text());
    }
    if (!result_ && !err) return keychain::failure("the call did not end");
    return from_gerror(err);
}

// The session bus, held for the life of the program with exit-on-close off:
// the bus going away must fail keyring calls, not end the program.
Result<GDBusConnection*> hold_session_bus() {
    static std::mutex mutex;
    static GDBusConnection* bus = nullptr;
    std::lock_guard lock(mutex);
    if (bus && !g_dbus_connection_is_closed(bus)) return bus;
    if (bus) {
        g_object_unref(bus);
        bus = nullptr;
    }
    GError* err = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        ErrorPtr e(err);
        return unavailable(fmt::format(kNoBus, e ? message_of(e.get()) : "unknown error"));
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

GDBusConnection* bus_of(gpointer proxy) { return g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy)); }

Result<Ref<SecretService>> service() {
    auto bus = hold_session_bus();
    if (!bus) return std::move(bus).take_error();
    Call call(*bus, Call::Kind::Plain, [](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, done, data);
    });
    if (!call.result()) return call.failure(nullptr);
    GError* err = nullptr;
    SecretService* s = secret_service_get_finish(call.result(), &err);
    if (!s) return call.failure(err);
    service_answered.store(true);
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
    auto attrs = attributes(entry);
    Call call(bus_of(svc), Call::Kind::Plain, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
        secret_service_search(svc, schema(), attrs.get(), SECRET_SEARCH_ALL, c, done, data);
    });
    if (!call.result()) return call.failure(nullptr);
    GError* err = nullptr;
    GList* items = secret_service_search_finish(svc, call.result(), &err);
    if (err) {
        g_list_free_full(items, g_object_unref);
        return call.failure(err);
    }
    return ItemList(items);
}

SecretItem* first_unlocked(GList* items) {
    for (GList* l = items; l; l = l->next)
        if (!secret_item_get_locked(SECRET_ITEM(l->data))) return SECRET_ITEM(l->data);
    return nullptr;
}

// Asks the Secret Service to unlock `objects`, which shows the desktop's
// prompt; only where prompts are allowed (a display is there).
Status unlock(SecretService* svc, GList* objects) {
    if (!prompts_allowed.load()) return unavailable(kLocked);
    PromptTurn turn;
    if (turn.failed()) return fail(*turn.failed());
    Call call(bus_of(svc), Call::Kind::Prompt, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
        secret_service_unlock(svc, objects, c, done, data);
    });
    if (!call.result()) return call.failure(nullptr);
    GError* err = nullptr;
    GList* unlocked = nullptr;
    const gint n = secret_service_unlock_finish(svc, call.result(), &unlocked, &err);
    g_list_free_full(unlocked, g_object_unref);
    if (err) return call.failure(err);
    if (n <= 0) {
        Error dismissed = unavailable(kDismissed);
        fail_queued(dismissed.message, false);
        return dismissed;
    }
    return {};
}

Result<SecretCollection*> collection_for_alias(SecretService* svc) {
    Call call(bus_of(svc), Call::Kind::Plain, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
        secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, done, data);
    });
    if (!call.result()) return call.failure(nullptr);
    GError* err = nullptr;
    SecretCollection* c = secret_collection_for_alias_finish(call.result(), &err);
    if (err) {
        if (c) g_object_unref(c);
        return call.failure(err);
    }
    return c;
}

// The default keyring; made through the service's own prompt where none
// exists, prompts are allowed and `create` says a write needs it.
Result<Ref<SecretCollection>> default_collection(SecretService* svc, bool create) {
    auto found = collection_for_alias(svc);
    if (!found) return std::move(found).take_error();
    if (*found || !create) return Ref<SecretCollection>(*found);
    if (!prompts_allowed.load()) return unavailable(kNoDefault);
    PromptTurn turn;
    if (turn.failed()) return fail(*turn.failed());
    // Made by the call this one waited for.
    found = collection_for_alias(svc);
    if (!found) return std::move(found).take_error();
    if (*found) return Ref<SecretCollection>(*found);
    Call call(bus_of(svc), Call::Kind::Prompt, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_collection_create(svc, "Login", SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, cancellable,
                                 done, data);
    });
    if (!call.result()) return call.failure(nullptr);
    GError* err = nullptr;
    SecretCollection* c = secret_collection_create_finish(call.result(), &err);
    if (!c) {
        // A dismissed prompt fails with whatever libsecret met next; what
        // counts is that no default keyring came of it.
        auto now = collection_for_alias(svc);
        if (now && !*now && !call.ended()) {
            if (err) g_error_free(err);
            Error not_made = unavailable(kNotCreated);
            fail_queued(not_made.message, false);
            return not_made;
        }
        if (now && *now) g_object_unref(*now);
        return call.failure(err);
    }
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

// A call that answers only success or an error: `start` as for Call,
// `finish` the libsecret _finish of it.
template <class Start, class Finish>
Status plain_call(GDBusConnection* bus, Start start, Finish finish) {
    Call call(bus, Call::Kind::Plain, start);
    if (!call.result()) return call.failure(nullptr);
    GError* err = nullptr;
    if (!finish(call.result(), &err)) return call.failure(err);
    return {};
}

Status load_secret(SecretItem* item) {
    return plain_call(
        bus_of(item),
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) { secret_item_load_secret(item, c, done, data); },
        [&](GAsyncResult* r, GError** err) { return secret_item_load_secret_finish(item, r, err); });
}

Status set_secret(SecretItem* item, SecretValue* value) {
    return plain_call(
        bus_of(item),
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_item_set_secret(item, value, c, done, data);
        },
        [&](GAsyncResult* r, GError** err) { return secret_item_set_secret_finish(item, r, err); });
}

Status store(SecretService* svc, const Entry& entry, SecretValue* value) {
    const std::string label = "Password for " + entry.account + " on " + entry.service;
    auto attrs = attributes(entry);
    return plain_call(
        bus_of(svc),
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_service_store(svc, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, c,
                                 done, data);
        },
        [&](GAsyncResult* r, GError** err) { return secret_service_store_finish(svc, r, err); });
}

Status delete_item(SecretItem* item) {
    return plain_call(
        bus_of(item),
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) { secret_item_delete(item, c, done, data); },
        [&](GAsyncResult* r, GError** err) { return secret_item_delete_finish(item, r, err); });
}

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

}  // namespace

Place take_place() {
    Line& l = line();
    std::lock_guard lock(l.mutex);
    return ++l.taken;
}

AtPlace::AtPlace(Place place) : previous_(current_place) { current_place = place; }
AtPlace::~AtPlace() { current_place = previous_; }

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
    OperationPlace place;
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
    Status loaded = load_secret(item);
    if (!loaded) return std::move(loaded).take_error();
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
    OperationPlace place;
    auto svc = service();
    if (!svc) return std::move(svc).take_error();
    auto items = search(svc->get(), entry);
    if (!items) return std::move(items).take_error();
    if (items->get() && !first_unlocked(items->get())) {
        Status unlocked = unlock_items(svc->get(), entry, *items);
        if (!unlocked) return unlocked;
    }
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    if (SecretItem* item = first_unlocked(items->get())) return set_secret(item, secret.get());
    if (items->get()) return unavailable(kLocked);
    Status usable = default_collection_usable(svc->get(), true);
    if (!usable) return usable;
    return store(svc->get(), entry, secret.get());
}

Result<bool> remove(const Entry& entry) {
    OperationPlace place;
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
        Status deleted = delete_item(SECRET_ITEM(l->data));
        if (!deleted) return std::move(deleted).take_error();
    }
    return true;
}

}  // namespace kelto::keychain
