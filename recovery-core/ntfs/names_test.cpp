#include "ntfs/names.h"

#include <gtest/gtest.h>

#include "ntfs/byte_search.h"
#include "records/filetime.h"
#include "ntfs/test_builders.h"
#include "records/utf16.h"

namespace bcx {
namespace {

using ntfs_test::utf16le;
using namespace std::string_view_literals;

TEST(Names, IsValidFileName) {
    struct Case {
        std::string name;
        bool valid;
    };
    std::string three_byte_255;
    for (int i = 0; i < 85; ++i) three_byte_255 += "\xE2\x82\xAC";  // U+20AC, 3 bytes each
    const Case cases[] = {
        {"", false},
        {".", false},
        {"..", true},
        {"what?.txt", true},
        {"*.log", true},
        {"a|b", false},
        {"a\tb", false},
        {"a\"b", false},
        {"a/b", false},
        {"c:", false},
        {"<x>", false},
        {"back\\slash", false},
        {"del\x7F", false},
        {"c1\xC2\x85", false},  // U+0085
        {"nbsp\xC2\xA0", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {three_byte_255, true},
        {three_byte_255 + "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_file_name(c.name), c.valid);
    }
}

TEST(Names, PlausibleSlackFileName) {
    NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 8;
    boot.total_sectors = 1000;  // 512,000 bytes, plus one 4096-byte cluster
    EXPECT_TRUE(is_plausible_slack_file_name(boot, "a.txt", 0x20, 512000 + 4096));
    EXPECT_FALSE(is_plausible_slack_file_name(boot, "a.txt", 0x20, 512000 + 4097));
    EXPECT_FALSE(is_plausible_slack_file_name(boot, "dir", 0x10000000, 0));
    EXPECT_FALSE(is_plausible_slack_file_name(boot, "dir", 0x10, 0));
    EXPECT_FALSE(is_plausible_slack_file_name(boot, "$MFT", 0x06, 0));
    EXPECT_FALSE(is_plausible_slack_file_name(boot, "a:b", 0x20, 0));
    boot.total_sectors = UINT64_MAX;  // the limit saturates
    EXPECT_TRUE(is_plausible_slack_file_name(boot, "a.txt", 0x20, UINT64_MAX));
}

TEST(Names, PrefixTests) {
    MftEntry e;
    EXPECT_FALSE(name_has_prefix(e, "$I"));
    e.file_name = FileNameInfo{};
    struct Case {
        std::string name;
        bool i, r;
    };
    const Case cases[] = {
        {"$IABC123.txt", true, false},
        {"$r0x1.doc", false, true},
        {"$I", false, false},
        {"$R", false, false},
        {"$i\xC3\xA9", true, false},    // the third byte starts a character
        {"$I\x80zz", false, false},     // the third byte continues one
        {"I$ABC", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.file_name->name = c.name;
        EXPECT_EQ(name_has_prefix(e, "$I"), c.i);
        EXPECT_EQ(name_has_prefix(e, "$R"), c.r);
        EXPECT_EQ(has_recycle_prefix(c.name), c.i || c.r);
    }
}

TEST(Names, LowercasePathComponents) {
    EXPECT_EQ(lowercase_path_components("C:\\Users\\ Anna \\/Pictures//IMG.JPG\\"),
              (std::vector<std::string>{"c:", "users", "anna", "pictures", "img.jpg"}));
    EXPECT_EQ(lowercase_path_components("\xC3\x89t\xC3\xA9/\xE2\x80\x83x\xE2\x80\x83"),
              (std::vector<std::string>{"\xC3\x89t\xC3\xA9", "x"}));  // only ASCII is lowered; U+2003 trims
    EXPECT_TRUE(lowercase_path_components("").empty());
    EXPECT_TRUE(lowercase_path_components(" \\ / ").empty());
}

TEST(Utf16, ReadUtf16z) {
    auto bytes = utf16le(u"ab\0cd"sv);
    EXPECT_EQ(read_utf16z(bytes, 0, false, 0), "ab");
    EXPECT_EQ(read_utf16z(bytes, 6, false, 0), "cd");
    EXPECT_EQ(read_utf16z(bytes, 0, true, 1), "a");
    EXPECT_EQ(read_utf16z(bytes, 0, true, 0), std::nullopt);      // capped at 0 units
    EXPECT_EQ(read_utf16z(bytes, 6, true, 100), "cd");            // cap beyond the buffer: buffer end
    EXPECT_EQ(read_utf16z(bytes, 4, false, 0), std::nullopt);     // starts at the 0 unit
    EXPECT_EQ(read_utf16z(bytes, 10, false, 0), std::nullopt);    // at the end
    EXPECT_EQ(read_utf16z(bytes, 99, false, 0), std::nullopt);    // past it
    EXPECT_EQ(read_utf16z(utf16le(u"  \0x"sv), 0, false, 0), std::nullopt);  // white space only
    EXPECT_EQ(read_utf16z(utf16le(u" a "), 0, false, 0), " a ");  // untrimmed
    auto odd = utf16le(u"xy");
    odd.push_back('z');  // half a unit at the end is not taken
    EXPECT_EQ(read_utf16z(odd, 0, false, 0), "xy");
    EXPECT_EQ(read_utf16z(utf16le(u"\xD83D\xDE00!"), 0, false, 0), "\xF0\x9F\x98\x80!");
    EXPECT_EQ(read_utf16z(utf16le(u"\xDE00\xD83D"), 0, false, 0), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf16, CollectUnitsStopsAtTheBufferEnd) {
    const auto bytes = utf16le(u"abc");
    EXPECT_EQ(collect_utf16_units(bytes, 2, 10), (std::vector<uint16_t>{'b', 'c'}));
    EXPECT_TRUE(collect_utf16_units(bytes, 6, 1).empty());
}

TEST(Filetime, ConvertsToUnixMilliseconds) {
    EXPECT_EQ(filetime_to_unix_ms(0), 0);
    EXPECT_EQ(filetime_to_unix_ms(kFiletimeUnixEpoch - 1), 0);
    EXPECT_EQ(filetime_to_unix_ms(kFiletimeUnixEpoch + 10000), 1);
    EXPECT_EQ(filetime_to_unix_ms(kFiletimeUnixEpoch + 19999), 1);
}

TEST(ByteSearch, FindSubslice) {
    auto s = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    EXPECT_EQ(find_subslice(s("aab"), s("ab")), 1u);
    EXPECT_EQ(find_subslice(s("aab"), s("")), std::nullopt);
    EXPECT_EQ(find_subslice(s("ab"), s("abc")), std::nullopt);
    EXPECT_EQ(find_subslice(s("xxFILxFILE"), s("FILE")), 6u);
    EXPECT_EQ(find_subslice(s("FILE"), s("FILE")), 0u);
    EXPECT_EQ(find_subslice(s("abcabd"), s("abe")), std::nullopt);
}

}  // namespace
}  // namespace bcx
