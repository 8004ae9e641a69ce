#include "common/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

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
