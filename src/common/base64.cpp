#include "common/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelto {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_reverse() {
    std::array<int, 256> r{};
    for (auto& v : r) v = -1;
    for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
    return r;
}
constexpr auto kReverse = make_reverse();

#if defined(__x86_64__)
// 24 bytes to 32 characters a step, while 28 bytes can be loaded: each half
// of the register takes 12 bytes, spreads every three over four lanes, cuts
// out the four sextets with two multiplies, and maps them to the alphabet
// by range. Returns the bytes it took; `out` moves past what it wrote.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* in, std::size_t size, char*& out) {
    const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                           10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Added to a sextet by its range: A-Z, a-z, 0-9 (ten), "+", "/".
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= size; i += 24) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
        // Per 32-bit lane [b1 b0 b2 b1]: first and third sextets by a high
        // multiply, second and fourth by a low one.
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i sextets = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
        const __m256i text = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
        out += 32;
    }
    return i;
}

bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();  // may run before the library's own constructors
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif
}  // namespace

std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

char* base64_encode_into(std::string_view bytes, char* out) {
    // Two output characters per table entry: one lookup per 12 input bits.
    static const auto pairs = [] {
        std::array<char, 4096 * 2> t{};
        for (int i = 0; i < 4096; ++i) {
            t[2 * i] = kAlphabet[i >> 6];
            t[2 * i + 1] = kAlphabet[i & 63];
        }
        return t;
    }();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
#if defined(__x86_64__)
    if (has_avx2()) i = encode_avx2(in, bytes.size(), out);
#endif
    // Six bytes to eight characters at a time: one load of eight bytes
    // (the last two unused), four lookups, one store.
    for (; i + 8 <= bytes.size(); i += 6) {
        std::uint64_t v;
        std::memcpy(&v, in + i, 8);
        v = __builtin_bswap64(v);
        char quad[8];
        std::memcpy(quad, &pairs[2 * ((v >> 52) & 0xfff)], 2);
        std::memcpy(quad + 2, &pairs[2 * ((v >> 40) & 0xfff)], 2);
        std::memcpy(quad + 4, &pairs[2 * ((v >> 28) & 0xfff)], 2);
        std::memcpy(quad + 6, &pairs[2 * ((v >> 16) & 0xfff)], 2);
        std::memcpy(out, quad, 8);
        out += 8;
    }
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, &pairs[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &pairs[2 * (v & 0xfff)], 2);
        out += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_into(bytes, out.data());
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;
            v[k] = kReverse[static_cast<unsigned char>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                          std::uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace kelto
