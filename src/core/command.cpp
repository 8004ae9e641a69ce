/*
 * Settles one page call and carries a body's arguments and answer. A Responder lets only the first
 * of ok, ok_text, err or its destructor reach the sink, through an atomic claim. Args looks up
 * converted values by key, and Answer turns a body's result into a reply.
 */
#include "core/command.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kelto {

Responder::Responder(std::string command, std::shared_ptr<ReplySink> sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::~Responder() {
    // This goes through claim too, so it does nothing once an answer has been sent.
    if (!done_.load()) err(fmt::format("command {} ended without a reply", command_));
}

bool Responder::claim() {
    bool expected = false;
    // The compare-exchange makes exactly one caller win, even when several threads answer at the
    // same time.
    return done_.compare_exchange_strong(expected, true);
}

void Responder::ok(const Json& value) {
    std::string text;
    try {
        text = dump_compact(value);
    } catch (const std::exception& e) {
        err(e.what());
        return;
    }
    ok_text(std::move(text));
}

void Responder::ok_text(std::string json_text) {
    // With no sink the call is still marked as settled, so the destructor adds no rejection.
    if (claim() && sink_) sink_->resolve(std::move(json_text));
}

void Responder::err(std::string text) {
    if (claim() && sink_) sink_->reject(std::move(text));
}

void Responder::answer(const Result<Json>& result) {
    if (result.ok()) ok(result.value());
    else err(result.error());
}

const Args::Value& Args::at(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return v;
    }
    // Dispatcher::execute catches this and rejects the call.
    throw std::logic_error(fmt::format("argument {} is not in the command's table row", key));
}

Answer::Answer(Result<Json> result) : v_(Json()) {
    if (result.ok()) v_ = std::move(result).value();
    else v_ = std::move(result).take_error();
}

void Answer::send(Responder& responder) const {
    if (const auto* value = std::get_if<Json>(&v_)) responder.ok(*value);
    else if (const auto* error = std::get_if<Error>(&v_)) responder.err(error->message);
}

Answer unavailable(Invocation& inv) { return fail(fmt::format("{} is not available in this build", inv.name())); }

}  // namespace kelto
