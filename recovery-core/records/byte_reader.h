// Bounds-checked reads of untrusted bytes. Every read checks `off <= size && len <= size - off`
// (no overflow), copies with memcpy and fails without side effects; errors name the absolute offset.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "records/result.h"

namespace bcx {

struct BoundsError {
    uint64_t offset = 0;  // absolute offset (base + relative) of the failed read
    uint64_t length = 0;  // bytes asked for
    uint64_t available = 0;  // bytes the reader holds
    // "read of 4 bytes at offset 0x1fe is past the end of a 512-byte buffer"
    std::string message() const;
    bool operator==(const BoundsError&) const = default;
};

template <class T>
using ReadResult = Result<T, BoundsError>;

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> bytes, uint64_t base_offset = 0)
        : m_bytes(bytes), m_base(base_offset) {}
    ByteReader(const std::vector<uint8_t>& bytes, uint64_t base_offset = 0)  // NOLINT: convenience
        : m_bytes(bytes.data(), bytes.size()), m_base(base_offset) {}

    size_t size() const { return m_bytes.size(); }
    uint64_t base_offset() const { return m_base; }
    std::span<const uint8_t> bytes() const { return m_bytes; }

    // True when [off, off + len) lies inside the reader.
    bool has(size_t off, size_t len) const { return off <= m_bytes.size() && len <= m_bytes.size() - off; }

    ReadResult<uint8_t> u8(size_t off) const { return read_le<uint8_t>(off); }
    ReadResult<uint16_t> le16(size_t off) const { return read_le<uint16_t>(off); }
    ReadResult<uint32_t> le32(size_t off) const { return read_le<uint32_t>(off); }
    ReadResult<uint64_t> le64(size_t off) const { return read_le<uint64_t>(off); }
    ReadResult<int8_t> i8(size_t off) const { return read_le<int8_t>(off); }
    ReadResult<int16_t> le16s(size_t off) const { return read_le<int16_t>(off); }
    ReadResult<int32_t> le32s(size_t off) const { return read_le<int32_t>(off); }
    ReadResult<int64_t> le64s(size_t off) const { return read_le<int64_t>(off); }
    ReadResult<uint16_t> be16(size_t off) const { return read_be<uint16_t>(off); }
    ReadResult<uint32_t> be32(size_t off) const { return read_be<uint32_t>(off); }
    ReadResult<uint64_t> be64(size_t off) const { return read_be<uint64_t>(off); }

    // A little-endian unsigned integer of 1 to 8 bytes (data-run fields, 48-bit references).
    ReadResult<uint64_t> le_uint(size_t off, size_t width) const;
    // A little-endian two's-complement integer of 1 to 8 bytes, sign-extended.
    ReadResult<int64_t> le_int(size_t off, size_t width) const;

    ReadResult<std::span<const uint8_t>> bytes(size_t off, size_t len) const {
        if (!has(off, len)) return err(out_of_bounds(off, len));
        return m_bytes.subspan(off, len);
    }
    // A reader over [off, off + len) that reports offsets relative to the same base.
    ReadResult<ByteReader> sub(size_t off, size_t len) const {
        if (!has(off, len)) return err(out_of_bounds(off, len));
        return ByteReader(m_bytes.subspan(off, len), m_base + off);
    }
    // Everything from off to the end (empty when off == size).
    ReadResult<ByteReader> tail(size_t off) const {
        if (off > m_bytes.size()) return err(out_of_bounds(off, 0));
        return ByteReader(m_bytes.subspan(off), m_base + off);
    }
    // Compares the bytes at off with `magic`; false when they do not fit.
    bool matches(size_t off, std::span<const uint8_t> magic) const {
        return has(off, magic.size()) && std::memcmp(m_bytes.data() + off, magic.data(), magic.size()) == 0;
    }
    bool matches(size_t off, std::string_view magic) const {
        return matches(off, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(magic.data()), magic.size()));
    }

    BoundsError out_of_bounds(size_t off, size_t len) const { return BoundsError{m_base + off, len, m_bytes.size()}; }

private:
    template <class T>
    ReadResult<T> read_le(size_t off) const {
        if (!has(off, sizeof(T))) return err(out_of_bounds(off, sizeof(T)));
        std::array<uint8_t, sizeof(T)> raw;
        std::memcpy(raw.data(), m_bytes.data() + off, sizeof(T));
        uint64_t v = 0;
        for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | raw[i];
        return static_cast<T>(v);
    }
    template <class T>
    ReadResult<T> read_be(size_t off) const {
        if (!has(off, sizeof(T))) return err(out_of_bounds(off, sizeof(T)));
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | m_bytes[off + i];
        return static_cast<T>(v);
    }

    std::span<const uint8_t> m_bytes;
    uint64_t m_base = 0;
};

// Checked 64-bit arithmetic for values read from a medium.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace bcx
