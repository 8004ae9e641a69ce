// Regular expressions for line search, in the common Unicode-aware
// dialect: Unicode \d \s \w and word boundaries, (?x), (?<name>…), \u{…}.
// A small translator rewrites what RE2 spells differently and refuses
// what it would read differently; patterns with Unicode word boundaries,
// which RE2 cannot express, run on PCRE2 (with match and depth limits).
// No match ever holds a line feed: a pattern that needs one is refused,
// and classes never match one. "^" and "$" (and \A, \z) are a line's
// start and end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::regex {

// The translated form of a pattern and what the searcher can use of it.
struct Plan {
    std::string source;    // the pattern as the engine reads it
    bool pcre = false;     // needs PCRE2 (Unicode word boundaries)
    bool case_insensitive = false;
    std::string literal;   // a literal every match contains, or empty
    bool pure_literal = false;  // the pattern is that literal and nothing else
};

// The text after "bad regex: " when a pattern is refused.
Result<Plan> translate(std::string_view pattern, bool case_insensitive);

class Regex {
public:
    // Fails with the engine's or the translator's message.
    static Result<Regex> compile(std::string_view pattern, bool case_insensitive);
    Regex(const Regex& other);  // compiles its own copy
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;
    ~Regex();

    // The offset of a match in the first line at or after `from` (a line
    // start) that holds one, or npos.
    std::size_t find(std::string_view text, std::size_t from) const;

    const Plan& plan() const { return plan_; }

private:
    struct Engine;
    explicit Regex(Plan plan);
    Status build();
    std::size_t engine_find(std::string_view text, std::size_t from) const;

    Plan plan_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace kelto::regex
