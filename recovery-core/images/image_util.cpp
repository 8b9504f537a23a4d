/*
 * Implements the checksum, UTF-16 and GUID helpers that the image readers and test builders share.
 * CRC-32C uses a table built at compile time. A checksum can be continued across pieces by passing
 * the previous result back in, and the zero-field variant relies on that. GUIDs keep their stored
 * byte order, and only the text conversions reorder the first three groups.
 */
#include "images/image_util.h"

#include <cassert>

namespace bcx {

namespace {

// Byte-at-a-time lookup table for the reflected CRC-32C polynomial. The constexpr constructor
// fills it, so kCrc32c needs no setup at run time.
struct Crc32cTable {
    std::array<uint32_t, 256> entries{};
    constexpr Crc32cTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};

constexpr Crc32cTable kCrc32c;

constexpr uint32_t kReplacement = 0xFFFD;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t crc) {
    // Inverting on entry and on exit lets a caller continue a checksum: crc32c(b, crc32c(a))
    // equals the CRC of a followed by b, and the default 0 starts a fresh one.
    crc = ~crc;
    for (uint8_t b : bytes) crc = kCrc32c.entries[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t crc32c_with_zero_field(std::span<const uint8_t> bytes, size_t checksum_offset) {
    // If the four-byte field does not fit wholly inside the span, it is ignored and the plain CRC
    // of all bytes is returned.
    if (checksum_offset > bytes.size() || bytes.size() - checksum_offset < 4) return crc32c(bytes);
    static constexpr std::array<uint8_t, 4> kZero{};
    uint32_t crc = crc32c(bytes.first(checksum_offset));
    crc = crc32c(kZero, crc);
    return crc32c(bytes.subspan(checksum_offset + 4), crc);
}

uint32_t vhd_checksum(std::span<const uint8_t> bytes, size_t checksum_offset) {
    uint32_t sum = 0;
    // The sum wraps modulo 2^32. The four bytes at checksum_offset are skipped rather than zeroed,
    // so the stored value need not be cleared first.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (i < checksum_offset || i >= checksum_offset + 4) sum += bytes[i];
    return ~sum;
}

std::string utf16_to_utf8(std::span<const uint8_t> bytes, bool big_endian) {
    std::string out;
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) -> uint32_t {
        const uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        return big_endian ? (uint32_t{a} << 8 | b) : (uint32_t{b} << 8 | a);
    };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit_at(i);
        if (u == 0) break;
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. A high surrogate in the last unit, or one before a non-low unit,
        // falls through to the replacement.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

std::string guid_to_string(const Guid& g) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Display order: the first three groups are stored little-endian, the last two as written.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const uint8_t b = g[static_cast<size_t>(kOrder[i])];
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    out += '}';
    return out;
}

std::optional<Guid> guid_from_string(std::string_view text) {
    // After any braces are stripped, exactly 36 characters must remain. The loop's 32 hex digits
    // and 4 dashes then read every character and never run past the end.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    Guid g{};
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(text[pos]), lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        g[static_cast<size_t>(kOrder[i])] = static_cast<uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return g;
}

// Malformed text fails the assert in debug builds and yields the all-zero GUID otherwise.
Guid guid_constant(std::string_view text) {
    auto g = guid_from_string(text);
    assert(g.has_value());
    return g.value_or(Guid{});
}

bool is_zero_guid(const Guid& guid) {
    for (uint8_t b : guid)
        if (b != 0) return false;
    return true;
}

}  // namespace bcx
