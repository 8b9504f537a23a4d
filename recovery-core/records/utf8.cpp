/*
 * Validates and repairs UTF-8 using the well-formed byte table. A lead byte fixes how many
 * continuation bytes follow, and for E0, ED, F0 and F4 it also narrows the range allowed for the
 * first one. valid_prefix is the one scanner behind everything else: utf8_sequence_length and
 * is_valid_utf8 accept only whole sequences, while utf8_lossy copies whole ones and swaps each
 * partial run for a single U+FFFD. append_utf8 encodes without checking its input.
 */
#include "records/utf8.h"

#include <cstdint>

namespace bcx {

namespace {

// U+FFFD in UTF-8, appended once for each ill-formed run.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(uint8_t c, uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; }

// How many continuation bytes follow a lead byte, and the allowed range of the first of them;
// 0 for a byte that cannot start a sequence.
size_t continuation_count(uint8_t b, uint8_t& lo, uint8_t& hi) {
    // These are the defaults for a plain continuation byte; only E0, ED, F0 and F4 narrow them
    // below, and C0, C1 and F5 upward start nothing.
    lo = 0x80;
    hi = 0xBF;
    if (in(b, 0xC2, 0xDF)) return 1;
    if (b == 0xE0) return lo = 0xA0, 2;
    if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) return 2;
    if (b == 0xED) return hi = 0x9F, 2;  // no surrogates
    if (b == 0xF0) return lo = 0x90, 3;
    if (in(b, 0xF1, 0xF3)) return 3;
    if (b == 0xF4) return hi = 0x8F, 3;  // nothing above U+10FFFF
    return 0;
}

// Bytes of the longest valid prefix of the sequence at s[i] (at least 1), and whether it is whole.
size_t valid_prefix(std::string_view s, size_t i, bool& whole) {
    const auto b = static_cast<uint8_t>(s[i]);
    whole = b < 0x80;
    if (whole) return 1;
    uint8_t lo, hi;
    const size_t need = continuation_count(b, lo, hi);
    if (need == 0) return 1;
    size_t good = 1;
    // Stops at the first byte out of range or at the end of s. For E2 82 'x', good reaches 2 and
    // is not whole, so one U+FFFD covers both bytes and 'x' is read next.
    while (good <= need && i + good < s.size()) {
        const auto c = static_cast<uint8_t>(s[i + good]);
        if (!(good == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF))) break;
        ++good;
    }
    whole = good == need + 1;
    return good;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// An index past the end or a cut or broken sequence both give 0, so callers cannot tell them
// apart.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    bool whole = false;
    const size_t len = valid_prefix(s, i, whole);
    return whole ? len : 0;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // Only a hint: each bad byte can grow to three output bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        bool whole = false;
        const size_t len = valid_prefix(s, i, whole);
        // A partial run is skipped by its own length, so the byte that broke it is read again as a
        // possible lead.
        if (whole) out.append(s.substr(i, len));
        else out.append(kReplacement);
        i += len;
    }
    return out;
}

}  // namespace bcx
