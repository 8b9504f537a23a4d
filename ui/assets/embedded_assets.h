// The page files, compiled into the program Brotli-compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/result.h"

namespace bcx {

struct EmbeddedAsset {
    std::string_view path;                    // "/index.html", "/src/main.js", ...
    std::span<const unsigned char> compressed;  // Brotli stream
    std::string_view content_type;            // with charset for text
    size_t uncompressed_size = 0;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The file served under `path` (exact, case-sensitive), or nothing.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

// The file's bytes; fails when the stream does not decode to exactly `uncompressed_size` bytes.
Result<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace bcx
