// 64-bit FNV-1a, the published algorithm (offset basis 14695981039346656037, prime 1099511628211).
// Names results and cache files: the same text always gives the same id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "records/ascii_text.h"

namespace bcx {

inline uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Sixteen lower-case hexadecimal digits, zero-padded.
inline std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

// The hash of the text after ASCII lower-casing: one path in any letter case, one id.
inline uint64_t fnv1a_path_hash(std::string_view text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(ascii_lower(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace bcx
