// Regular expressions for line search, in the common Unicode-aware
// dialect: Unicode \d \s \w \p{…} and word boundaries, nested classes and
// class set operations, (?x), (?<name>…), \u{…}. Every pattern runs in time
// linear in the text. The pattern is read into a tree (syntax.h) and given
// to RE2 with every class spelled out as ranges, so RE2's own Unicode
// tables are never used; RE2's ASCII word boundaries are exact on lines of
// ASCII text, and lines holding other bytes (or patterns RE2 refuses, such
// as counts above 1000) go to an automaton of our own (nfa.h).
// No match ever holds a line feed: a pattern that needs one is refused,
// and classes never match one. "^" and "$" (and \A, \z) are a line's
// start and end.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/regex/literal_set.h"
#include "platform/regex/nfa.h"

namespace kelto::regex {

// The translated form of a pattern and what the searcher can use of it.
struct Plan {
    std::shared_ptr<const Node> tree;  // shared by copies
    std::string source;    // the pattern as RE2 reads it
    bool unicode_boundary = false;  // has \b or \B, exact in RE2 on ASCII lines only
    bool case_insensitive = false;
    std::string literal;   // a literal every match contains, or empty
    bool pure_literal = false;  // the pattern is that literal and nothing else
    // Without a required literal: literals of which every match holds one
    // (ASCII letters of either case when `literals_fold`), or none.
    std::vector<std::string> literals;
    bool literals_fold = false;
    bool literals_exact = false;  // a match is exactly an occurrence of one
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
    Status build(const std::optional<LiteralSet>& prefilter);
    std::size_t engine_find(std::string_view text, std::size_t from) const;

    Plan plan_;
    std::unique_ptr<Engine> engine_;
    std::size_t line_find(std::string_view text, std::size_t begin, std::size_t end) const;
};

}  // namespace kelto::regex
