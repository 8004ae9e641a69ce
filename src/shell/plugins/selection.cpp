// The selection plug-in: the text of the desktop's primary selection, which a
// page cannot read, for the terminal's middle-click paste.
#include <gtk/gtk.h>

#include <memory>

#include "platform/log/log.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

constexpr const char* kTarget = "kelto_lib::shell";

void answer_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<std::shared_ptr<Responder>> responder(static_cast<std::shared_ptr<Responder>*>(data));
    try {
        // No selection, or none that is text: null.
        (*responder)->ok(text ? Json(std::string(text)) : Json(nullptr));
    } catch (const std::exception& e) {
        log::error(kTarget, "read_primary failed: {}", e.what());
        (*responder)->err(std::string("read_primary failed: ") + e.what());
    }
}

}  // namespace

void install_selection(Shell& shell) {
    shell.set_plugin_command("plugin:selection|read_primary", [](Shell&, PluginCall& c) {
        // The owner may be another program: its answer comes back on the loop.
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), answer_text,
                                   new std::shared_ptr<Responder>(c.responder));
    });
}

}  // namespace kelto::shell::plugins
