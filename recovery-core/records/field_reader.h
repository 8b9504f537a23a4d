// A sticky cursor over a ByteReader: read a structure's fields in turn, check once at the end.
// The first failed read is kept (with the field's name and absolute offset); every later read
// answers 0 or an empty span and changes nothing, so a parser never acts on a half-read header.
//
//   FieldReader f(r);
//   boot.bytes_per_sector = f.le16(0x0B, "bytes per sector");
//   boot.mft_lcn = f.le64(0x30, "MFT cluster");
//   if (!f.ok()) return err(CoreError::invalid_ntfs(f.error().message()));
//
// Positional reads (`le16(off, field)`) leave the position alone; sequential reads
// (`next_le16(field)`) read at the position and advance past what they read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/byte_reader.h"

namespace bcx {

struct FieldError {
    BoundsError bounds;
    std::string_view field;  // a string literal naming the field ("bytes per sector")
    // "bytes per sector: read of 2 bytes at offset 0xb is past the end of a 4-byte buffer"
    std::string message() const { return std::string(field) + ": " + bounds.message(); }
    bool operator==(const FieldError&) const = default;
};

class FieldReader {
public:
    explicit FieldReader(ByteReader reader, size_t position = 0) : m_r(reader), m_pos(position) {}

    bool ok() const { return !m_error.has_value(); }
    // The first failure; only meaningful when !ok().
    const FieldError& error() const { return *m_error; }
    // ok() as a Result, for BCX_TRY_VOID in functions that return FieldError.
    Result<void, FieldError> status() const {
        if (m_error) return err(*m_error);
        return {};
    }

    const ByteReader& reader() const { return m_r; }
    size_t position() const { return m_pos; }
    size_t remaining() const { return m_pos <= m_r.size() ? m_r.size() - m_pos : 0; }

    // Positional reads.
    uint8_t u8(size_t off, std::string_view field) { return take(m_r.u8(off), field); }
    int8_t i8(size_t off, std::string_view field) { return take(m_r.i8(off), field); }
    uint16_t le16(size_t off, std::string_view field) { return take(m_r.le16(off), field); }
    uint32_t le32(size_t off, std::string_view field) { return take(m_r.le32(off), field); }
    uint64_t le64(size_t off, std::string_view field) { return take(m_r.le64(off), field); }
    int16_t le16s(size_t off, std::string_view field) { return take(m_r.le16s(off), field); }
    int32_t le32s(size_t off, std::string_view field) { return take(m_r.le32s(off), field); }
    int64_t le64s(size_t off, std::string_view field) { return take(m_r.le64s(off), field); }
    uint16_t be16(size_t off, std::string_view field) { return take(m_r.be16(off), field); }
    uint32_t be32(size_t off, std::string_view field) { return take(m_r.be32(off), field); }
    uint64_t be64(size_t off, std::string_view field) { return take(m_r.be64(off), field); }
    uint64_t le_uint(size_t off, size_t width, std::string_view field) { return take(m_r.le_uint(off, width), field); }
    int64_t le_int(size_t off, size_t width, std::string_view field) { return take(m_r.le_int(off, width), field); }
    std::span<const uint8_t> bytes(size_t off, size_t len, std::string_view field) {
        return take(m_r.bytes(off, len), field);
    }
    ByteReader sub(size_t off, size_t len, std::string_view field) { return take(m_r.sub(off, len), field); }

    // Sequential reads: at the position, which moves past the field only when it was read.
    uint8_t next_u8(std::string_view field) { return advance(u8(m_pos, field), 1); }
    uint16_t next_le16(std::string_view field) { return advance(le16(m_pos, field), 2); }
    uint32_t next_le32(std::string_view field) { return advance(le32(m_pos, field), 4); }
    uint64_t next_le64(std::string_view field) { return advance(le64(m_pos, field), 8); }
    uint16_t next_be16(std::string_view field) { return advance(be16(m_pos, field), 2); }
    uint32_t next_be32(std::string_view field) { return advance(be32(m_pos, field), 4); }
    uint64_t next_be64(std::string_view field) { return advance(be64(m_pos, field), 8); }
    std::span<const uint8_t> next_bytes(size_t len, std::string_view field) {
        auto s = bytes(m_pos, len, field);
        if (ok()) m_pos += len;
        return s;
    }
    // Moves the position; a target past the end is a failure named by `field`.
    void seek(size_t off, std::string_view field) {
        if (!ok()) return;
        if (off > m_r.size()) return fail(m_r.out_of_bounds(off, 0), field);
        m_pos = off;
    }
    void skip(size_t len, std::string_view field) {
        if (!ok()) return;
        if (!m_r.has(m_pos, len)) return fail(m_r.out_of_bounds(m_pos, len), field);
        m_pos += len;
    }

private:
    template <class T>
    T take(ReadResult<T>&& r, std::string_view field) {
        if (!ok()) return T{};
        if (!r.ok()) {
            fail(r.error(), field);
            return T{};
        }
        return std::move(r).value();
    }
    template <class T>
    T advance(T v, size_t len) {
        if (ok()) m_pos += len;
        return v;
    }
    void fail(const BoundsError& e, std::string_view field) {
        if (!m_error) m_error = FieldError{e, field};
    }

    ByteReader m_r;
    size_t m_pos = 0;
    std::optional<FieldError> m_error;
};

}  // namespace bcx
