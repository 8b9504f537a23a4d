// Little-endian reads of one integer at an offset of a byte buffer, for the NTFS decoders that
// address a record by absolute offsets. The read forms fail with "unexpected end of structure";
// the peek forms give nothing instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "records/byte_reader.h"
#include "records/errors.h"

namespace bcx {

inline CoreError unexpected_end_of_structure() { return CoreError::invalid_ntfs("unexpected end of structure"); }

Result<uint16_t, CoreError> read_u16_le(std::span<const uint8_t> bytes, size_t offset);
Result<uint32_t, CoreError> read_u32_le(std::span<const uint8_t> bytes, size_t offset);
Result<uint64_t, CoreError> read_u64_le(std::span<const uint8_t> bytes, size_t offset);
std::optional<uint32_t> peek_u32_le(std::span<const uint8_t> bytes, size_t offset);
std::optional<uint64_t> peek_u64_le(std::span<const uint8_t> bytes, size_t offset);

}  // namespace bcx
