// Character tables generated from the Unicode Character Database by
// generate_tables.py beside this file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::unicode {

// Code points start, start + stride, … (count of them) lower-case to
// themselves plus delta.
struct LowerRun {
    std::uint32_t start;
    std::uint16_t count;
    std::uint8_t stride;
    std::int32_t delta;
};

// A code point whose lower-case form is more than one code point (0-padded).
struct MultiLower {
    std::uint32_t code;
    std::uint32_t lower[3];
};

struct Range {
    std::uint32_t first, last;  // inclusive
};

extern const char kVersion[];
extern const LowerRun kLowerRuns[];
extern const std::size_t kLowerRunCount;
extern const MultiLower kMultiLower[];
extern const std::size_t kMultiLowerCount;
extern const Range kCased[];
extern const std::size_t kCasedCount;
extern const Range kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;
extern const Range kWhiteSpace[];
extern const std::size_t kWhiteSpaceCount;

}  // namespace kelto::unicode
