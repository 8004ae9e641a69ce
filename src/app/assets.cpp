/*
 * Serves embedded, Brotli-compressed assets by request path. The query and fragment are cut off, a
 * leading slash is added, and the first asset with that exact key is decompressed whole and paired
 * with a MIME type chosen by its extension. A missing asset and a failed decompression both give
 * no page.
 */
#include "app/assets.h"

#include <brotli/decode.h>

namespace kelto {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::size_t available_in = asset.size;
    const std::uint8_t* next_in = asset.data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buf[65536];
    // Each pass refills the 64 KiB buffer; the loop runs while the decoder asks for more output
    // and ends on success, on an error, or on truncated input, and only success returns the text.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buf;
        std::uint8_t* next_out = buf;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // sizeof buf - available_out is the number of bytes produced in this pass.
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

}  // namespace

// Suffixes are compared case-sensitively, so "app.JS" falls through to application/octet-stream.
std::string mime_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".ico")) return "image/x-icon";
    if (ends_with(path, ".woff2")) return "font/woff2";
    if (ends_with(path, ".wasm")) return "application/wasm";
    return "application/octet-stream";
}

std::optional<ServedPage> serve_asset(std::string_view request_path) {
    // "index.html?v=2#top" becomes "index.html", then the key "/index.html"; with no ? or #, npos
    // keeps the whole path.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string key;
    key.reserve(path.size() + 1);
    if (path.substr(0, 1) != "/") key += '/';
    key += path;
    for (const auto& asset : embedded_assets()) {
        if (asset.key != key) continue;
        auto body = decompress(asset);
        if (!body) return std::nullopt;
        return ServedPage{std::move(*body), mime_for(key)};
    }
    return std::nullopt;
}

}  // namespace kelto
