/*
 * Checks, repairs, decodes and encodes UTF-8, lower-cases text by the full Unicode rules and trims
 * Unicode white space. valid_sequence is the single judge of one sequence, and every other routine
 * builds on it, so validation, lossy repair, decoding and skipping all agree on where an invalid
 * run ends. ascii_prefix lets each public routine copy or skip a leading ASCII run cheaply before
 * going byte by byte. Case and white-space questions are binary searches over the sorted tables of
 * unicode_tables.h, and nothing keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/unicode/unicode_tables.h"

namespace kelto {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one; `consumed` gets the maximal invalid prefix length.
size_t valid_sequence(std::string_view s, size_t i, size_t& consumed) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Each lead byte sets the allowed range of the first continuation byte: E0 needs A0..BF and F0
    // needs 90..BF to refuse overlong forms, ED stops at 9F to refuse surrogates, and F4 stops at
    // 8F to stay within U+10FFFF; C0, C1 and F5..FF never start a sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else { consumed = 1; return 0; }
    size_t k = 1;
    for (; k <= need; ++k) {
        // consumed is k here, the lead byte plus the continuation bytes that were still
        // acceptable; for example, "E2 82" at the end of the text gives 2, so both bytes become
        // one replacement character.
        if (i + k >= s.size()) { consumed = k; return 0; }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) { consumed = k; return 0; }
        // Only the first continuation byte has the narrowed range; the bytes after it take any
        // value from 80 to BF.
        lo = 0x80; hi = 0xBF;
    }
    return need + 1;
}

// Length of the leading run of ASCII bytes, eight at a time.
size_t ascii_prefix(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // memcpy reads the eight bytes without alignment or aliasing trouble, and the mask tests
        // the high bit of every byte at once; a word holding a non-ASCII byte is left to the byte
        // loop below, which finds the exact position.
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

// The output grows past the reserved size only when replacements are made, because each one turns
// as little as one byte into three. The loop always advances, since either n or bad is at least 1;
// for example, "a F0 9F" gives "a" followed by a single U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = ascii_prefix(bytes);
    out.append(bytes.substr(0, i));
    while (i < bytes.size()) {
        size_t bad = 0;
        size_t n = valid_sequence(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

// The view points into the input or into scratch, so it stays valid only as long as whichever of
// the two backs it, and only until scratch is reassigned.
std::string_view utf8_lossy_view(std::string_view bytes, std::string& scratch) {
    if (is_valid_utf8(bytes)) return bytes;
    scratch = utf8_lossy(bytes);
    return scratch;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = ascii_prefix(bytes);
    while (i < bytes.size()) {
        size_t bad = 0;
        size_t n = valid_sequence(bytes, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

}  // namespace kelto

namespace kelto {
namespace {

// Decodes the code point at s[i] when a valid sequence starts there.
bool decode_at(std::string_view s, size_t i, char32_t& cp, size_t& len) {
    // On failure len gets the invalid prefix length, so callers skip exactly what utf8_lossy would
    // replace.
    size_t bad = 0;
    len = valid_sequence(s, i, bad);
    if (!len) {
        len = bad;
        return false;
    }
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1: cp = b(0); break;
        // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        case 2: cp = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        case 3: cp = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        default:
            cp = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
    }
    return true;
}

// Start of the valid code point that ends just before s[end], if any.
bool decode_before(std::string_view s, size_t end, char32_t& cp, size_t& start) {
    // A sequence found ending exactly at end is the only one that can: continuation bytes never
    // start a sequence, so the first length that fits is the right one. The check back <= end
    // keeps the index inside the text.
    for (size_t back = 1; back <= 4 && back <= end; ++back) {
        size_t len = 0;
        if (decode_at(s, end - back, cp, len) && len == back) {
            start = end - back;
            return true;
        }
    }
    return false;
}

bool in_ranges(const unicode::Range* ranges, std::size_t count, char32_t cp) {
    const auto* end = ranges + count;
    // The ranges must be sorted by first and must not overlap. upper_bound finds the first range
    // that starts after cp, so only the range before it can hold cp; a cp below every range gives
    // it == ranges, which means false.
    const auto* it = std::upper_bound(ranges, end, cp, [](char32_t c, const unicode::Range& r) { return c < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) { return in_ranges(unicode::kCased, unicode::kCasedCount, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(unicode::kCaseIgnorable, unicode::kCaseIgnorableCount, cp); }

char32_t simple_lower(char32_t cp) {
    const auto* runs = unicode::kLowerRuns;
    const auto* end = runs + unicode::kLowerRunCount;
    const auto* it =
        std::upper_bound(runs, end, cp, [](char32_t c, const unicode::LowerRun& r) { return c < r.start; });
    if (it == runs) return cp;
    const auto& r = *(it - 1);
    const char32_t offset = cp - r.start;
    // For a run with start 0x100, stride 2, count 3 and delta 1, cp 0x102 has offset 2, which is
    // step 1 of 3, and maps to 0x103; 0x101 falls between steps and is kept. The delta can be
    // negative, hence the 64-bit sum.
    if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
    char32_t cp = 0;
    size_t pos = at;
    bool cased_before = false;
    size_t start = 0;
    // The backward scan stops without a cased letter at the start of the text or at invalid bytes.
    // Going forward, the first character that is not case-ignorable decides, and reaching the end
    // or an invalid sequence counts as nothing cased after; so "ΟΔΟΣ" ends in ς, while a sigma
    // with no cased letter before it stays σ.
    while (decode_before(s, pos, cp, start)) {
        if (!is_case_ignorable(cp)) {
            cased_before = is_cased(cp);
            break;
        }
        pos = start;
    }
    if (!cased_before) return false;
    pos = at + len;
    size_t n = 0;
    while (pos < s.size() && decode_at(s, pos, cp, n)) {
        if (!is_case_ignorable(cp)) return !is_cased(cp);
        pos += n;
    }
    return true;
}

}  // namespace

// The thresholds pick 1 to 4 bytes; for example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_lower(std::string_view s) {
    std::string out;
    to_lower_into(s, out);
    return out;
}

void to_lower_into(std::string_view s, std::string& out) {
    size_t i = ascii_prefix(s);
    // The resize makes out exactly the prefix length, which drops any earlier contents while
    // keeping its storage; each prefix byte is then lowered in place.
    out.resize(i);
    for (size_t k = 0; k < i; ++k) {
        const char c = s[k];
        out[k] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = 0;
        // Invalid bytes are copied unchanged, skipping the same maximal prefix that utf8_lossy
        // replaces.
        if (!decode_at(s, i, cp, len)) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        if (cp == 0x3A3) {
            append_utf8(out, is_final_sigma(s, i, len) ? 0x3C2 : 0x3C3);
        } else {
            // Multi-code-point mappings are searched before simple_lower, so they take precedence;
            // the zero padding in lower is skipped.
            const auto* multi = unicode::kMultiLower;
            const auto* mend = multi + unicode::kMultiLowerCount;
            const auto* m = std::find_if(multi, mend, [&](const unicode::MultiLower& e) { return e.code == cp; });
            if (m != mend) {
                for (char32_t x : m->lower)
                    if (x) append_utf8(out, x);
            } else {
                append_utf8(out, simple_lower(cp));
            }
        }
        i += len;
    }
}

std::string_view trim_white_space(std::string_view s) {
    const auto white = [](char32_t cp) { return in_ranges(unicode::kWhiteSpace, unicode::kWhiteSpaceCount, cp); };
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        size_t len = 0;
        if (!decode_at(s, begin, cp, len) || !white(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        char32_t cp = 0;
        size_t start = 0;
        // The check start < begin keeps the backward scan from reaching into the part the front
        // scan already trimmed, and an all-white text leaves begin == end and gives an empty view.
        if (!decode_before(s, end, cp, start) || start < begin || !white(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// This requires i < s.size(). The index advances even past invalid bytes, so a loop over the text
// always ends.
char32_t utf8_next(std::string_view s, std::size_t& i) {
    char32_t cp = 0;
    std::size_t len = 0;
    const bool ok = decode_at(s, i, cp, len);
    i += len;
    return ok ? cp : U'\uFFFD';
}


}  // namespace kelto
