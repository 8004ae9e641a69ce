// The per-launch key that every page call must carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace kelto {

// Z85: each group of four bytes, read big-endian, becomes five base-85
// digits, most significant first. The length must be a multiple of four.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes from getentropy, Z85-encoded to 20 characters. Lives only in
// memory: never logged, never written.
Result<std::string> make_bridge_key();

}  // namespace kelto
