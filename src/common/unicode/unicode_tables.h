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

// Code points that case-fold together form a cycle: each names the next.
struct FoldNext {
    std::uint32_t code, next;
};

enum class PropertyKind : std::uint8_t { binary, category, script, script_extensions };

// A named class: kPropertyRanges[first, first + count).
struct PropertySet {
    PropertyKind kind;
    const char* name;  // canonical
    std::uint32_t first, count;
};

// A loosely written name (lower case, without " ", "_", "-" or a leading
// "is") of a binary property, category or script, with its set's index.
struct PropertyName {
    PropertyKind kind;
    const char* key;
    std::uint16_t set;
};

struct PropertyAlias {
    const char* key;  // loose, as above
    const char* name;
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
extern const Range kWord[];
extern const std::size_t kWordCount;
extern const FoldNext kFoldOrbits[];  // by code
extern const std::size_t kFoldOrbitCount;
extern const Range kPropertyRanges[];
extern const PropertySet kPropertySets[];
extern const std::size_t kPropertySetCount;
extern const PropertyName kPropertyNames[];  // by key, then kind
extern const std::size_t kPropertyNameCount;
extern const PropertyAlias kPropertyAliases[];  // by key; every property
extern const std::size_t kPropertyAliasCount;

}  // namespace kelto::unicode
