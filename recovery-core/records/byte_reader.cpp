/*
 * Out-of-line ByteReader parts: the bounds-error text and little-endian integers of 1 to 8 bytes.
 */
#include "records/byte_reader.h"

#include <fmt/format.h>

namespace bcx {

std::string BoundsError::message() const {
    return fmt::format("read of {} bytes at offset {:#x} is past the end of a {}-byte buffer", length, offset,
                       available);
}

ReadResult<uint64_t> ByteReader::le_uint(size_t off, size_t width) const {
    // Widths of 0 or above 8 fail as out-of-bounds reads too.
    if (width == 0 || width > 8 || !has(off, width)) return err(out_of_bounds(off, width));
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | m_bytes[off + i];
    return v;
}

ReadResult<int64_t> ByteReader::le_int(size_t off, size_t width) const {
    BCX_TRY(uint64_t v, le_uint(off, width));
    // Sign extension: at width 2, 0x8000 has bit 15 set, so bits 16-63 are filled, giving -32768.
    if (width < 8 && (v >> (width * 8 - 1)) & 1) v |= ~uint64_t{0} << (width * 8);
    return static_cast<int64_t>(v);
}

}  // namespace bcx
