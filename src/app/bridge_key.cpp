/*
 * Produces the per-launch bridge key: sixteen random bytes from getentropy are turned into text
 * with a Z85 encoder, and the raw bytes are wiped once the text exists.
 */
#include "app/bridge_key.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <sodium/utils.h>

namespace kelto {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    // Five output characters for every four input bytes, so 16 bytes reserve and yield exactly 20
    // characters.
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // Packs the group big-endian, so bytes 00 00 00 01 give value 1.
        std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                              (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
        char digits[5];
        // Fills from the last digit backwards, taking value mod 85 each time; value 1 becomes
        // "00001", the leading digits taking the alphabet's first character.
        for (int d = 4; d >= 0; --d) {
            digits[d] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(digits, 5);
    }
    return out;
}

Result<std::string> make_bridge_key() {
    std::array<std::uint8_t, 16> raw{};
    if (::getentropy(raw.data(), raw.size()) != 0)
        return fail(std::string("getentropy failed: ") + std::strerror(errno));
    std::string key = z85_encode(raw);
    // Clears the raw bytes after encoding, so only the encoded string remains in memory.
    sodium_memzero(raw.data(), raw.size());
    return key;
}

}  // namespace kelto
