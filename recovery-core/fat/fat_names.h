// Text helpers of the FAT and exFAT walks: lossy UTF-16 and UTF-8 decoding, 8.3 name parts,
// paths and extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/ascii_text.h"
#include "records/utf8.h"

// Kept in their own namespace: other directories have helpers of the same names.
namespace bcx::fat_text {

using bcx::append_utf8;
using bcx::utf8_lossy;

// UTF-16 code units to code points; an unpaired surrogate becomes U+FFFD.
void decode_utf16_lossy(std::span<const uint16_t> units, std::u32string& out);

bool is_unicode_white_space(char32_t c);
// The name as UTF-8 when it has something other than white space, else nothing (kept untrimmed).
std::optional<std::string> non_blank_name(const std::u32string& code_points);

// One part of an 8.3 name: decoded as UTF-8, then trimmed of spaces and NULs at both ends.
std::string trim_short_name_part(std::span<const uint8_t> bytes);

// "\" + name under the root, else parent + "\" + name.
std::string join_child_path(std::string_view parent, std::string_view name);

using bcx::ascii_iequals;
using bcx::ascii_lower;
using bcx::extension_of;

// The components of a path split on "\", empty ones left out.
std::vector<std::string_view> backslash_components(std::string_view path);

}  // namespace bcx::fat_text
