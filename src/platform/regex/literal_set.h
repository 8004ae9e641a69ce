// Many literal byte strings searched at once: the prefilter of a pattern
// that is (or contains) an alternation of literals. memmem for a single
// case-sensitive literal; Vectorscan's literal matcher for up to a hundred,
// where the processor runs it (it compiles too slowly for more); else an
// Aho-Corasick automaton, as a full table where that fits in 4 MiB.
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
    enum class Engine { automatic, memmem, simd, dfa, nfa };

    // Refuses an empty set, an empty literal and a literal holding a line
    // feed. Case-insensitivity folds ASCII letters only; other bytes match
    // themselves (so "k" does not find U+212A KELVIN SIGN, which Unicode
    // folding pairs with it).
    static Result<LiteralSet> build(const std::vector<std::string>& literals, bool ascii_case_insensitive,
                                    Engine engine = Engine::automatic);

    // Copies share the compiled matcher and own their scratch space: one
    // copy per thread, never one object on two threads at once. A set
    // moved from may only be assigned to or destroyed.
    LiteralSet(const LiteralSet& other);
    LiteralSet& operator=(const LiteralSet& other);
    LiteralSet(LiteralSet&&) noexcept;
    LiteralSet& operator=(LiteralSet&&) noexcept;
    ~LiteralSet();

    // One past the last byte of the occurrence that ends first among all
    // occurrences of any literal inside text[from, size), or npos.
    std::size_t find_end(std::string_view text, std::size_t from) const;

    // The matcher that serves this set (never `automatic`).
    Engine engine() const;

private:
    struct Compiled;
    struct Scratch;
    LiteralSet(std::shared_ptr<const Compiled> compiled, std::unique_ptr<Scratch> scratch);

    std::shared_ptr<const Compiled> compiled_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace kelto::regex
