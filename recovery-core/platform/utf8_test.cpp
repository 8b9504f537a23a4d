/*
 * Runs one table of byte strings through both is_valid_utf8 and utf8_lossy, expecting one
 * replacement character for each byte that does not start a well-formed sequence; SCOPED_TRACE
 * names the failing case.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace bcx::platform_text {
namespace {

TEST(Utf8, ValidTextPassesAndEachBadByteIsReplaced) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Each bad case expects as many replacements as rejected starts. The surrogate gives three,
    // because ED is refused and A0 and 80 are then lone continuations; the trailing C9 of the
    // "latin-1 label" wants a second byte that does not exist.
    const Case cases[] = {
        {"ascii", "EFI", true, "EFI"},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE"},
        {"lone continuation", "a\x80" "b", false, "a" + r + "b"},
        {"cut at the end", "ab\xE2\x82", false, "ab" + r + r},
        {"overlong slash", "\xC0\xAF", false, r + r},
        {"surrogate", "\xED\xA0\x80", false, r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
        {"latin-1 label", "CAF\xC9", false, "CAF" + r},
        {"empty", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    }
}

}  // namespace
}  // namespace bcx::platform_text
