// Many literal byte strings searched at once: the prefilter of a pattern
// that is (or contains) an alternation of literals. memmem for a single
// case-sensitive literal, else an Aho-Corasick automaton, as a full table
// where that fits in 4 MiB. (Vectorscan's literal matcher, tried here, missed
// occurrences past a text's first 64 bytes.)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelto::regex {

class LiteralSet {
public:
    // The matcher to build: `automatic` picks as above; the others (for
    // tests and benchmarks) are refused where they cannot serve the set,
    // except `dfa`, which past its table's budget gives `nfa`.
    enum class Engine { automatic, memmem, dfa, nfa };

    // Refuses an empty set, an empty literal and a literal holding a line
    // feed. Case-insensitivity folds ASCII letters only; other bytes match
    // themselves (so "k" does not find U+212A KELVIN SIGN, which Unicode
    // folding pairs with it).
    static Result<LiteralSet> build(const std::vector<std::string>& literals, bool ascii_case_insensitive,
                                    Engine engine = Engine::automatic);

    // Copies share the compiled matcher, which no search changes. A set
    // moved from may only be assigned to or destroyed.

    // One past the last byte of the occurrence that ends first among all
    // occurrences of any literal inside text[from, size), or npos.
    std::size_t find_end(std::string_view text, std::size_t from) const;

    // The matcher that serves this set (never `automatic`).
    Engine engine() const;

private:
    struct Compiled;
    explicit LiteralSet(std::shared_ptr<const Compiled> compiled);

    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace kelto::regex
