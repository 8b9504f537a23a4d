/*
 * Turns little-endian UTF-16 bytes into UTF-8, pairing surrogates and replacing unpaired ones. It
 * also decodes UTF-8 one code point at a time so Unicode white space can be trimmed. read_utf16z
 * depends on both halves: it converts a zero-ended string and drops one that is blank.
 */
#include "records/utf16.h"

#include <algorithm>

#include "records/field_reader.h"
#include "records/utf8.h"

namespace bcx {

std::vector<uint16_t> collect_utf16_units(std::span<const uint8_t> bytes, size_t offset, size_t count) {
    std::vector<uint16_t> units;
    FieldReader f{ByteReader(bytes)};
    f.seek(offset, "text");
    if (!f.ok()) return units;
    // Caps count at the whole 16-bit units left, so an odd trailing byte is dropped. For example,
    // 7 bytes left give at most 3 units.
    const size_t n = std::min(count, f.remaining() / 2);
    units.reserve(n);
    for (size_t i = 0; i < n; ++i) units.push_back(f.next_le16("text unit"));
    return units;
}

std::string utf16_to_utf8(std::span<const uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const uint16_t u = units[i];
        // A high surrogate followed by a low one forms one code point. For example, 0xD83D, 0xDE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacementChar);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf16le_to_utf8(std::span<const uint8_t> bytes) {
    const auto units = collect_utf16_units(bytes, 0, bytes.size() / 2);
    return utf16_to_utf8(units);
}

std::optional<std::string> read_utf16z(std::span<const uint8_t> bytes, size_t offset, bool capped, size_t max_units) {
    if (offset >= bytes.size()) return std::nullopt;
    FieldReader f{ByteReader(bytes), offset};
    const size_t fit = f.remaining() / 2;
    const size_t n = capped ? std::min(max_units, fit) : fit;
    std::vector<uint16_t> units;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t u = f.next_le16("text unit");
        // Stops at the first zero unit. When capped, it also stops after max_units units even
        // without a zero.
        if (u == 0) break;
        units.push_back(u);
    }
    if (units.empty()) return std::nullopt;
    std::string text = utf16_to_utf8(units);
    if (trim_white_space(text).empty()) return std::nullopt;
    return text;
}

// Decodes the sequence at pos and advances past it. Any malformed byte advances pos by exactly one
// and yields kReplacementChar, so callers always make progress. pos must be below text.size().
char32_t next_code_point(std::string_view text, size_t& pos) {
    const auto b0 = static_cast<uint8_t>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacementChar;
    }
    if (text.size() - pos < len) {
        ++pos;
        return kReplacementChar;
    }
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacementChar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above 0x10FFFF and encoded surrogates. For example, C0 80
    // decodes to 0, below the minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacementChar;
    }
    pos += len;
    return cp;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    // Records the end of the last code point that is not white space, so trailing white space is
    // cut. Text that is all white space gives an empty view.
    size_t end = begin;
    for (size_t pos = begin; pos < text.size();) {
        if (!is_white_space(next_code_point(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace bcx
