// What the core needs from whoever carries calls to it: the webview shell in
// the program, the JSON-lines host in tests. The core never needs a window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/window_spec.h"
#include "common/json.h"
#include "common/result.h"

namespace kelto {

// An ordered message channel back to one page. Sends from any thread arrive
// in order and return at once while the page keeps up; a channel holds a
// bounded number of bytes in flight, and a sender past it waits (on the main
// thread: is refused) until the page has taken more. Once the page is gone
// (closed, reloaded, navigated) sends fail with an error text.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint32_t id() const = 0;
    virtual Status send(const Json& message) = 0;
    // A message already written as compact JSON text, handed on as it is.
    virtual Status send_text(std::string message) = 0;
    // Runs once, on any thread, when the page side goes away; at once if it
    // already has.
    virtual void on_closed(std::function<void()> callback) = 0;
};

// Turns a channel number into a channel bound to the calling page.
class ChannelOpener {
public:
    virtual ~ChannelOpener() = default;
    virtual std::shared_ptr<Channel> open(std::uint32_t id) = 0;
};

// Application events to every page. Never blocks; callable from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit_all(std::string_view event, const Json& payload) = 0;
};

// Work for the main thread, queued in order. Callable from any thread.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> task) = 0;
};

// Window operations the core asks of the shell. Absent in the test host.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual bool has_window(std::string_view label) = 0;
    // Brings an existing window forward; a window still hidden (its page is
    // booting) stays hidden. False when there is no such window. Main thread.
    virtual bool focus_window(std::string_view label) {
        (void)label;
        return false;
    }
    // Builds a window in code; refuses a label already taken, and builds
    // nothing when the parent cannot be attached. Main thread.
    virtual Status build_window(const WindowSpec& spec) {
        return fail("windows cannot be built in this host: " + spec.label);
    }
};

// Settles one page call. Either method may be called from any thread.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string text) = 0;
};

}  // namespace kelto
