/*
 * Tests for the FAT text helpers: UTF-16 decoding with surrogates, lossy UTF-8 replacement per bad
 * sequence, 8.3 part trimming, blank-name rejection, path joining and splitting, and extension
 * extraction.
 */
#include "fat/fat_names.h"

#include <gtest/gtest.h>

namespace bcx {

using namespace fat_text;
namespace {

// Round-trips through code points to UTF-8 so results compare as byte strings.
std::string from_utf16(std::vector<uint16_t> units) {
    std::u32string cps;
    decode_utf16_lossy(units, cps);
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

TEST(FatNames, Utf16DecodingReplacesUnpairedSurrogates) {
    EXPECT_EQ(from_utf16({'a', 0x00E9, 0x6587}), "a\xC3\xA9\xE6\x96\x87");
    // A valid pair decodes to a single four-byte UTF-8 sequence.
    EXPECT_EQ(from_utf16({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    // A high surrogate followed by a non-surrogate gives one replacement, and the next unit is
    // kept.
    EXPECT_EQ(from_utf16({'x', 0xD83D, 'y'}), "x\xEF\xBF\xBDy");
    EXPECT_EQ(from_utf16({0xDE00, 'z'}), "\xEF\xBF\xBDz");
    // A high surrogate at the end has no partner and is replaced.
    EXPECT_EQ(from_utf16({'q', 0xD800}), "q\xEF\xBF\xBD");
}

TEST(FatNames, Utf8LossyReplacesEachMaximalBadSequence) {
    struct Case {
        std::vector<uint8_t> in;
        std::string out;
    };
    // U+FFFD encoded as UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {{'A', 'B'}, "AB"},
        {{0xC3, 0xA9}, "\xC3\xA9"},
        {{0x82, 'A'}, R + "A"},              // CP437 e-acute: a lone continuation byte
        {{0xE6, 0x96}, R},                   // truncated three-byte sequence
        {{0xE6, 0x41}, R + "A"},             // broken after the lead byte
        {{0xED, 0xA0, 0x80}, R + R + R},     // encoded surrogate
        {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},
        {{0xC0, 0xAF}, R + R},               // overlong
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(FatNames, ShortNamePartsTrimSpacesAndNuls) {
    const std::vector<uint8_t> ab = {'A', 'B', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(trim_short_name_part(ab), "AB");
    const std::vector<uint8_t> blank = {' ', ' ', ' '};
    EXPECT_EQ(trim_short_name_part(blank), "");
    const std::vector<uint8_t> nul = {0, 'X', ' ', 0};
    EXPECT_EQ(trim_short_name_part(nul), "X");
    const std::vector<uint8_t> inner = {'A', ' ', 'B', ' '};
    // Only the ends are trimmed; the inner space stays.
    EXPECT_EQ(trim_short_name_part(inner), "A B");
}

TEST(FatNames, NonBlankNames) {
    // Surrounding spaces survive; only all-blank names are refused.
    EXPECT_EQ(non_blank_name(U" a "), std::optional<std::string>(" a "));
    // Tab and U+3000 both count as white space.
    EXPECT_EQ(non_blank_name(U" \u3000\t"), std::nullopt);
    EXPECT_EQ(non_blank_name(U""), std::nullopt);
}

TEST(FatNames, PathsAndExtensions) {
    EXPECT_EQ(join_child_path("\\", "a.txt"), "\\a.txt");
    EXPECT_EQ(join_child_path("\\docs", "a.txt"), "\\docs\\a.txt");
    EXPECT_EQ(join_child_path("D:\\Projects\\Old", "a.doc"), "D:\\Projects\\Old\\a.doc");

    struct Case {
        const char* name;
        std::optional<std::string> ext;
    };
    const Case cases[] = {
        {"report.DOCX", "docx"}, {"archive.tar.GZ", "gz"}, {".bashrc", "bashrc"},
        {"README", std::nullopt}, {"trailing.", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extension_of(c.name), c.ext);
    }
    // Leading, doubled and trailing separators produce no empty components.
    EXPECT_EQ(backslash_components("\\$RECYCLE.BIN\\\\S-1\\"), (std::vector<std::string_view>{"$RECYCLE.BIN", "S-1"}));
}

}  // namespace
}  // namespace bcx
