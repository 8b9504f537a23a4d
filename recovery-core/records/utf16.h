// UTF-16LE names as NTFS and the Recycle Bin store them, turned into UTF-8 text. Decoding never
// fails: an unpaired surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// `count` little-endian units from `offset`; only units that lie wholly inside the buffer are taken.
std::vector<uint16_t> collect_utf16_units(std::span<const uint8_t> bytes, size_t offset, size_t count);

std::string utf16_to_utf8(std::span<const uint16_t> units);
// Whole units of a UTF-16LE byte string (an odd last byte is ignored).
std::string utf16le_to_utf8(std::span<const uint8_t> bytes);

// A 0-terminated UTF-16LE text at `offset`. The end is offset + 2 * max_units when `capped` and that
// lies inside the buffer, else the buffer end. Nothing when no unit was read or the text is only
// white space; otherwise the text, untrimmed.
std::optional<std::string> read_utf16z(std::span<const uint8_t> bytes, size_t offset, bool capped, size_t max_units);

// The code point at `pos` of a UTF-8 text, advancing `pos`; a malformed sequence gives U+FFFD and
// skips one byte. `pos` must be below text.size().
char32_t next_code_point(std::string_view text, size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
std::string_view trim_white_space(std::string_view text);

}  // namespace bcx
