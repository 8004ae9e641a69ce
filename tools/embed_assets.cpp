// Build tool: compresses every file under the page folder with Brotli and
// writes the asset table as C++ source.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets DIST_DIR OUTPUT.cpp\n";
        return 2;
    }
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec || files.empty()) {
        std::cerr << "embed_assets: no pages under " << dist << " (run the page build first)\n";
        return 1;
    }
    std::sort(files.begin(), files.end());
    std::ostringstream out;
    out << "// Written by the build from the page folder; do not edit.\n"
        << "#include \"app/assets.h\"\n\nnamespace kelto {\nnamespace {\n";
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                   reinterpret_cast<const std::uint8_t*>(raw.data()), &packed_size, packed.data())) {
            std::cerr << "embed_assets: cannot compress " << files[i] << "\n";
            return 1;
        }
        out << "const std::uint8_t kAsset" << i << "[] = {";
        for (std::size_t b = 0; b < packed_size; ++b) {
            if (b % 24 == 0) out << "\n";
            out << static_cast<unsigned>(packed[b]) << ",";
        }
        out << "\n};\n";
        keys.push_back("/" + fs::relative(files[i], dist).generic_string());
    }
    out << "}  // namespace\n\nconst std::vector<EmbeddedAsset>& embedded_assets() {\n"
        << "    static const std::vector<EmbeddedAsset> table = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        out << "        {\"" << keys[i] << "\", kAsset" << i << ", sizeof kAsset" << i << "},\n";
    out << "    };\n    return table;\n}\n\n}  // namespace kelto\n";

    // Rewrite only on change so dependants are not rebuilt for nothing.
    const std::string text = out.str();
    std::ifstream old(argv[2], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous != text) {
        std::ofstream dst(argv[2], std::ios::binary | std::ios::trunc);
        dst << text;
    }
    return 0;
}
