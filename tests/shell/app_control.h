// The test app's JSON-lines control channel: ops, scripts in a window's page
// and waits on them. Both X harnesses drive the app through it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "support/host_client.h"

namespace kelto::testing {

class AppControl {
public:
    // Starts the test app with `home` as HOME (the XDG folders unset, so they
    // follow it) and the extra variables, and waits until it is ready. The
    // main window runs a quiet test page unless `real_main_page`.
    AppControl(const std::string& home, const std::map<std::string, std::optional<std::string>>& env,
               bool real_main_page);

    // Sends one control op and waits for its reply ({"ok":…} or {"err":…}).
    SortedJson op(SortedJson request);
    // Sends an op without waiting for a reply that may never come.
    void send(SortedJson request);
    // Runs an async function body in the window's page: {"value":…} or
    // {"thrown":TEXT,"isString":BOOL}.
    SortedJson eval(const std::string& window, const std::string& js);
    // The returned value; a throw fails the test.
    SortedJson value(const std::string& window, const std::string& js);
    // Polls a JavaScript expression until it is true.
    bool wait_until(const std::string& window, const std::string& expression, int seconds = 60);
    // After a restart the new process speaks on the same lines.
    bool wait_ready();
    pid_t pid() const { return host_->pid(); }

protected:
    std::unique_ptr<HostClient> host_;

private:
    int next_ = 1;
};

}  // namespace kelto::testing
