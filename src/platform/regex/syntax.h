// The pattern dialect read into a small tree: classes are sets of code
// point ranges (every shorthand, property and case fold already applied
// from one set of Unicode tables), so the engines never consult tables of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kelto::regex {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Inclusive code point ranges, sorted, disjoint and not adjacent.
class CharSet {
public:
    using Range = std::pair<char32_t, char32_t>;

    static CharSet of(char32_t lo, char32_t hi);
    void add(char32_t lo, char32_t hi);
    void add(const CharSet& other);
    void intersect(const CharSet& other);
    void subtract(const CharSet& other);
    void symmetric_difference(const CharSet& other);
    void negate();  // within the Unicode scalar values
    void case_fold();  // closes the set under simple case folding
    bool contains(char32_t cp) const;
    bool empty() const { return ranges_.empty(); }
    const std::vector<Range>& ranges() const { return ranges_; }
    bool operator==(const CharSet&) const = default;

private:
    void normalize();
    std::vector<Range> ranges_;
};

enum class Assertion : std::uint8_t {
    line_start,
    line_end,
    word_boundary,        // Unicode
    not_word_boundary,    // Unicode
    ascii_word_boundary,
    ascii_not_word_boundary,
};

struct Node {
    enum class Kind : std::uint8_t { empty, set, concat, alternate, repeat, assertion };
    Kind kind = Kind::empty;
    CharSet set;               // set
    std::vector<Node> kids;    // concat, alternate; repeat holds one
    std::uint32_t min = 0;     // repeat
    std::uint32_t max = 0;     // repeat; kUnbounded for none
    Assertion assertion{};     // assertion
    static constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
};

// The tree of `pattern`, or the text after "bad regex: ".
Result<Node> parse(std::string_view pattern, bool case_insensitive);

// The set of \w (Unicode) that word boundaries use too.
const CharSet& unicode_word();

}  // namespace kelto::regex
