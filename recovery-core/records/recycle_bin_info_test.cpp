/*
 * Builds "$I" files by hand in both layouts and checks what parse_recycle_bin_info,
 * is_plausible_path and pick_longest_plausible_path return. Both builders share one size and
 * deletion time, so the expected records can be constants. Each test then changes a length, a few
 * bytes or the file size to reach one rule: input that is too short, length bounds, cutting at the
 * stated length or at the end of data, the choice between candidates, control characters, name
 * extraction and the time cut-off.
 */
#include "records/recycle_bin_info.h"

#include <gtest/gtest.h>

#include "tests/support/test_bytes.h"

namespace bcx {
namespace {

using namespace test_bytes;
using namespace std::string_view_literals;

constexpr uint64_t kSize = 123456;
constexpr int64_t kDeletedMs = 1'700'000'000'000;

// Version 1: header, then the 0-terminated path at 24.
std::vector<uint8_t> version1(std::u16string_view path) {
    std::vector<uint8_t> b(24, 0);
    put64(b, 0, 1);                         // format version
    put64(b, 8, kSize);                     // original size
    put64(b, 16, filetime_of_ms(kDeletedMs));  // deletion time
    const auto p = utf16le(path);
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0), b.push_back(0);
    return b;
}

// Version 2: header, the path length in units (terminator included) at 24, the path at 28.
std::vector<uint8_t> version2(std::u16string_view path, std::optional<uint32_t> units = std::nullopt) {
    std::vector<uint8_t> b(28, 0);
    put64(b, 0, 2);
    put64(b, 8, kSize);
    put64(b, 16, filetime_of_ms(kDeletedMs));
    // Without an explicit length the terminator is counted: "C:\a.txt" has 8 units, so 9 is
    // stored.
    put32(b, 24, units.value_or(static_cast<uint32_t>(path.size() + 1)));
    const auto p = utf16le(path);
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0), b.push_back(0);
    return b;
}

TEST(RecycleBinInfo, BothLayoutsGiveTheSameInformation) {
    const RecycleBinInfo want{"C:\\Users\\anna\\Documents\\Report.docx", "Report.docx", kSize, kDeletedMs, false};
    for (const auto& bytes : {version1(u"C:\\Users\\anna\\Documents\\Report.docx"),
                              version2(u"C:\\Users\\anna\\Documents\\Report.docx")}) {
        auto info = parse_recycle_bin_info(bytes);
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, want);
    }
}

TEST(RecycleBinInfo, TooShortOrNoPath) {
    EXPECT_FALSE(parse_recycle_bin_info(std::vector<uint8_t>(23, 0)));
    // Twenty-four bytes pass the header but leave nothing to read at 24 for either layout.
    EXPECT_FALSE(parse_recycle_bin_info(std::vector<uint8_t>(24, 0)));  // no path unit can be read
    // Three spaces are long enough but have no separator; "C:" has a separator but only 2 bytes.
    EXPECT_FALSE(parse_recycle_bin_info(version1(u"   ")));
    EXPECT_FALSE(parse_recycle_bin_info(version1(u"no separator here")));
    EXPECT_FALSE(parse_recycle_bin_info(version1(u"C:")));
}

TEST(RecycleBinInfo, Version2LengthOutOfRangeGivesNoSecondCandidate) {
    // Both lengths skip the version 2 read. What remains is the length itself read as version 1
    // text, which is not plausible, so there is no result.
    EXPECT_FALSE(parse_recycle_bin_info(version2(u"C:\\a.txt", 0)));
    EXPECT_FALSE(parse_recycle_bin_info(version2(u"C:\\a.txt", 4096)));
    // 4095 is the largest accepted length and reaches far past the data, yet the path still comes
    // out whole.
    auto ok = parse_recycle_bin_info(version2(u"C:\\a.txt", 4095));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->original_path, "C:\\a.txt");
}

TEST(RecycleBinInfo, Version2LengthBeyondTheDataReadsToTheEnd) {
    auto bytes = version2(u"D:\\photos\\cat.jpg", 2000);
    // With the two terminator bytes removed, the end of the data is the only place the read can
    // stop.
    bytes.resize(bytes.size() - 2);  // no terminator either
    auto info = parse_recycle_bin_info(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->original_path, "D:\\photos\\cat.jpg");
}

