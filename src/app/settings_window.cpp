/*
 * Builds and shows the one settings window. The address carries an optional tab query, and the
 * spec fixes a 720 by 520 fixed-size, hidden, always-on-top window. show_settings_window does its
 * look-up and its build inside one task posted to the main thread, and the page command resolves
 * its deferred answer from that outcome.
 */
#include "app/settings_window.h"

#include <exception>

#include "app/commands.h"

namespace kelto {

std::string settings_page_address(const std::optional<std::string>& tab) {
    if (tab && !tab->empty()) return "settings.html?tab=" + *tab;
    return "settings.html";
}

WindowSpec settings_window_spec(std::string address) {
    WindowSpec w;
    w.label = "settings";
    w.url = std::move(address);
    w.title = "Settings";
    w.inner_size = {720, 520};
    w.min_inner_size = Size{720, 520};
    w.max_inner_size = Size{720, 520};
    w.resizable = false;
    w.visible = false;  // the page shows it once it has booted
    w.always_on_top = true;
    w.preferences = true;
    return w;
}

void show_settings_window(App& app, std::optional<std::string> tab, std::function<void(Status)> done) {
    App* a = &app;
    app.main_thread.post([a, tab = std::move(tab), done = std::move(done)] {
        Status outcome;
        try {
            WindowHost* windows = a->windows;
            if (windows == nullptr) {
                outcome = fail("the settings window cannot be opened: this host has no windows");
            } else if (windows->has_window("settings")) {
                windows->focus_window("settings");
                // An open window learns a new tab by event, not by reload; without a tab it is
                // only focused.
                if (tab && !tab->empty()) a->events.emit_all("kelto:settings-tab", Json(*tab));
            } else {
                WindowSpec spec = settings_window_spec(settings_page_address(tab));
                if (windows->has_window("main")) spec.parent = "main";
                outcome = windows->build_window(spec);
            }
        } catch (const std::exception& e) {
            outcome = fail(std::string("the settings window cannot be opened: ") + e.what());
        }
        done(std::move(outcome));
    });
}

void open_settings_task(App& app) {
    show_settings_window(app, std::nullopt, [](Status) {});
}

Answer open_settings_window(Invocation& inv) {
    // The command answers later: done resolves the responder, ok with null or err with the
    // message.
    auto responder = inv.defer();
    show_settings_window(inv.app(), inv.args().opt_str("tab"), [responder](Status s) {
        if (s) {
            responder->ok(nullptr);
        } else {
            responder->err(s.error());
        }
    });
    return Answer::later();
}

}  // namespace kelto
