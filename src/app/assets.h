// The embedded pages, Brotli-compressed into the program at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.h"

namespace kelto {

struct EmbeddedAsset {
    std::string_view key;  // "/index.html", "/assets/…"
    const std::uint8_t* data;
    std::size_t size;
};

// The table written by the build.
const std::vector<EmbeddedAsset>& embedded_assets();

// A page request by path ("index.html", "settings.html?tab=x", "/assets/…"):
// the query is dropped, "/" put in front, the key looked up and decompressed.
// Unknown paths are not found.
std::optional<ServedPage> serve_asset(std::string_view request_path);

std::string mime_for(std::string_view path);

}  // namespace kelto
