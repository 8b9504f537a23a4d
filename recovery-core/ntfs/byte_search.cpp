/*
 * Finds the first occurrence of a byte pattern: memchr jumps to each next match of the needle's
 * first byte, and memcmp confirms the whole needle there.
 */
#include "ntfs/byte_search.h"

#include <cstring>

namespace bcx {

std::optional<size_t> find_subslice(std::span<const uint8_t> haystack, std::span<const uint8_t> needle) {
    if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
    // last is the highest start at which the needle still fits. Limiting memchr to last - i + 1
    // bytes keeps every memcmp in bounds: with a 10-byte haystack and a 4-byte needle, starts 0 to
    // 6 are tried.
    const size_t last = haystack.size() - needle.size();
    const uint8_t first = needle[0];
    for (size_t i = 0; i <= last;) {
        // memchr finds the next candidate quickly; the full compare confirms it.
        const void* hit = std::memchr(haystack.data() + i, first, last - i + 1);
        if (!hit) return std::nullopt;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - haystack.data());
        if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0) return i;
        // Stepping past a rejected hit stops memchr from returning the same byte forever.
        ++i;
    }
    return std::nullopt;
}

}  // namespace bcx
