/*
 * Reads minisign public-key and signature files, given either as text or as Base64 of that text.
 * `verify` checks, in order, the layout, the algorithm tag, the key id, the Ed25519 signature over
 * the data (or over its BLAKE2b hash), and finally the global signature over the signature plus
 * the trusted comment. It then returns that comment.
 */
#include "platform/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"

namespace kelto::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strips a trailing carriage return from each line; a final newline adds no empty line, and empty
// text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file itself, or the file that the Base64 text encodes.
std::string file_text(std::string_view given) {
    // Text that does not start with the untrusted-comment prefix is treated as Base64 with line
    // breaks and spaces removed. A failed decode gives empty text, which then fails the callers'
    // line-count checks.
    if (given.substr(0, kUntrusted.size()) == kUntrusted) return std::string(given);
    std::string compact;
    for (char c : given)
        if (c != '\n' && c != '\r' && c != ' ') compact += c;
    auto decoded = base64_decode(compact);
    return decoded ? *decoded : std::string();
}

bool sodium_ready() {
    // The static local runs `sodium_init` only once; it returns 1 when already initialised and -1
    // on failure, hence the test for zero or more.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string out;
    // The id bytes are printed from the last to the first, so the bytes 01 through 08 print as
    // "0807060504030201".
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view file_or_base64) {
    const std::string file = file_text(file_or_base64);
    auto lines = lines_of(file);
    if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return fail("the updater's public key is not a minisign public key");
    auto raw = base64_decode(lines[1]);
    // 42 bytes are made up of a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return fail("the updater's public key is not a minisign Ed25519 public key");
    PublicKey k;
    std::memcpy(k.id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_or_base64) {
    if (!sodium_ready()) return fail("the signature cannot be checked: libsodium did not start");
    const std::string file = file_text(signature_or_base64);
    auto lines = lines_of(file);
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return fail("the update's signature is not a minisign signature");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes are made up of a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return fail("the update's signature is not a minisign signature");
    const std::string algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return fail("the update's signature uses an unknown algorithm");
    std::array<std::uint8_t, 8> id;
    std::memcpy(id.data(), sig->data() + 2, 8);
    // The id is compared before any cryptographic check, so a file signed by another key gets a
    // message naming both ids.
    if (id != key.id)
        return fail("the update is signed by the key " + key_id_text(id) + ", not by the updater's key " +
                    key_id_text(key.id));
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int verified;
    if (algorithm == "ED") {
        // Generic hashing with `crypto_generichash_BYTES_MAX` (64 bytes) and no key is
        // BLAKE2b-512, the hash that the prehashed form signs.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), key.key.data());
    }
    if (verified != 0) return fail("the update's signature does not match its content");

    const std::string_view comment = lines[2].substr(kTrusted.size());
    // The global signature covers the 64-byte content signature followed by the comment text
    // without its prefix, which binds the comment to this signature.
    std::string signed_part(sig->data() + 10, crypto_sign_BYTES);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("the trusted comment of the update's signature has been altered");
    return std::string(comment);
}

}  // namespace kelto::minisign
