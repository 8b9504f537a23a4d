/*
 * Tests for the scanner that finds historical MFT record images in $LogFile pages, and for the
 * fixup that repairs a page only up to its first torn stride. Each test builds log pages with
 * file-record images at chosen offsets and feeds them to a fresh scanner. Results are read only
 * after feed_logfile_pages, then finish_logfile, then take_results. The checks cover row ids,
 * notes, which images give no row, the row cap, and the rule that pieces give the same rows as the
 * whole stream.
 */
#include "ntfs/logfile_scanner.h"

#include <gtest/gtest.h>

#include "ntfs/fixup.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// By default this is a 40-byte live file "memo.txt" in record 70, whose parent is record 5.
struct ImageSpec {
    uint32_t record = 70;
    std::u16string name = u"memo.txt";
    size_t data_bytes = 40;
    uint16_t flags = 0x0001;  // the image was written while the file lived
    uint64_t parent = 5;
};

// Builds a file record with a resident $FILE_NAME (0x30) and a resident $DATA (0x80). The data
// bytes cycle through 'A' to 'Z', so byte 27 is 'B'.
std::vector<uint8_t> image(const ImageSpec& s) {
    FileName f;
    f.name = s.name;
    f.parent = s.parent;
    std::vector<uint8_t> data(s.data_bytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
    RecordParams p;
    p.flags = s.flags;
    p.record_number = s.record;
    return file_record(p, {resident_attribute(0x30, u"", file_name_value(f)), resident_attribute(0x80, u"", data)});
}

struct Scan {
    std::vector<RecordFacts> current;
    DirectoryNameMap dirs;
    NtfsBootSector boot = boot_4k();

    // Each step is min(piece, bytes left), so the last piece may be short. An 8192-byte stream fed
    // with piece 5000 arrives as 5000 then 3192 bytes, and SIZE_MAX feeds it in one call.
    std::vector<RecoverableFile> run(const std::vector<uint8_t>& stream, size_t piece = SIZE_MAX) {
        LogFileScanner s(boot, dirs, current, 1024);
        for (size_t at = 0; at < stream.size(); at += std::min(piece, stream.size() - at))
            s.feed_logfile_pages(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)));
        s.finish_logfile();
        return s.take_results();
    }
};

std::vector<uint8_t> pages(const std::vector<std::vector<uint8_t>>& list) {
    std::vector<uint8_t> out;
    for (const auto& p : list) append(out, p);
    return out;
}

TEST(LogFileScanner, ImageAcrossAPageBoundary) {
    std::vector<uint8_t> stream = pages({log_page({}, false), log_page({}, false)});
    const auto img = image({});
    // Offset 4080 (0xff0) is 16 bytes before the end of the first 4096-byte page, so the image
    // straddles both pages. The same number appears in the id and in the in-page offset note.
    std::copy(img.begin(), img.end(), stream.begin() + 4080);
    const auto rows = Scan{}.run(stream);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "ntfs-logfile-70-4080");
    EXPECT_EQ(rows[0].source, DiscoverySource::NtfsLogFile);
    EXPECT_EQ(rows[0].state, FileState::Deleted);
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Partial);
    EXPECT_EQ(rows[0].notes, (std::vector<std::string>{
                                 "Historical MFT record image recovered from $LogFile log records; the data location "
                                 "may already be reused",
                                 "Resident data is stored inside the log image and can be recovered directly",
                                 "$LogFile in-page offset: 0xff0"}));
}

TEST(LogFileScanner, PiecesGiveWhatTheWholeStreamGives) {
    std::vector<uint8_t> stream = pages({log_page({{0x100, image({70, u"a.txt"})}}),
                                         log_page({{0x800, image({71, u"b.txt"})}}), log_page({}, false)});
    const auto img = image({72, u"c.txt"});
    // 2 * 4096 - 300 = 7892, 300 bytes before the end of the second page.
    std::copy(img.begin(), img.end(), stream.begin() + 2 * 4096 - 300);  // crosses into the third page
    Scan scan;
    const auto whole = scan.run(stream);
    EXPECT_EQ(whole.size(), 3u);
    // Every run builds a new scanner, so reusing one Scan carries no state between piece sizes;
    // the piece sizes include 1 byte and sizes smaller and larger than a page.
    for (size_t piece : {1000u, 1u, 4096u, 5000u}) EXPECT_EQ(scan.run(stream, piece), whole) << piece;
}

TEST(LogFileScanner, RepositionForgetsTheCutImage) {
    std::vector<uint8_t> stream = pages({log_page({}, false), log_page({}, false)});
    const auto img = image({});
    std::copy(img.begin(), img.end(), stream.begin() + 4080);
    LogFileScanner s(boot_4k(), {}, {}, 1024);
    s.feed_logfile_pages(std::span<const uint8_t>(stream).first(4096));
    // Jumping ahead drops the part of the image held over from the first page, so the later bytes
    // cannot complete it and no row comes out.
    s.reposition(8192);
    EXPECT_EQ(s.stream_position(), 8192u);
    s.feed_logfile_pages(std::span<const uint8_t>(stream).subspan(4096));
    s.finish_logfile();
    EXPECT_EQ(s.result_count(), 0u);
}

