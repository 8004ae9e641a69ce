// The webview plug-in: one webview per window, its size and position.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {

void install_webview(Shell& shell) {
    // Each window counts as one webview, and the window's label fills both label fields.
    command(shell, "plugin:webview|get_all_webviews", [](Shell& s, PluginCall&) -> Result<Json> {
        Json list = Json::array();
        for (Window* w : s.windows()) list.push_back(Json{{"windowLabel", w->label()}, {"label", w->label()}});
        return list;
    });
    command(shell, "plugin:webview|webview_size", [](Shell&, PluginCall& c) -> Result<Json> {
        GtkAllocation a;
        // The allocation is in logical pixels. Multiplying by the window's scale gives physical
        // pixels, e.g. 800 at scale 2 answers 1600.
        gtk_widget_get_allocation(GTK_WIDGET(c.caller.web_view()), &a);
        double s = scale(c.caller);
        return Json{{"width", static_cast<long>(a.width * s)}, {"height", static_cast<long>(a.height * s)}};
    });
    command(shell, "plugin:webview|webview_position", [](Shell&, PluginCall& c) -> Result<Json> {
        GtkAllocation a;
        // The position is the allocation's offset relative to the widget's parent window, not a
        // place on screen.
        gtk_widget_get_allocation(GTK_WIDGET(c.caller.web_view()), &a);
        double s = scale(c.caller);
        return Json{{"x", static_cast<long>(a.x * s)}, {"y", static_cast<long>(a.y * s)}};
    });
#ifndef NDEBUG
    // Registered only in builds without NDEBUG.
    command(shell, "plugin:webview|internal_toggle_devtools", [](Shell&, PluginCall& c) -> Result<Json> {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.caller.web_view());
        // The inspector counts as open when it is either attached or in its own window; in both
        // cases it is closed, otherwise it is shown.
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return Json(nullptr);
    });
#endif
}

}  // namespace kelto::shell::plugins
