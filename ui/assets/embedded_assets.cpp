/*
 * Finds a compiled-in page file by a binary search over the path-sorted table, and decodes its
 * Brotli stream into a string whose length must equal the recorded size.
 */
#include "ui/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace bcx {

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
    const auto all = embedded_assets();
    // lower_bound needs embedded_assets() sorted by path and returns the first entry not below
    // `path`, so equality is checked next.
    const auto it = std::lower_bound(all.begin(), all.end(), path,
                                     [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == all.end() || it->path != path) return std::nullopt;
    return *it;
}

Result<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
    // One spare byte, so a stream longer than recorded shows up as a size mismatch.
    std::string out(asset.uncompressed_size + 1, '\0');
    size_t decoded = out.size();
    const auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                                reinterpret_cast<uint8_t*>(out.data()));
    // A stream longer than recorded fills the spare byte or overruns the buffer, and either way it
    // fails here.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.uncompressed_size) {
        return err("Embedded page file " + std::string(asset.path) + " is damaged");
    }
    out.resize(decoded);
    return out;
}

}  // namespace bcx
