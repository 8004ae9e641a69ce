#include "platform/regex/literal_set.h"

#include <hs.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelto::regex {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Vectorscan scans three times as fast as the table below, but compiles
// 100 literals in 15 ms, 1,000 in 100 ms and 10,000 in a second.
constexpr std::size_t kSimdMaxLiterals = 100;
// The table steps twice as fast as the sparse automaton while it stays in
// the processor's cache (4 MiB); past that it fills slowly and scans no faster.
constexpr std::size_t kDfaMaxEntries = std::size_t{1} << 20;

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool simd_platform() {
    static const bool valid = hs_valid_platform() == HS_SUCCESS;
    return valid;
}

// Aho-Corasick over the literals' trie, built with sparse edges and
// failure links; where the full table fits its budget it becomes a
// deterministic automaton over byte classes, one table step per byte.
class Automaton {
public:
    // The literals sorted, distinct and (when folding) folded. In that
    // order a literal shares with the trie exactly its common prefix with
    // the one before, and every node's edges come in byte order.
    Automaton(const std::vector<std::string>& literals, bool fold_case, std::size_t max_entries) : fold_case_(fold_case) {
        struct Edge {
            std::uint32_t from, to;
            unsigned char byte;
        };
        std::vector<Edge> edges;
        std::vector<std::uint32_t> path = {0};  // the previous literal's nodes
        std::vector<unsigned char> terminal = {0};
        std::string_view previous;
        for (const std::string& lit : literals) {
            std::size_t common = 0;
            while (common < previous.size() && common < lit.size() && previous[common] == lit[common]) ++common;
            path.resize(common + 1);
            for (std::size_t k = common; k < lit.size(); ++k) {
                const auto node = static_cast<std::uint32_t>(edges.size() + 1);
                edges.push_back({path.back(), node, static_cast<unsigned char>(lit[k])});
                path.push_back(node);
                terminal.push_back(0);
            }
            terminal[path.back()] = 1;
            previous = lit;
        }
        const std::size_t n = edges.size() + 1;
        begin_.assign(n + 1, 0);
        for (const Edge& e : edges) ++begin_[e.from + 1];
        for (std::size_t s = 0; s < n; ++s) begin_[s + 1] += begin_[s];
        label_.resize(edges.size());
        target_.resize(edges.size());
        std::vector<std::uint32_t> filled(begin_.begin(), begin_.end() - 1);
        for (const Edge& e : edges) {
            const std::uint32_t at = filled[e.from]++;
            label_[at] = e.byte;
            target_[at] = e.to;
        }
        edges = {};
        root_.fill(0);
        for (std::uint32_t e = begin_[0]; e < begin_[1]; ++e) root_[label_[e]] = target_[e];

        // Failure links in breadth-first order; a state reports a match when
        // it or a state on its failure chain ends a literal.
        fail_.assign(n, 0);
        out_.assign(n, 0);
        std::vector<std::uint32_t> order;
        order.reserve(n);
        for (std::uint32_t e = begin_[0]; e < begin_[1]; ++e) order.push_back(target_[e]);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::uint32_t u = order[i];
            out_[u] = terminal[u] || out_[fail_[u]];
            for (std::uint32_t e = begin_[u]; e < begin_[u + 1]; ++e) {
                fail_[target_[e]] = step(fail_[u], label_[e]);
                order.push_back(target_[e]);
            }
        }
        densify(order, max_entries);
    }

    bool dense() const { return !table_.empty(); }

    std::size_t find_end(std::string_view text, std::size_t from) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        if (dense()) {
            const std::uint32_t* table = table_.data();
            const unsigned char* cls = class_.data();
            std::uint32_t row = 0;
            for (std::size_t i = from; i < text.size(); ++i) {
                row = table[row + cls[p[i]]];
                if (row & kMatch) return i + 1;
            }
            return npos;
        }
        std::uint32_t s = 0;
        for (std::size_t i = from; i < text.size(); ++i) {
            const unsigned char b = fold_case_ ? fold(p[i]) : p[i];
            s = step(s, b);
            if (out_[s]) return i + 1;
        }
        return npos;
    }

