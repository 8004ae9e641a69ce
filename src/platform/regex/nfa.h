// A Thompson automaton over code points, simulated breadth-first (time
// linear in the line, whatever the pattern), with Unicode word boundaries
// from the same tables as \w. Bytes that are not UTF-8 match no class and
// are not word characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "platform/regex/syntax.h"

namespace kelto::regex {

// What a compiled program may take, in bytes.
constexpr std::uint64_t kProgramLimit = 104857600;

// The program size `root` compiles to, saturating above the limit.
std::uint64_t program_bytes(const Node& root);

class Nfa {
public:
    // Fails when the program would exceed kProgramLimit.
    static Result<Nfa> compile(const Node& root);

    // Whether some match lies in the line text[begin, end) (no line feed
    // inside; the text around it is a line feed or nothing).
    bool matches(std::string_view text, std::size_t begin, std::size_t end) const;

private:
    enum class Op : std::uint8_t { set, split, jump, assertion, match };
    struct Inst {
        Op op;
        Assertion assertion;
        std::uint32_t x, y;  // set: class, next; split: both; jump, assertion: x
    };
    struct Class {
        std::uint64_t ascii[2] = {0, 0};
        std::vector<CharSet::Range> ranges;
        bool contains(char32_t cp) const;
    };

    std::uint32_t emit(const Node& n, std::uint32_t next);
    std::uint32_t add(Inst i);

    std::vector<Inst> insts_;
    std::unordered_map<char32_t, std::uint32_t> single_;  // classes of one character, while compiling
    std::vector<Class> classes_;
    std::uint32_t start_ = 0;

    // Scratch of the simulation (a copy per thread).
    struct Threads {
        std::vector<std::uint32_t> dense, sparse;
        std::size_t size = 0;
        bool has(std::uint32_t pc) const { return sparse[pc] < size && dense[sparse[pc]] == pc; }
        void insert(std::uint32_t pc) {
            sparse[pc] = static_cast<std::uint32_t>(size);
            dense[size++] = pc;
        }
    };
    mutable Threads now_, next_;
    mutable std::vector<std::uint32_t> stack_;
    bool closure(Threads& list, std::uint32_t pc, char32_t prev, char32_t cur, bool at_begin, bool at_end) const;
};

}  // namespace kelto::regex
