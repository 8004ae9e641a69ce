/*
 * Routes a page call by name to its table row, converts the JSON arguments by that row's ArgSpecs,
 * runs the body and settles the call. take_arguments reads the keys in table order and stops at
 * the first failure, with messages in the wording of the standard JSON reader. invoke runs the
 * body on the calling thread or in a runtime task, and execute makes sure that a conversion error,
 * a body that returns without an answer, or an exception each end in a rejection.
 */
#include "core/dispatcher.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/runtime.h"
#include "common/text.h"
#include "platform/log/log.h"

namespace kelto {
namespace {

constexpr const char* kTarget = "kelto_lib::dispatcher";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

const char* expected_name(ArgType type) {
    switch (type) {
        case ArgType::string:
        // A channel argument arrives as a "__CHANNEL__:id" string, so it is read as a string
        // first.
        case ArgType::channel: return "a string";
        case ArgType::u16: return "u16";
        case ArgType::u32: return "u32";
        case ArgType::u64: return "u64";
        case ArgType::boolean: return "a boolean";
        case ArgType::string_list: return "a sequence";
        case ArgType::string_map: return "a map";
        case ArgType::json: return "any valid JSON value";
    }
    return "a value";
}

std::string invalid_type(const SortedJson& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

Result<std::string> read_string(const SortedJson& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<std::uint64_t> read_unsigned(const SortedJson& v, ArgType type) {
    const char* expected = expected_name(type);
    const std::uint64_t max = type == ArgType::u16   ? std::numeric_limits<std::uint16_t>::max()
                              : type == ArgType::u32 ? std::numeric_limits<std::uint32_t>::max()
                                                     : std::numeric_limits<std::uint64_t>::max();
    // Non-negative values may be stored as signed or unsigned, so both are checked. For u16, 70000
    // fails as "invalid value: integer `70000`, expected u16", while "7" or 7.5 fails as an
    // invalid type.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    // Integers past the 64-bit range (kept with their digits) are out of
    // every integer type's range too.
    const bool integer = v.is_number_integer() || is_kept_integer(v);
    return fail(fmt::format("{}: {}, expected {}", integer ? "invalid value" : "invalid type", describe_json_value(v),
                            expected));
}

Result<Args::Value> read_value(const SortedJson& v, ArgType type) {
    switch (type) {
        case ArgType::string:
        case ArgType::channel: {
            auto s = read_string(v);
            if (!s) return std::move(s).take_error();
            return Args::Value(std::move(*s));
        }
        case ArgType::u16:
        case ArgType::u32:
        case ArgType::u64: {
            auto n = read_unsigned(v, type);
            if (!n) return std::move(n).take_error();
            return Args::Value(*n);
        }
        case ArgType::boolean:
            if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
            return Args::Value(v.get<bool>());
        case ArgType::string_list: {
            if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
            std::vector<std::string> items;
            items.reserve(v.size());
            for (const auto& item : v) {
                auto s = read_string(item);
                if (!s) return std::move(s).take_error();
                items.push_back(std::move(*s));
            }
            return Args::Value(std::move(items));
        }
        case ArgType::string_map: {
            if (!v.is_object()) return fail(invalid_type(v, "a map"));
            StringMap map;
            for (const auto& [key, item] : v.items()) {
                auto s = read_string(item);
                if (!s) return std::move(s).take_error();
                map[key] = std::move(*s);
            }
            return Args::Value(std::move(map));
        }
        // Kept integers become floating point here, so a body never sees one.
        case ArgType::json: return Args::Value(settled(v));
    }
    return fail("unknown argument type");
}

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
    std::string_view digits = text.substr(kChannelPrefix.size());
    // from_chars does not accept a sign, so a '+' is stripped first. "__CHANNEL__:42" gives 42,
    // while an empty id, trailing text or a value past 32 bits gives nullopt.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// A text with a NUL names what the system would see cut short at it, so
// one that names a path, a folder or a command is refused as a whole.
std::optional<std::string> refused_text(const ArgSpec& arg, const std::string& text) {
    // Text arguments keep NUL bytes; only texts naming a path, a folder or a command are checked.
    if (arg.names == Names::text || text.find('\0') == std::string::npos) return std::nullopt;
    switch (arg.names) {
        case Names::path: return "file name contained an unexpected NUL byte";
        case Names::cwd: return "cwd is not a directory: " + text;
        case Names::command: return "command contained an unexpected NUL byte";
        case Names::text: break;
    }
    return std::nullopt;
}

std::string framed(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace

Result<Args> take_arguments(const CommandSpec& spec, const CommandCall& call) {
    Args args;
    for (const ArgSpec& arg : spec.args) {
        // The check sits inside the loop, so a command with no arguments accepts a bytes payload,
        // while any other fails at its first key.
        if (std::holds_alternative<BytesPayload>(call.payload)) {
            return fail(framed(arg.key, call.name,
                               fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           call.name, arg.key)));
        }
        const SortedJson& object = std::get<SortedJson>(call.payload);
        const SortedJson* found = nullptr;
        // A payload that is not an object reads as if every key were missing: optional ones become
        // absent and required ones fail.
        if (object.is_object()) {
            auto it = object.find(std::string(arg.key));
            if (it != object.end()) found = &*it;
        }
        // Null counts as absent only for an optional key; a required null reaches read_value and
        // fails as an invalid type.
        if (arg.optional && (!found || found->is_null())) {
            args.put(arg.key, std::monostate{});
            continue;
        }
        if (!found) {
            return fail(framed(arg.key, call.name,
                               fmt::format("command {} missing required key {}", call.name, arg.key)));
        }
        auto value = read_value(*found, arg.type);
        if (!value) return fail(framed(arg.key, call.name, value.error()));
        if (arg.type == ArgType::channel) {
            const auto& text = std::get<std::string>(*value);
            auto id = parse_channel_id(text);
            if (!id) {
                // This error is not framed with the key and command, unlike the conversion errors.
                return fail(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                                        kChannelPrefix));
            }
            if (!call.channels) return fail("message channels are not available to this caller");
            args.put(arg.key, call.channels->open(*id));
            continue;
        }
        // Only a string value is checked for NUL bytes; the items of a list are not.
        if (const auto* text = std::get_if<std::string>(&*value)) {
            if (auto refusal = refused_text(arg, *text)) return fail(std::move(*refusal));
        }
        args.put(arg.key, std::move(*value));
    }
    return args;
}

CommandIndex::CommandIndex(std::span<const CommandSpec> table) {
    // The index keeps pointers to the rows, so the table must outlive it.
    for (const auto& spec : table) rows_.emplace(spec.name, &spec);
}

const CommandSpec* CommandIndex::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : it->second;
}

Dispatcher::Dispatcher(App& app, std::span<const CommandSpec> table) : app_(app), index_(table) {}

bool Dispatcher::invoke(CommandCall call) {
    const CommandSpec* spec = index_.find(call.name);
    // An unknown name leaves the responder untouched and the reply to the caller.
    if (!spec) return false;
    if (spec->runs == Runs::main) {
        execute(*spec, call);
    } else {
        // The task owns the call; nothing waits for it or can cancel it.
        app_.runtime.spawn([this, spec, call = std::move(call)]() mutable { execute(*spec, call); });
    }
    return true;
}

void Dispatcher::execute(const CommandSpec& spec, CommandCall& call) {
    auto& responder = *call.responder;
    try {
        auto args = take_arguments(spec, call);
        if (!args) {
            responder.err(args.error());
            return;
        }
        Invocation inv(app_, call, *args);
        Answer answer = spec.body(inv);
        if (answer.is_later()) {
            // A deferred body holds the responder, and if it drops it unanswered, the responder's
            // destructor rejects the call.
            if (!inv.deferred()) responder.err(fmt::format("command {} returned without an answer", call.name));
            return;
        }
        answer.send(responder);
    } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", call.name, e.what());
        responder.err(fmt::format("command {} failed: {}", call.name, e.what()));
    } catch (...) {
        log::error(kTarget, "command {} failed", call.name);
        responder.err(fmt::format("command {} failed", call.name));
    }
}

}  // namespace kelto
