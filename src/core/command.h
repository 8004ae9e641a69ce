// The shape of a command: its call, its arguments, its body and its answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bridge.h"
#include "core/states.h"
#include "common/json.h"
#include "common/result.h"

namespace kelto {

class Runtime;

// Raw bytes sent by a page instead of a JSON object.
struct BytesPayload {
    std::string bytes;
};

using Payload = std::variant<SortedJson, BytesPayload>;

// Settles a call exactly once, from any thread. A responder dropped without
// an answer rejects the call, so no page call is ever left without a reply
// by a body that forgot one.
class Responder {
public:
    Responder(std::string command, std::shared_ptr<ReplySink> sink);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void ok(const Json& value);
    void ok_text(std::string json_text);  // already-written compact JSON
    void err(std::string text);
    void answer(const Result<Json>& result);
    bool answered() const { return done_.load(); }
    const std::string& command() const { return command_; }

private:
    bool claim();
    std::string command_;
    std::shared_ptr<ReplySink> sink_;
    std::atomic<bool> done_{false};
};

// Everything the core offers command bodies: the managed states and the
// facilities of whoever hosts the core.
struct App {
    StateRegistry& states;
    Runtime& runtime;
    EventSink& events;
    MainThread& main_thread;
    WindowHost* windows = nullptr;  // null where there are no windows
};

// One page call as the bridge hands it over.
struct CommandCall {
    std::string name;
    Payload payload;
    std::string window_label;
    std::shared_ptr<ChannelOpener> channels;  // may be null
    std::shared_ptr<Responder> responder;
};

enum class ArgType { string, u16, u32, u64, boolean, string_list, string_map, json, channel };

// What a text argument names. The system reads a path or a command only up
// to a NUL byte, so one with a NUL would act on a shorter one: the argument
// is refused before the body runs.
enum class Names { text, path, cwd, command };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
    Names names = Names::text;
};

using StringMap = std::map<std::string, std::string>;

// The arguments of a call after they were taken, checked and converted.
class Args {
public:
    using Value = std::variant<std::monostate, std::string, std::uint64_t, bool, std::vector<std::string>, StringMap,
                               SortedJson, std::shared_ptr<Channel>>;

    void put(std::string_view key, Value value) { values_.emplace_back(std::string(key), std::move(value)); }

    const std::string& str(std::string_view key) const { return std::get<std::string>(at(key)); }
    std::optional<std::string> opt_str(std::string_view key) const { return opt<std::string>(key); }
    std::uint64_t num(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
    std::optional<std::uint64_t> opt_num(std::string_view key) const { return opt<std::uint64_t>(key); }
    std::optional<bool> opt_bool(std::string_view key) const { return opt<bool>(key); }
    const std::vector<std::string>& list(std::string_view key) const {
        return std::get<std::vector<std::string>>(at(key));
    }
    std::optional<std::vector<std::string>> opt_list(std::string_view key) const {
        return opt<std::vector<std::string>>(key);
    }
    std::optional<StringMap> opt_map(std::string_view key) const { return opt<StringMap>(key); }
    // A JSON argument; an optional one that was absent or null is nullopt.
    std::optional<SortedJson> opt_json(std::string_view key) const { return opt<SortedJson>(key); }
    const SortedJson& json(std::string_view key) const { return std::get<SortedJson>(at(key)); }
    std::shared_ptr<Channel> channel(std::string_view key) const { return std::get<std::shared_ptr<Channel>>(at(key)); }
    bool present(std::string_view key) const { return !std::holds_alternative<std::monostate>(at(key)); }

private:
    const Value& at(std::string_view key) const;
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        const Value& v = at(key);
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        return std::get<T>(v);
    }
    std::vector<std::pair<std::string, Value>> values_;
};

// What a body returns: a value, an error text, or `later()` when the body
// took the responder with `Invocation::defer` and answers on its own.
class Answer {
public:
    Answer(Json value) : v_(std::move(value)) {}
    Answer(Error error) : v_(std::move(error)) {}
    Answer(Result<Json> result);
    static Answer later() { return Answer(Later{}); }

    bool is_later() const { return std::holds_alternative<Later>(v_); }
    void send(Responder& responder) const;

private:
    struct Later {};
    explicit Answer(Later l) : v_(l) {}
    std::variant<Json, Error, Later> v_;
};

// A body's view of its call.
class Invocation {
public:
    Invocation(App& app, CommandCall& call, const Args& args) : app_(app), call_(call), args_(args) {}

    const Args& args() const { return args_; }
    App& app() { return app_; }
    const std::string& name() const { return call_.name; }
    template <class T>
    T& state() const {
        return app_.states.get<T>();
    }
    // Takes the responder so the body can answer later from any thread;
    // the body then returns `Answer::later()`.
    std::shared_ptr<Responder> defer() {
        deferred_ = true;
        return call_.responder;
    }
    bool deferred() const { return deferred_; }

private:
    App& app_;
    CommandCall& call_;
    const Args& args_;
    bool deferred_ = false;
};

using CommandBody = Answer (*)(Invocation&);

enum class Runs { main, task };

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    Runs runs;
    bool page;  // called by the built-in pages
    CommandBody body;
};

// The answer of a body whose issue has not landed yet.
Answer unavailable(Invocation& inv);

}  // namespace kelto
