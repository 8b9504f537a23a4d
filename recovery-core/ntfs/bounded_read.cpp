/*
 * Wraps ByteReader's bounds-checked little-endian reads. Read forms map any failed read to
 * InvalidNtfs "unexpected end of structure", and peek forms map it to nullopt. Every call builds a
 * fresh ByteReader over the span, so no position carries between calls.
 */
#include "ntfs/bounded_read.h"

namespace bcx {

namespace {

// The ReadResult's own failure detail is dropped; every out-of-range read reports the same text.
template <class T>
Result<T, CoreError> or_end(ReadResult<T> r) {
    if (!r.ok()) return err(unexpected_end_of_structure());
    return r.value();
}

template <class T>
std::optional<T> or_none(ReadResult<T> r) {
    if (!r.ok()) return std::nullopt;
    return r.value();
}

}  // namespace

Result<uint16_t, CoreError> read_u16_le(std::span<const uint8_t> bytes, size_t offset) {
    return or_end(ByteReader(bytes).le16(offset));
}
Result<uint32_t, CoreError> read_u32_le(std::span<const uint8_t> bytes, size_t offset) {
    return or_end(ByteReader(bytes).le32(offset));
}
Result<uint64_t, CoreError> read_u64_le(std::span<const uint8_t> bytes, size_t offset) {
    return or_end(ByteReader(bytes).le64(offset));
}
std::optional<uint32_t> peek_u32_le(std::span<const uint8_t> bytes, size_t offset) {
    return or_none(ByteReader(bytes).le32(offset));
}
std::optional<uint64_t> peek_u64_le(std::span<const uint8_t> bytes, size_t offset) {
    return or_none(ByteReader(bytes).le64(offset));
}

}  // namespace bcx
