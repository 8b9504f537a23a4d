// UTF-8 helpers shared by every reader that turns on-disk names into text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace bcx {

// Appends one code point (assumed valid) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Length of the well-formed sequence starting at s[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i);
bool is_valid_utf8(std::string_view s);
// Valid sequences copied; each maximal ill-formed subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace bcx