private:
    static constexpr std::uint32_t kMatch = 0x80000000u;

    std::uint32_t child(std::uint32_t s, unsigned char b) const {
        const auto first = label_.begin() + begin_[s], last = label_.begin() + begin_[s + 1];
        const auto it = std::lower_bound(first, last, b);
        return it != last && *it == b ? target_[static_cast<std::size_t>(it - label_.begin())] : 0;
    }

    std::uint32_t step(std::uint32_t s, unsigned char b) const {
        while (s != 0) {
            if (const std::uint32_t t = child(s, b)) return t;
            s = fail_[s];
        }
        return root_[b];
    }

    // The table holds, per state and byte class, the next state's row (its
    // number times the class count) with kMatch set when it ends a literal.
    // Class 0 is every byte no literal holds (a line feed at least, so the
    // classes fit a byte); folded letters share a class.
    void densify(const std::vector<std::uint32_t>& order, std::size_t max_entries) {
        std::array<bool, 256> used{};
        for (unsigned char b : label_) used[b] = true;
        std::size_t classes = 1;
        class_.fill(0);
        for (int b = 0; b < 256; ++b) {
            if (!used[b]) continue;
            class_[b] = static_cast<unsigned char>(classes++);
        }
        if (fold_case_) {
            for (int b = 'A'; b <= 'Z'; ++b) class_[b] = class_[b + 32];
        }
        const std::size_t states = fail_.size();
        if (states * classes > max_entries) return;
        auto entry = [&](std::uint32_t t) {
            return static_cast<std::uint32_t>(t * classes) | (out_[t] ? kMatch : 0);
        };
        table_.assign(states * classes, 0);
        for (std::uint32_t e = begin_[0]; e < begin_[1]; ++e) table_[class_[label_[e]]] = entry(target_[e]);
        // A state's row is its failure target's (shallower, so complete)
        // with its own edges written over it.
        for (std::uint32_t s : order) {
            const std::size_t row = s * classes;
            std::copy_n(table_.data() + fail_[s] * classes, classes, table_.data() + row);
            for (std::uint32_t e = begin_[s]; e < begin_[s + 1]; ++e) table_[row + class_[label_[e]]] = entry(target_[e]);
        }
        begin_ = {};
        label_ = {};
        target_ = {};
        fail_ = {};
        out_ = {};
    }

    bool fold_case_;
    std::array<std::uint32_t, 256> root_{};
    std::vector<std::uint32_t> begin_;  // state s's edges: [begin_[s], begin_[s + 1])
    std::vector<unsigned char> label_;
    std::vector<std::uint32_t> target_;
    std::vector<std::uint32_t> fail_;
    std::vector<unsigned char> out_;
    std::array<unsigned char, 256> class_{};
    std::vector<std::uint32_t> table_;
};

int stop_at_first(unsigned, unsigned long long, unsigned long long to, unsigned, void* context) {
    *static_cast<unsigned long long*>(context) = to;
    return 1;
}

}  // namespace

struct LiteralSet::Compiled {
    Engine engine = Engine::automatic;
    hs_database_t* db = nullptr;
    std::size_t longest = 0;
    std::string single;
    std::unique_ptr<Automaton> automaton;

    ~Compiled() {
        if (db) hs_free_database(db);
    }
};

struct LiteralSet::Scratch {
    hs_scratch_t* space = nullptr;
    ~Scratch() {
        if (space) hs_free_scratch(space);
    }
};

LiteralSet::LiteralSet(std::shared_ptr<const Compiled> compiled, std::unique_ptr<Scratch> scratch)
    : compiled_(std::move(compiled)), scratch_(std::move(scratch)) {}

LiteralSet::LiteralSet(const LiteralSet& other) : compiled_(other.compiled_) {
    if (other.scratch_) {
        scratch_ = std::make_unique<Scratch>();
        // Cloning fails only for want of memory.
        if (hs_clone_scratch(other.scratch_->space, &scratch_->space) != HS_SUCCESS) throw std::bad_alloc();
    }
}

LiteralSet& LiteralSet::operator=(const LiteralSet& other) {
    if (this != &other) *this = LiteralSet(other);
    return *this;
}

LiteralSet::LiteralSet(LiteralSet&&) noexcept = default;
LiteralSet& LiteralSet::operator=(LiteralSet&&) noexcept = default;
LiteralSet::~LiteralSet() = default;

LiteralSet::Engine LiteralSet::engine() const { return compiled_->engine; }

