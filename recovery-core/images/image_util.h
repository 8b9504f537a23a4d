// Small codecs the virtual-disk formats share: checksums, UTF-16 names and GUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/utf8.h"

namespace bcx {

using Guid = std::array<uint8_t, 16>;  // as stored on disk (first three groups little-endian)

// CRC-32C (Castagnoli), as VHDX headers, region tables and log entries use it.
uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

// CRC-32C of a structure whose own 4-byte checksum field (at checksum_offset) counts as zero.
uint32_t crc32c_with_zero_field(std::span<const uint8_t> bytes, size_t checksum_offset);

// The VHD footer/header checksum: one's complement of the byte sum, its own 4-byte field skipped.
uint32_t vhd_checksum(std::span<const uint8_t> bytes, size_t checksum_offset);

// UTF-16 text to UTF-8, stopping at the first NUL; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::span<const uint8_t> bytes, bool big_endian);


// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" for the stored bytes.
std::string guid_to_string(const Guid& guid);
// Parses the text form, with or without braces, in any letter case.
std::optional<Guid> guid_from_string(std::string_view text);
// A GUID from its text form; for constants.
Guid guid_constant(std::string_view text);

bool is_zero_guid(const Guid& guid);

}  // namespace bcx
