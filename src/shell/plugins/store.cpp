// The store plug-in: named JSON key-value stores in the application data
// folder. Every call names its store ({name}); web/src/shell-api.d.ts has
// each command's arguments and answer.
#include "core/runtime.h"
#include "platform/dirs/dirs.h"
#include "platform/kv_store/kv_store.h"
#include "platform/log/log.h"
#include "platform/process_control/process_control.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

using kv_store::Store;

// install_store sets this, and folder() dereferences it without a check, so every store command
// depends on install_store having run first.
kv_store::Folder* the_folder = nullptr;

kv_store::Folder& folder() { return *the_folder; }

using StoreBody = std::function<Result<Json>(Store&, const PluginCall&)>;

// Shared front of every store command. It reads `name`, opens that store without defaults and runs
// body on it. A missing name or a failed open becomes the error answer, and body never runs.
Result<Json> with_store(const PluginCall& c, const StoreBody& body) {
    auto name = string_arg(c, "name");
    if (!name) return std::move(name).take_error();
    auto store = folder().open(*name);
    if (!store) return std::move(store).take_error();
    return body(**store, c);
}

// Registers plugin:store|<name>. The body's value or error is sent as the call's single answer.
void store_command(Shell& shell, const char* name, StoreBody body) {
    shell.set_plugin_command(std::string("plugin:store|") + name, [body = std::move(body)](Shell&, PluginCall& c) {
        c.responder->answer(with_store(c, body));
    });
}

// A key's command: {name, key}.
void key_command(Shell& shell, const char* name, std::function<Result<Json>(Store&, const std::string&, const PluginCall&)> body) {
    // Adds the `key` string argument on top of with_store's `name`, e.g. {name: "settings", key:
    // "theme"}. A missing key fails before body runs.
    store_command(shell, name, [body = std::move(body)](Store& s, const PluginCall& c) -> Result<Json> {
        auto key = string_arg(c, "key");
        if (!key) return std::move(key).take_error();
        return body(s, *key, c);
    });
}

}  // namespace

void install_store(Shell& shell) {
    // Lives as long as the process; the exit hook saves what is pending.
    if (!the_folder) the_folder = new kv_store::Folder(dirs::data_dir() / shell.context().identifier);
    // A new hook is added on each call of install_store. At exit it calls save_all on the folder,
    // and a failed save is only logged, not reported.
    process_control::add_exit_hook([] {
        if (auto s = folder().save_all(); !s) log::warn("kelto_lib::store", "cannot save a store: {}", s.error());
    });
    // load is the only command that passes defaults to open. An absent or null `defaults` counts
    // as an empty map, and any other non-object is refused.
    shell.set_plugin_command("plugin:store|load", [](Shell&, PluginCall& c) {
        auto name = string_arg(c, "name");
        if (!name) return c.responder->err(name.error());
        Json defaults = Json::object();
        if (auto d = c.args.find("defaults"); d != c.args.end() && !d->is_null()) {
            if (!d->is_object())
                return c.responder->err("invalid args `defaults` for command `plugin:store|load`: expected a map");
            defaults = Json(*d);
        }
        auto store = folder().open(*name, defaults);
        // Answers null on success, the open's error otherwise.
        c.responder->answer(store ? Result<Json>(Json(nullptr)) : Result<Json>(std::move(store).take_error()));
    });
    shell.set_plugin_command("plugin:store|get_store", [](Shell&, PluginCall& c) {
        auto name = string_arg(c, "name");
        if (!name) return c.responder->err(name.error());
        // Answers the name itself when the folder has that store loaded, null otherwise; it never
        // opens a store.
        c.responder->ok(folder().loaded(*name) ? Json(*name) : Json(nullptr));
    });
    key_command(shell, "set", [](Store& s, const std::string& key, const PluginCall& c) -> Result<Json> {
        auto v = c.args.find("value");
        // A missing `value` stores null rather than failing.
        s.set(key, v == c.args.end() ? Json(nullptr) : Json(*v));
        return Json(nullptr);
    });
    key_command(shell, "get", [](Store& s, const std::string& key, const PluginCall&) -> Result<Json> {
        auto v = s.get(key);
        // An absent key and a key holding null both answer null.
        return v ? std::move(*v) : Json(nullptr);
    });
    key_command(shell, "has", [](Store& s, const std::string& key, const PluginCall&) -> Result<Json> { return Json(s.has(key)); });
    key_command(shell, "delete", [](Store& s, const std::string& key, const PluginCall&) -> Result<Json> { return Json(s.erase(key)); });
    store_command(shell, "clear", [](Store& s, const PluginCall&) -> Result<Json> {
        s.clear();
        return Json(nullptr);
    });
    store_command(shell, "reset", [](Store& s, const PluginCall&) -> Result<Json> {
        s.reset();
        return Json(nullptr);
    });
    store_command(shell, "keys", [](Store& s, const PluginCall&) -> Result<Json> { return Json(s.keys()); });
    store_command(shell, "values", [](Store& s, const PluginCall&) -> Result<Json> { return s.values(); });
    store_command(shell, "entries", [](Store& s, const PluginCall&) -> Result<Json> { return s.entries(); });
    store_command(shell, "length", [](Store& s, const PluginCall&) -> Result<Json> { return Json(s.length()); });
    store_command(shell, "reload", [](Store& s, const PluginCall&) { return done(s.reload()); });
    // Syncing to disk may take a while: off the main thread.
    shell.set_plugin_command("plugin:store|save", [](Shell&, PluginCall& c) {
        auto name = string_arg(c, "name");
        if (!name) return c.responder->err(name.error());
        auto store = folder().open(*name);
        if (!store) return c.responder->err(store.error());
        // The opened store and the responder are captured by value into the worker task, so they
        // stay reachable after this handler returns. The answer is sent from the worker.
        Runtime::spawn_blocking([store = *store, r = c.responder] { r->answer(done(store->save())); });
    });
}

}  // namespace kelto::shell::plugins