Result<LiteralSet> LiteralSet::build(const std::vector<std::string>& literals, bool ascii_case_insensitive,
                                     Engine engine) {
    if (literals.empty()) return fail("empty literal set");
    std::vector<std::string> unique;
    unique.reserve(literals.size());
    for (const std::string& lit : literals) {
        if (lit.empty()) return fail("empty literal in a literal set");
        if (lit.find('\n') != std::string::npos) return fail("literal holds a line feed: " + lit);
        std::string key = lit;
        if (ascii_case_insensitive) {
            for (char& ch : key) ch = static_cast<char>(fold(static_cast<unsigned char>(ch)));
        }
        unique.push_back(std::move(key));
    }
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());

    const bool one_exact = unique.size() == 1 && !ascii_case_insensitive;
    if (engine == Engine::automatic) {
        engine = one_exact                                             ? Engine::memmem
                 : unique.size() <= kSimdMaxLiterals && simd_platform() ? Engine::simd
                                                                         : Engine::dfa;
    }
    auto compiled = std::make_shared<Compiled>();
    compiled->engine = engine;
    for (const std::string& lit : unique) compiled->longest = std::max(compiled->longest, lit.size());
    switch (engine) {
        case Engine::memmem:
            if (!one_exact) return fail("memmem serves one case-sensitive literal only");
            compiled->single = unique.front();
            return LiteralSet(std::move(compiled), nullptr);
        case Engine::simd: {
            if (!simd_platform()) return fail("this processor does not run the SIMD literal matcher");
            std::vector<const char*> data;
            std::vector<std::size_t> lens;
            std::vector<unsigned> flags(unique.size(), ascii_case_insensitive ? HS_FLAG_CASELESS : 0u);
            // Distinct ids: with one id for all, compiling takes ten times as long.
            std::vector<unsigned> ids(unique.size());
            for (const std::string& lit : unique) {
                ids[data.size()] = static_cast<unsigned>(data.size());
                data.push_back(lit.data());
                lens.push_back(lit.size());
            }
            hs_compile_error_t* error = nullptr;
            if (hs_compile_lit_multi(data.data(), flags.data(), ids.data(), lens.data(),
                                     static_cast<unsigned>(unique.size()), HS_MODE_BLOCK, nullptr, &compiled->db,
                                     &error) != HS_SUCCESS) {
                std::string message = error && error->message ? error->message : "unknown error";
                hs_free_compile_error(error);
                return fail("literal set: " + message);
            }
            auto scratch = std::make_unique<Scratch>();
            if (hs_alloc_scratch(compiled->db, &scratch->space) != HS_SUCCESS) {
                return fail("literal set: out of memory");
            }
            return LiteralSet(std::move(compiled), std::move(scratch));
        }
        case Engine::dfa:
        case Engine::nfa:
        case Engine::automatic:
            break;
    }
    compiled->automaton =
        std::make_unique<Automaton>(unique, ascii_case_insensitive, engine == Engine::dfa ? kDfaMaxEntries : 0);
    // Past the table's budget the sparse automaton serves.
    if (!compiled->automaton->dense()) compiled->engine = Engine::nfa;
    return LiteralSet(std::move(compiled), nullptr);
}

std::size_t LiteralSet::find_end(std::string_view text, std::size_t from) const {
    if (from >= text.size()) return npos;
    const Compiled& c = *compiled_;
    if (!c.single.empty()) {
        const void* hit = ::memmem(text.data() + from, text.size() - from, c.single.data(), c.single.size());
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + c.single.size() : npos;
    }
    if (c.automaton) return c.automaton->find_end(text, from);

    // hs_scan takes an unsigned length: longer texts go in windows that
    // overlap by a literal's length less one, so no occurrence is split.
    constexpr std::size_t kWindow = std::size_t{1} << 30;
    for (std::size_t at = from;;) {
        const std::size_t length = std::min(text.size() - at, kWindow);
        unsigned long long end = 0;
        const hs_error_t rc = hs_scan(c.db, text.data() + at, static_cast<unsigned>(length), 0, scratch_->space,
                                      stop_at_first, &end);
        if (rc == HS_SCAN_TERMINATED) return at + static_cast<std::size_t>(end);
        if (rc != HS_SUCCESS) {
            // Only a misuse gets here (one object scanning on two threads at
            // once); answering "no match" would drop lines.
            std::fprintf(stderr, "literal set: scan failed (%d)\n", rc);
            std::abort();
        }
        if (at + length == text.size()) return npos;
        at += length - (c.longest - 1);
    }
}

}  // namespace kelto::regex