TEST(LogFileScanner, FilesThatStillExistAreLeftOut) {
    const auto stream = pages({log_page({{0x100, image({70, u"Memo.TXT"})}})});
    struct Case {
        RecordFacts current;
        size_t rows;
    };
    // Only the first case leaves the image out: the same record number, the name matching apart
    // from case ("Memo.TXT" against "memo.txt"), and the third field true. Changing that field,
    // the name, or the record number brings the row back.
    for (const Case& c : {Case{{70, 2, true, false, "memo.txt"}, 0}, Case{{70, 2, false, false, ""}, 1},
                          Case{{70, 2, true, false, "memo.txt2"}, 1}, Case{{71, 2, true, false, "memo.txt"}, 1}}) {
        Scan scan;
        scan.current = {c.current};
        EXPECT_EQ(scan.run(stream).size(), c.rows) << c.current.record_number << c.current.name;
    }
}

TEST(LogFileScanner, OneRowPerNameRecordAndSize) {
    // The first two images differ only in name case and give one row; the 300-byte image of the
    // same record gives a second row, which comes after it.
    const auto stream = pages({log_page({{0x100, image({70, u"memo.txt", 40})}, {0x600, image({70, u"MEMO.txt", 40})}}),
                               log_page({{0x100, image({70, u"memo.txt", 300})}})});
    const auto rows = Scan{}.run(stream);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size, 40u);
    EXPECT_EQ(rows[1].size, 300u);
}

// The same record at one in-page offset of two pages: two rows, told apart by their stream offsets.
TEST(LogFileScanner, ImagesAtOneInPageOffsetKeepDistinctIds) {
    const auto stream = pages({log_page({{0x200, image({70, u"memo.txt", 300})}}),
                               log_page({{0x200, image({70, u"memo.txt", 400})}})});
    const auto rows = Scan{}.run(stream);
    ASSERT_EQ(rows.size(), 2u);
    // The id ends in the stream offset: 0x200 = 512 in the first page, and 4096 + 512 = 4608 in
    // the second.
    EXPECT_EQ(rows[0].id, "ntfs-logfile-70-512");
    EXPECT_EQ(rows[1].id, "ntfs-logfile-70-4608");
    EXPECT_EQ(rows[0].notes.back(), "$LogFile in-page offset: 0x200");
    EXPECT_EQ(rows[1].notes.back(), "$LogFile in-page offset: 0x200");
    EXPECT_EQ(rows[1].resident_data->size(), 400u);
}

TEST(LogFileScanner, ImplausibleHeadersAndImagesWithoutRows) {
    auto at42 = image({});
    // Offset 20 holds the first attribute's offset, and offset 6 the update sequence count. Each
    // changed image, the directory (flags 0x0003) and the name "." must all give no row.
    put16(at42, 20, 42);
    auto at32 = image({});
    put16(at32, 20, 32);
    auto no_array = image({});
    put16(no_array, 6, 1);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"first attribute at 42", at42},
        {"first attribute at 32", at32},
        {"update sequence count 1", no_array},
        {"a directory", image({70, u"folder", 0, 0x0003})},
        {"only the name '.'", image({70, u"."})},
    };
    for (const auto& [what, img] : cases)
        EXPECT_TRUE(Scan{}.run(pages({log_page({{0x100, img}})})).empty()) << what;
}

TEST(LogFileScanner, StopsAt512Rows) {
    std::vector<std::vector<uint8_t>> list;
    // 200 pages with three images each give 600 distinct records, more than the 512 rows kept.
    for (uint32_t i = 0; i < 600; i += 3)
        list.push_back(log_page({{0x100, image({1000 + i, u"f.txt"})},
                                 {0x500, image({1001 + i, u"f.txt"})},
                                 {0x900, image({1002 + i, u"f.txt"})}}));
    EXPECT_EQ(Scan{}.run(pages(list)).size(), 512u);
}

// A page torn in its third stride: the first two strides are repaired, so an image inside them decodes
// with its own bytes.
TEST(LogFileScanner, TornPageKeepsTheStridesBeforeTheTear) {
    auto page = log_page({{0x100, image({70, u"memo.txt", 500})}});
    // 1534 is the last two bytes of the third 512-byte stride, so the check value stored there no
    // longer matches.
    put16(page, 3 * 512 - 2, 0xBEEF);
    const auto rows = Scan{}.run(page);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].resident_data);
    std::vector<uint8_t> want(500);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>('A' + i % 26);
    EXPECT_EQ(*rows[0].resident_data, want);
}

TEST(FixupUpToMismatch, RepairsTheStridesBeforeTheFirstMismatch) {
    auto page = log_page({{0x100, std::vector<uint8_t>(2000, 0x11)}});
    put16(page, 3 * 512 - 2, 0xBEEF);
    auto all_or_nothing = page;
    EXPECT_FALSE(apply_fixup(all_or_nothing).ok());
    // On a mismatch, apply_fixup leaves the whole page as it was.
    EXPECT_EQ(all_or_nothing, page);
    const auto r = apply_fixup_up_to_mismatch(page);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "update sequence check mismatch; record is torn or overwritten");
    // Bytes 510 and 1022 are restored to 0x11, while 1534 keeps 0xEF, the low byte of the 0xBEEF
    // written there.
    EXPECT_EQ(page[510], 0x11);
    EXPECT_EQ(page[1022], 0x11);
    EXPECT_EQ(page[1534], 0xEF);
    auto whole = log_page({{0x100, std::vector<uint8_t>(2000, 0x11)}});
    EXPECT_TRUE(apply_fixup_up_to_mismatch(whole).ok());
    EXPECT_EQ(whole[1534], 0x11);
    // Seven bytes are too few for the header that the fixup reads.
    std::vector<uint8_t> tiny(7, 0);
    EXPECT_EQ(apply_fixup_up_to_mismatch(tiny).error().text, "unexpected end of structure");
}

}  // namespace
}  // namespace bcx
