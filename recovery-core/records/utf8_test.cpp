/*
 * Checks utf8_lossy, is_valid_utf8, append_utf8 and utf8_sequence_length against tables of
 * well-formed, truncated, overlong, surrogate and out-of-range input.
 */
#include "records/utf8.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    struct Case { std::string in, out; };
    // ED admits only 80..9F after it, so the surrogate ED A0 80 ends its prefix at one byte and
    // gives three replacements. The cut E2 82 gives one. C0 starts nothing, and F4 90 splits the
    // same way as ED A0.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x93\x8A", "caf\xC3\xA9 \xF0\x9F\x93\x8A"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},            // a truncated sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x93", "\xEF\xBF\xBD"},                  // cut at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Each case is valid exactly when lossy repair leaves it unchanged, so one table checks
        // both functions.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Utf8, LabelsAndNames) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    // A lead byte followed by a byte that is not a continuation, or by the end of input, is one
    // replacement on its own: C9 at the end, or E6 before 'A'.
    const Case cases[] = {
        {"ascii", "EFI", true, "EFI"},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE"},
        {"lone continuation", "a\x80" "b", false, "a" + r + "b"},
        {"cut at the end", "ab\xE2\x82", false, "ab" + r},
        {"latin-1 label", "CAF\xC9", false, "CAF" + r},
        {"broken after the lead byte", "\xE6" "A", false, r + "A"},
        {"empty", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    }
}

TEST(Utf8, AppendsCodePoints) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F4CA'}) append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x8A");
    // Index 1 is C3, the lead byte of the two-byte é; index 2 is its A9 continuation byte.
    EXPECT_EQ(utf8_sequence_length(out, 1), 2u);
    EXPECT_EQ(utf8_sequence_length(out, 2), 0u);  // a continuation byte starts nothing
}

}  // namespace
}  // namespace bcx