TEST(RecycleBinInfo, Version2PathIsCutAtItsLength) {
    // "E:\dir\file.txt" is exactly 15 units, so the length stops the read before JUNK.
    auto info = parse_recycle_bin_info(version2(u"E:\\dir\\file.txtJUNK", 15));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->original_path, "E:\\dir\\file.txt");
}

TEST(RecycleBinInfo, LengthAsTextIsPassedOverAndTheLongerCandidateWins) {
    // A version 2 length of 3 read as text is candidate 1: one control character, never plausible.
    std::vector<uint8_t> b(24, 0);
    put64(b, 8, kSize);
    // The first two units form the u32 value 3 at offset 24. Version 1 reads only the 0x0003 unit
    // before the zero unit, and "bc" lies past the three units that version 2 takes.
    const auto tail = utf16le(u"\x0003\0a:\\bc"sv);
    b.insert(b.end(), tail.begin(), tail.end());
    auto info = parse_recycle_bin_info(b);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->original_path, "a:\\");  // 3 units at 28

    EXPECT_EQ(pick_longest_plausible_path("C:\\ab", std::vector<std::string>{"D:\\xyz"}), "D:\\xyz");
    // At equal length the later candidate wins.
    EXPECT_EQ(pick_longest_plausible_path("C:\\ab", std::vector<std::string>{"D:\\xy"}), "D:\\xy");
    EXPECT_EQ(pick_longest_plausible_path("C:\\abc", std::vector<std::string>{"D:\\x"}), "C:\\abc");
    EXPECT_EQ(pick_longest_plausible_path("C:\\abc", std::vector<std::string>{"no separator at all"}), "C:\\abc");
}

TEST(RecycleBinInfo, PlausiblePaths) {
    struct Case {
        std::string text;
        bool plausible;
    };
    // Judged on code points: bytes C2 85 decode to the control U+0085 and fail, while C3 A9 decode
    // to é and pass.
    const Case cases[] = {
        {"C:", false},
        {"C:\\", true},
        {"a/b", true},
        {"abc", false},
        {"C:\\with\ttab", true},
        {"C:\\line\nfeed", false},
        {"C:\\nel\xC2\x85", false},
        {"C:\\del\x7F", false},
        {"C:\\caf\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_plausible_path(c.text), c.plausible);
    }
}

TEST(RecycleBinInfo, FileNameIsTheLastNonEmptyComponent) {
    struct Case {
        std::u16string path;
        std::string name;
    };
    // Trailing separators are skipped, "C:\" keeps its drive as the name, and a path made only of
    // separators is returned whole.
    const Case cases[] = {
        {u"C:\\Data\\Reports\\", "Reports"},
        {u"C:\\", "C:"},
        {u"\\\\server\\share\\x.bin", "x.bin"},
        {u"/mnt/usb/a b.txt", "a b.txt"},
        {u"\\\\\\", "\\\\\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_recycle_bin_info(version1(c.path));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->file_name, c.name);
    }
}

TEST(RecycleBinInfo, DeletionTimes) {
    struct Case {
        uint64_t filetime;
        int64_t ms;
    };
    // The first constant less one still gives 0, and 10000 ticks past it give 1 ms, which pins
    // both the cut-off and the scale.
    for (const Case& c : {Case{0, 0}, Case{116444736000000000ULL - 1, 0}, Case{116444736000010000ULL, 1}}) {
        auto bytes = version1(u"C:\\x");
        put64(bytes, 16, c.filetime);
        EXPECT_EQ(parse_recycle_bin_info(bytes)->deleted_ms, c.ms) << c.filetime;
    }
}

TEST(RecycleBinInfo, NtfsReadLimitKeeps2034Characters) {
    std::u16string path = u"C:\\";
    path.append(5000, u'a');
    auto bytes = version2(path, 4095);
    // Cutting the file to 4096 bytes leaves 4068 bytes after the 28-byte header, which is 2034
    // units; the ASCII path keeps one byte per unit.
    bytes.resize(4096);
    auto info = parse_recycle_bin_info(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->original_path.size(), 2034u);
}

}  // namespace
}  // namespace bcx
