// The one routine through which every application command reaches its body.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "core/command.h"

namespace kelto {

// Takes a call's arguments as the spec lists them; the first failing one
// gives the rejection text.
Result<Args> take_arguments(const CommandSpec& spec, const CommandCall& call);

// A command table's rows by name, matched byte for byte.
class CommandIndex {
public:
    explicit CommandIndex(std::span<const CommandSpec> table);
    // Null when there is no such command.
    const CommandSpec* find(std::string_view name) const;

private:
    std::unordered_map<std::string_view, const CommandSpec*> rows_;
};

class Dispatcher {
public:
    // Routes over a command table that outlives it.
    Dispatcher(App& app, std::span<const CommandSpec> table);

    // True when the name is one of the table's commands; the call is
    // then answered (main) or will be answered by its task. False when it is
    // not: the call was dropped unanswered and the caller rejects it with
    // "Command {} not found". Called on the main thread.
    bool invoke(CommandCall call);

    // Takes the arguments, runs the body and replies, on the calling thread.
    void execute(const CommandSpec& spec, CommandCall& call);

private:
    App& app_;
    CommandIndex index_;
};

}  // namespace kelto
