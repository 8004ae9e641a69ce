/*
 * Sets of code points kept as sorted, non-overlapping, non-adjacent inclusive ranges, the form
 * normalize produces and that intersect, subtract and contains rely on. add and case_fold append
 * ranges and normalize again. negate complements over 0 to kMaxCodePoint and removes the
 * surrogates. symmetric_difference is built from intersect, add and subtract.
 */
#include <algorithm>

#include "common/unicode/unicode_tables.h"
#include "platform/regex/syntax.h"

namespace kelto::regex {

CharSet CharSet::of(char32_t lo, char32_t hi) {
    CharSet s;
    s.ranges_.emplace_back(lo, hi);
    return s;
}

void CharSet::normalize() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<Range> out;
    for (const auto& r : ranges_) {
        // Touching ranges merge as well as overlapping ones: (0x61, 0x63) then (0x64, 0x66)
        // becomes (0x61, 0x66).
        if (!out.empty() && r.first <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
    ranges_ = std::move(out);
}

void CharSet::add(char32_t lo, char32_t hi) {
    ranges_.emplace_back(lo, hi);
    normalize();
}

void CharSet::add(const CharSet& other) {
    ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
    normalize();
}

void CharSet::negate() {
    std::vector<Range> out;
    char32_t next = 0;
    for (const auto& [lo, hi] : ranges_) {
        // Example: {[10, 20]} yields [0, 9], then next = 21 and [21, kMaxCodePoint]; the
        // surrogates are then cut out.
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
    ranges_ = std::move(out);
    // The complement never holds the surrogates D800 to DFFF.
    subtract(of(0xD800, 0xDFFF));
}

void CharSet::intersect(const CharSet& other) {
    std::vector<Range> out;
    std::size_t i = 0, j = 0;
    // The range that ends first cannot overlap anything later in the other list, so only its index
    // advances.
    while (i < ranges_.size() && j < other.ranges_.size()) {
        const auto& a = ranges_[i];
        const auto& b = other.ranges_[j];
        const char32_t lo = std::max(a.first, b.first), hi = std::min(a.second, b.second);
        if (lo <= hi) out.emplace_back(lo, hi);
        (a.second < b.second ? i : j)++;
    }
    ranges_ = std::move(out);
}

void CharSet::subtract(const CharSet& other) {
    std::vector<Range> out;
    std::size_t j = 0;
    for (auto [lo, hi] : ranges_) {
        while (j < other.ranges_.size() && other.ranges_[j].second < lo) ++j;
        std::size_t k = j;
        bool gone = false;
        while (k < other.ranges_.size() && other.ranges_[k].first <= hi) {
            const auto& h = other.ranges_[k];
            // Example: [10, 50] minus [20, 25] and [40, 60] emits [10, 19], moves lo to 26, emits
            // [26, 39], then [40, 60] covers the rest.
            if (h.first > lo) out.emplace_back(lo, h.first - 1);
            if (h.second >= hi) {
                gone = true;
                break;
            }
            lo = h.second + 1;
            ++k;
        }
        if (!gone) out.emplace_back(lo, hi);
    }
    ranges_ = std::move(out);
}

// Computed as (A ∪ B) minus (A ∩ B).
void CharSet::symmetric_difference(const CharSet& other) {
    CharSet both = *this;
    both.intersect(other);
    add(other);
    subtract(both);
}

bool CharSet::contains(char32_t cp) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), cp,
                               [](char32_t c, const Range& r) { return c < r.first; });
    // upper_bound finds the first range starting after cp; only the one before it can hold cp.
    return it != ranges_.begin() && cp <= std::prev(it)->second;
}

void CharSet::case_fold() {
    const auto* begin = unicode::kFoldOrbits;
    const auto* end = begin + unicode::kFoldOrbitCount;
    std::vector<Range> extra;
    for (const auto& [lo, hi] : ranges_) {
        // The table is sorted by code, and each entry's next is the following member of its fold
        // cycle. For a cycle a→b→c→a, a range holding a gains b and c.
        auto it = std::lower_bound(begin, end, lo, [](const unicode::FoldNext& f, char32_t c) { return f.code < c; });
        for (; it != end && it->code <= hi; ++it) {
            // Every member of the cycle; the walk ends back at the start.
            for (std::uint32_t c = it->next; c != it->code;) {
                extra.emplace_back(c, c);
                const auto* n = std::lower_bound(begin, end, c,
                                                 [](const unicode::FoldNext& f, char32_t x) { return f.code < x; });
                c = n->next;
            }
        }
    }
    // The extras may repeat or touch existing ranges; normalize merges them.
    ranges_.insert(ranges_.end(), extra.begin(), extra.end());
    normalize();
}

}  // namespace kelto::regex
