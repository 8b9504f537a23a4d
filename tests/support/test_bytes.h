// Tests only: little-endian writers into byte buffers built in code, UTF-16LE text and FILETIME
// values, shared by the format tests of every library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bcx::test_bytes {

// `width` bytes of `v`, least significant first.
inline void put_le(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// `width` bytes of `v`, most significant first.
inline void put_be(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { put_le(b, off, v, 2); }
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { put_le(b, off, v, 4); }
inline void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) { put_le(b, off, v, 8); }

inline std::vector<uint8_t> utf16le(std::u16string_view s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// FILETIME of a Unix millisecond time.
inline uint64_t filetime_of_ms(int64_t ms) { return 116444736000000000ULL + static_cast<uint64_t>(ms) * 10000; }

}  // namespace bcx::test_bytes
