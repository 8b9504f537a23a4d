/*
 * Checks and repairs UTF-8 byte strings, with is_valid_utf8 and utf8_lossy sharing one decoder,
 * sequence_length. That decoder accepts a sequence only when it is in shortest form, is no
 * surrogate and is at most U+10FFFF.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace bcx::platform_text {

namespace {

// Length of the well-formed sequence at s[i] (shortest form, no surrogates, at most U+10FFFF), or 0.
size_t sequence_length(std::string_view s, size_t i) {
    const auto c = static_cast<uint8_t>(s[i]);
    // The lead byte picks the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4; a continuation byte or 0xF8 and above gives 0.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is rejected as a whole.
    if (len == 0 || len > s.size() - i) return 0;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    // The smallest code point each length may carry; a value below it is an overlong form. For
    // example C0 AF decodes to 0x2F, which is below 0x80 and is rejected.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t len = sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t len = sequence_length(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so each following byte is judged by itself. In "ab" E2 82
            // the E2 lacks its third byte and is replaced, then 82 is a lone continuation and is
            // replaced too.
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace bcx::platform_text
