/*
 * Classifies bytes by what they hold: fixed signatures at set offsets first, then a UTF-8 look at
 * code starts, then a plain-text test. detect_content_kind skips leading ASCII whitespace and
 * tries the checks in a fixed order, returning the first kind that matches, so the order decides
 * overlaps. For example, image signatures are tried before the audio check that accepts any 0xFF
 * byte followed by one of 0xE0 or above. The tests show that a signature cut short by the end of
 * the bytes does not match. The text checks read at most the first kTextWindow bytes; the ZIP
 * folder search reads everything.
 */
#include "content/content_sniff.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "records/ascii_text.h"
#include "records/byte_reader.h"

namespace bcx {
namespace {

// Bytes 0 to 4,095: a NUL at index 4,096 is already outside the window.
constexpr size_t kTextWindow = 4096;

// Vertical tab (0x0B) is not skipped here. It is skipped later by is_unicode_space, which is how
// "\v{}" still reads as code.
bool is_ascii_space(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// True when any magic matches at offset 0.
bool starts_with_any(const ByteReader& r, std::initializer_list<std::string_view> magics) {
    return std::any_of(magics.begin(), magics.end(), [&](std::string_view m) { return r.matches(0, m); });
}

using namespace std::string_view_literals;

bool is_image(const ByteReader& r) {
    return starts_with_any(r, {"\xFF\xD8\xFF"sv, "\x89PNG\r\n\x1A\n"sv, "GIF87a"sv, "GIF89a"sv, "BM"sv,
                               "II*\0"sv, "MM\0*"sv, "\0\0\1\0"sv});
}

// An ISO media file's major brand, four characters at offset 8 after "ftyp" at 4.
bool has_brand(const ByteReader& r, std::initializer_list<std::string_view> brands) {
    // Brand comparison is case-sensitive, so "MP42" does not match "mp42".
    if (!r.matches(4, "ftyp")) return false;
    return std::any_of(brands.begin(), brands.end(), [&](std::string_view b) { return r.matches(8, b); });
}

bool is_riff(const ByteReader& r, std::string_view form) { return r.matches(0, "RIFF") && r.matches(8, form); }

bool is_video(const ByteReader& r) {
    return has_brand(r, {"MSNV", "avc1", "iso2", "isom", "mmp4", "mp41", "mp42", "qt  "}) || is_riff(r, "AVI ") ||
           r.matches(0, "\x1A\x45\xDF\xA3"sv);
}

bool is_audio(const ByteReader& r) {
    if (starts_with_any(r, {"ID3", "fLaC", "OggS"})) return true;
    // An MPEG audio frame: eleven set sync bits.
    if (r.size() >= 2 && r.bytes()[0] == 0xFF && r.bytes()[1] >= 0xE0) return true;
    return is_riff(r, "WAVE") || has_brand(r, {"M4A ", "M4B "});
}

bool is_document(const ByteReader& r) {
    return starts_with_any(r, {"%PDF-"sv, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "SQLite format 3\0"sv});
}

// Lowercases each byte of hay as ASCII before comparing it, so needle must already be lowercase.
// Example: "Xl/" matches "xl/".
bool contains_ignoring_case(std::span<const uint8_t> hay, std::string_view needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                          [](uint8_t a, char b) { return ascii_lower(static_cast<char>(a)) == b; });
    return it != hay.end();
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), decoded into code points.
// False when any sequence is invalid, including one cut by the end.
bool decode_utf8(std::span<const uint8_t> s, std::vector<char32_t>& out) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t b = s[i];
        size_t len;
        char32_t cp;
        char32_t min;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // i < s.size() here, so the subtraction cannot wrap. A lead byte whose continuation bytes
        // fall past the end fails.
        if (s.size() - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
        // accepted. The overlong C0 80 gives 0 and is rejected.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Mostly printable bytes without NUL: under 2 % of the control bytes that do not occur in text.
bool looks_like_plain_text(std::span<const uint8_t> rest) {
    // n is at least 1, because detect_content_kind returns before this on empty input, so the
    // division below is defined.
    const size_t n = std::min(rest.size(), kTextWindow);
    size_t controls = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = rest[i];
        if (b == 0) return false;
        if ((b >= 0x01 && b <= 0x08) || (b >= 0x0E && b <= 0x1F)) ++controls;
    }
    // Integer percentage: 19 controls in 1,000 bytes gives 1 and passes, while 20 gives 2 and
    // fails.
    return controls * 100 / n < 2;
}

}  // namespace

// The folders are tried in the order word/, xl/, ppt/, so a ZIP naming both word/ and xl/ is a
// Document. The search covers all of rest, not just the text window.
std::optional<ContentKind> detect_zip_kind(std::span<const uint8_t> rest) {
    ByteReader r(rest);
    if (!starts_with_any(r, {"PK\3\4"sv, "PK\5\6"sv, "PK\7\x08"sv})) return std::nullopt;
    // Office Open XML keeps each application's parts in its own folder.
    if (contains_ignoring_case(rest, "word/")) return ContentKind::Document;
    if (contains_ignoring_case(rest, "xl/")) return ContentKind::Spreadsheet;
    if (contains_ignoring_case(rest, "ppt/")) return ContentKind::Presentation;
    return ContentKind::Archive;
}

bool is_archive_signature(std::span<const uint8_t> rest) {
    ByteReader r(rest);
    return starts_with_any(r, {"Rar!\x1A\x07\0"sv, "Rar!\x1A\x07\x01\0"sv, "7z\xBC\xAF\x27\x1C"sv, "\x1F\x8B"sv,
                               "BZh"sv, "\xFD\x37zXZ\0"sv}) ||
           r.matches(257, "ustar\0"sv);
}

bool is_executable_signature(std::span<const uint8_t> rest) {
    ByteReader r(rest);
    return starts_with_any(r, {"MZ"sv, "\x7F\x45LF"sv, "\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv,
                               "\xCF\xFA\xED\xFE"sv, "\xCA\xFE\xBA\xBE"sv});
}

bool looks_like_code(std::span<const uint8_t> rest) {
    std::vector<char32_t> text;
    // A window that cuts a character in two is not text at all.
    if (!decode_utf8(rest.first(std::min(rest.size(), kTextWindow)), text)) return false;
    auto start = std::find_if_not(text.begin(), text.end(), is_unicode_space);
    if (start == text.end()) return false;
    // JSON-like starts count as code as soon as the first non-space character is a bracket or
    // brace.
    if (*start == U'[' || *start == U'{') return true;
    static constexpr std::array<std::u32string_view, 10> kStarts = {
        U"<?php", U"#!", U"<!DOCTYPE html", U"<html", U"import ",
        U"package ", U"fn ", U"use ", U"function ", U"class ",
    };
    // The body starts at the first non-space code point. The prefixes are compared
    // case-sensitively and include their trailing space, so "Import" and "importer" are not code.
    std::u32string_view body(&*start, static_cast<size_t>(text.end() - start));
    return std::any_of(kStarts.begin(), kStarts.end(), [&](std::u32string_view s) { return body.starts_with(s); });
}

// The tests show an empty or whitespace-only input returns nothing. Binary bytes with no signature
// fail the text test at their first NUL or through too many control bytes.
std::optional<ContentKind> detect_content_kind(std::span<const uint8_t> bytes) {
    auto first = std::find_if_not(bytes.begin(), bytes.end(), is_ascii_space);
    std::span<const uint8_t> rest = bytes.subspan(static_cast<size_t>(first - bytes.begin()));
    if (rest.empty()) return std::nullopt;
    ByteReader r(rest);
    if (is_image(r) || is_riff(r, "WEBP")) return ContentKind::Image;
    if (is_video(r)) return ContentKind::Video;
    if (is_audio(r)) return ContentKind::Audio;
    if (is_document(r)) return ContentKind::Document;
    if (auto zip = detect_zip_kind(rest)) return zip;
    if (is_archive_signature(rest)) return ContentKind::Archive;
    if (is_executable_signature(rest)) return ContentKind::Executable;
    if (looks_like_code(rest)) return ContentKind::Code;
    if (looks_like_plain_text(rest)) return ContentKind::Document;
    return std::nullopt;
}

}  // namespace bcx
