// The event plug-in: page listeners by id, events to every window or one.
#include <optional>

#include "shell/channels.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {

void install_event(Shell& shell) {
    command(shell, "plugin:event|listen", [](Shell&, PluginCall& c) -> Result<Json> {
        auto event = string_arg(c, "event");
        if (!event) return std::move(event).take_error();
        auto id = u32_arg(c, "handler");
        if (!id) return std::move(id).take_error();
        // Maps handler ids to event names on the calling page. Listening again with the same id
        // replaces its event.
        c.page->listeners[*id] = *event;
        return Json(*id);
    });
    command(shell, "plugin:event|unlisten", [](Shell&, PluginCall& c) -> Result<Json> {
        auto id = u32_arg(c, "eventId");
        if (!id) return std::move(id).take_error();
        // Unknown ids are ignored, and the command still succeeds.
        c.page->listeners.erase(*id);
        return Json(nullptr);
    });
    command(shell, "plugin:event|emit", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto event = string_arg(c, "event");
        if (!event) return std::move(event).take_error();
        auto p = c.args.find("payload");
        // The payload is copied by dumping and parsing it again. Without a payload, listeners get
        // null.
        s.emit_all(*event, p == c.args.end() ? Json(nullptr) : Json::parse(p->dump()));
        return Json(nullptr);
    });
    command(shell, "plugin:event|emit_to", [](Shell& s, PluginCall& c) -> Result<Json> {
        auto event = string_arg(c, "event");
        if (!event) return std::move(event).take_error();
        auto t = c.args.find("target");
        std::optional<std::string> label;
        // The target may be a bare label string or an object with a string "label". Anything else,
        // such as {"kind":"Any"}, sends to every window.
        if (t != c.args.end() && t->is_string()) label = t->get<std::string>();
        if (t != c.args.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string())
            label = (*t)["label"].get<std::string>();
        auto p = c.args.find("payload");
        Json payload = p == c.args.end() ? Json(nullptr) : Json::parse(p->dump());
        if (label) s.emit_to(*label, *event, payload);
        else s.emit_all(*event, payload);
        return Json(nullptr);
    });
}

}  // namespace kelto::shell::plugins
