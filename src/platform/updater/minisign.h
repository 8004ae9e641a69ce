// Checking minisign signatures with libsodium: Ed25519 over the file
// ("Ed", the legacy form) or over its BLAKE2b-512 hash ("ED", the prehashed
// form), made by the key of the configured id, with a trusted comment that
// is itself signed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: 16 hex digits, most significant first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// A public-key file (an untrusted comment line and a key line), or the
// Base64 encoding of one as the configuration carries it.
Result<PublicKey> parse_public_key(std::string_view file_or_base64);

// Checks `data` against a signature file (four lines), or the Base64
// encoding of one. Answers the trusted comment.
Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_or_base64);

}  // namespace kelto::minisign
