// Descriptor tags, the copy map over a journal built in memory, and the inode lookup.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "ext/folder_history.h"
#include "ext/journal_copies.h"
#include "ext/test_image.h"

namespace bcx {
namespace {

using namespace ext_testing;

constexpr uint8_t kEscaped = 1, kSameUuid = 2, kLast = 8;

struct TagSpec {
    uint64_t block;
    uint8_t flags;
};

// Tags as written by a journal with the given tag size (8, 12 or 16); a UUID follows a tag
// without the same-UUID flag.
std::vector<uint8_t> descriptor(uint32_t sequence, const std::vector<TagSpec>& tags, size_t tag_size, size_t bytes) {
    std::vector<uint8_t> d(bytes, 0);
    put32be(d, 0, kJournalMagic);
    put32be(d, 4, 1);
    put32be(d, 8, sequence);
    size_t at = 12;
    for (const TagSpec& t : tags) {
        put32be(d, at, static_cast<uint32_t>(t.block));
        d[at + 7] = t.flags;
        if (tag_size >= 12) put32be(d, at + 8, static_cast<uint32_t>(t.block >> 32));
        at += tag_size;
        if (!(t.flags & kSameUuid)) {
            std::fill(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + 16), 0xAB);
            at += 16;
        }
    }
    return d;
}

struct TagCase {
    const char* name;
    size_t tag_size;
    bool is_64bit, csum_v3;
};

class Tags : public ::testing::TestWithParam<TagCase> {};

TEST_P(Tags, ReadInOrderWithTheUuidSkippedAfterTheFirst) {
    const TagCase& c = GetParam();
    const uint64_t high = c.is_64bit ? (5ull << 32) : 0;
    const auto d = descriptor(7, {{high + 10, 0}, {high + 11, kSameUuid | kEscaped}, {12, kSameUuid | kLast}, {13, kSameUuid}},
                              c.tag_size, 1024);
    const auto tags = ext_parse_journal_tags(d, c.is_64bit, c.csum_v3);
    const std::vector<JournalTag> want{{high + 10, false}, {high + 11, true}, {12, false}};
    EXPECT_EQ(tags, want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Tags,
                         ::testing::Values(TagCase{"Eight", 8, false, false}, TagCase{"Twelve", 12, true, false},
                                           TagCase{"SixteenCsumV3", 16, false, true},
                                           TagCase{"Sixteen64Bit", 16, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tags, AtMost4096AndNonePastTheBlock) {
    const auto big = descriptor(1, {}, 8, 65536);
    auto d = big;
    for (size_t i = 0; i < 8000; ++i) {
        put32be(d, 12 + 8 * i, 9);
        d[12 + 8 * i + 7] = kSameUuid;
    }
    EXPECT_EQ(ext_parse_journal_tags(d, false, false).size(), 4096u);
    auto small = descriptor(1, {{9, kSameUuid}, {9, kSameUuid}}, 8, 1024);
    small.resize(12 + 8 + 7);  // the second tag is cut off by the block's end
    EXPECT_EQ(ext_parse_journal_tags(small, false, false).size(), 1u);
}

// A 1 KiB-block volume whose inode 8 holds a journal of 40 blocks at blocks 100 to 139; the inode
// table is blocks 4 to 7 (eight inodes per block).
class Journal : public ::testing::Test {
protected:
    static constexpr uint32_t kFirst = 100;
    static constexpr uint32_t kBlocks = 40;

    Journal() {
        std::vector<uint32_t> words(15, 0);
        for (uint32_t i = 0; i < 12; ++i) words[i] = kFirst + i;
        words[12] = 90;  // single indirect: the rest
        for (uint32_t i = 12; i < kBlocks; ++i) put32(img.bytes, img.block_at(90) + 4 * (i - 12), kFirst + i);
        img.inode(8, kFileMode, kBlocks * 1024, 1, words);
        put32be(img.bytes, img.block_at(kFirst), kJournalMagic);
        put32be(img.bytes, img.block_at(kFirst) + 4, 4);
        put32be(img.bytes, img.block_at(kFirst) + 12, 1024);
        put32be(img.bytes, img.block_at(kFirst) + 24, 402);
    }

    void put_block(uint32_t journal_index, const std::vector<uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), img.bytes.begin() + static_cast<std::ptrdiff_t>(img.block_at(kFirst + journal_index)));
    }
    // A copy of inode-table block 5 (inodes 9 to 16) holding inode 12 as given.
    std::vector<uint8_t> table_copy(uint32_t size, std::vector<uint32_t> words) {
        std::vector<uint8_t> b(1024, 0);
        Image::inode_into(b, 3 * 128, kFileMode, size, 1, words, 0);
        return b;
    }
    std::optional<JournalInodeCopy> lookup(uint32_t n) {
        source = img.source();
        auto sb = ext_read_superblock(source);
        EXPECT_TRUE(sb.ok());
        ext_build_journal_copy_map(source, *sb, map, warnings);
        return ext_journal_inode_lookup(source, *sb, map, n, warnings);
    }

    Image img;
    ScanSource source;
    JournalCopyMap map;
    std::vector<std::string> warnings;
};

// A journal can log one folder inode thousands of times, most copies with the same map: a history
// reads and keeps each map once, and answers for every copy as before.
TEST_F(Journal, AFolderHistoryKeepsEachMapOnce) {
    const auto folder_copy = [](uint32_t generation, std::vector<uint32_t> words) {
        std::vector<uint8_t> b(1024, 0);
        Image::inode_into(b, 3 * 128, kDirMode, 1024 * static_cast<uint32_t>(words.size()), 1, words, 0);
        put32(b, 3 * 128 + 0x64, generation);
        return b;
    };
    // Index 1: 24 copies of life 7 mapping block 300; index 26: one of life 9 mapping 301 and 302.
    std::vector<TagSpec> tags(24, TagSpec{5, kSameUuid});
    tags.front().flags = 0;
    tags.back().flags = kSameUuid | kLast;
    put_block(1, descriptor(401, tags, 8, 1024));
    for (uint32_t i = 0; i < 24; ++i) put_block(2 + i, folder_copy(7, {300}));
    put_block(26, descriptor(402, {{5, kLast}}, 8, 1024));
    put_block(27, folder_copy(9, {301, 302}));
    source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    ext_build_journal_copy_map(source, *sb, map, warnings);
    const FolderHistory history = ext_folder_history(source, *sb, map, 12, warnings, nullptr);
    EXPECT_EQ(history.maps_kept(), 2u);
    const uint32_t s401 = map.serial(401), s402 = map.serial(402);
    EXPECT_TRUE(history.held(7, 300, s401));
    EXPECT_FALSE(history.held(7, 301, s401));
    EXPECT_EQ(history.life_holding(302, s402), 9u);
    EXPECT_EQ(history.last_blocks(7), (std::vector<BlockRun>{{.start = 300, .count = 1}}));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Journal, NewestTransactionWinsOverTheLastFound) {
    // After a wrap the physically last descriptor is old: sequence 383 at index 10, 401 at index 1.
    put_block(1, descriptor(401, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(2048, {300, 301}));
    put_block(10, descriptor(383, {{5, kLast}}, 8, 1024));
    put_block(11, table_copy(1024, {400}));
    auto got = lookup(12);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->inode.size, 2048u);
    ASSERT_EQ(got->file.runs.size(), 1u);
    EXPECT_EQ(got->file.runs[0].lcn, 300u);
    EXPECT_TRUE(warnings.empty());
}

// Journal block i is the inode's file block i: behind a hole in its map no block is counted as
// one of the journal, so the copy logged behind the hole is not read as one.
TEST_F(Journal, AHoleInTheJournalsMapEndsIt) {
    put32(img.bytes, img.inode_at(8) + 0x28 + 4 * 3, 0);
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(2048, {300, 301}));
    put_block(4, descriptor(11, {{5, kLast}}, 8, 1024));
    put_block(5, table_copy(1024, {400}));
    auto got = lookup(12);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->inode.size, 2048u);
    EXPECT_EQ(got->file.runs[0].lcn, 300u);
}

TEST_F(Journal, SequenceNumbersCompareAcrossTheirWrap) {
    put32be(img.bytes, img.block_at(kFirst) + 24, 5);
    put_block(1, descriptor(3, {{5, kLast}}, 8, 1024));  // after 0xFFFFFFF0: newer
    put_block(2, table_copy(2048, {300, 301}));
    put_block(10, descriptor(0xFFFFFFF0u, {{5, kLast}}, 8, 1024));
    put_block(11, table_copy(1024, {400}));
    auto got = lookup(12);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->inode.size, 2048u);
}

TEST_F(Journal, NewerCopyWithoutAMapFallsBackToAnOlderOne) {
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(3000, {300, 301, 302}));
    put_block(3, descriptor(11, {{5, kLast}}, 8, 1024));
    put_block(4, table_copy(3000, {}));  // map already cleared
    put_block(5, descriptor(12, {{5, kLast}}, 8, 1024));
    put_block(6, table_copy(0, {310}));  // size already zero
    auto got = lookup(12);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->inode.size, 3000u);
    EXPECT_EQ(got->file.runs[0].lcn, 300u);
    EXPECT_FALSE(lookup(13).has_value());  // no copy holds a file there
}

TEST_F(Journal, EscapedCopyGetsTheMagicBack) {
    std::vector<uint8_t> logged(1024, 0x11);
    put_block(1, descriptor(10, {{300, kEscaped}}, 8, 1024));
    logged[0] = logged[1] = logged[2] = logged[3] = 0;
    put_block(2, logged);
    source = img.source();
    auto sb = ext_read_superblock(source);
    ext_build_journal_copy_map(source, *sb, map, warnings);
    const auto* copies = map.copies_of(300);
    ASSERT_NE(copies, nullptr);
    auto bytes = map.bytes_of(source, *sb, copies->front());
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ((*bytes)[0], 0xC0);
    EXPECT_EQ((*bytes)[3], 0x98);
    EXPECT_EQ((*bytes)[4], 0x11);
}

TEST_F(Journal, TagsPastTheEndStopTheBuildingAtTheLastBlock) {
    std::vector<TagSpec> tags;
    for (uint64_t b = 500; b < 520; ++b) tags.push_back({b, kSameUuid});
    put_block(30, descriptor(10, tags, 8, 1024));
    source = img.source();
    auto sb = ext_read_superblock(source);
    ext_build_journal_copy_map(source, *sb, map, warnings);
    EXPECT_NE(map.copies_of(508), nullptr);  // logged in index 39, the last block
    EXPECT_EQ(map.copies_of(509), nullptr);
}

TEST_F(Journal, WrongBlockSizeOrMagicLeavesTheMapEmpty) {
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(2048, {300, 301}));
    put32be(img.bytes, img.block_at(kFirst) + 12, 4096);
    EXPECT_FALSE(lookup(12).has_value());
    EXPECT_TRUE(map.built());
    EXPECT_TRUE(map.empty());
}

TEST_F(Journal, UnreadableJournalBlockIsSkippedWithAWarning) {
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(1024, {300}));
    put_block(4, descriptor(11, {{5, kLast}}, 8, 1024));
    put_block(5, table_copy(2048, {301, 302}));
    auto device = std::make_shared<FaultyDevice>(
        img.bytes, std::vector<FaultyDevice::Range>{{img.block_at(kFirst + 3), 1}});
    source = make_scan_source(VolumeInfo{}, device);
    auto sb = ext_read_superblock(source);
    ext_build_journal_copy_map(source, *sb, map, warnings);
    auto got = ext_journal_inode_lookup(source, *sb, map, 12, warnings);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->inode.size, 2048u);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("ext journal block 3"), std::string::npos);
    EXPECT_EQ(warnings[1], fmt::format(fmt::runtime(kExtJournalBlocksUnreadableWarning), 1));
}

TEST_F(Journal, NoJournalInodeLeavesTheMapEmpty) {
    img.inode(8, 0, 0, 0);
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(2048, {300, 301}));
    EXPECT_FALSE(lookup(12).has_value());
    EXPECT_TRUE(map.empty());
}

// Where the journal could not all be reached the map keeps what was read and one warning says what
// was missed; no block past the volume's end is read. The journal of `Journal` logs block 5 at
// index 2 and block 6 at index 31; the device fails every read past the volume's end, and the reads
// the case names.
struct ReachCase {
    const char* name;
    bool has_journal;                          // the superblock's feature
    std::vector<FaultyDevice::Range> bad;      // reads touching these fail
    std::optional<uint32_t> volume_blocks;     // the partition's length, when shorter than the image
    std::vector<std::string> want_warnings;
    bool early_copy, late_copy;                // copies at index 2 and 31 indexed
    uint64_t want_failed_reads;
    CoreError failure = CoreError::from_errno(5);  // of the reads of `bad`
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

FaultyDevice::Range block_range(uint64_t block) { return {block * 1024, 1024}; }

const std::string kIoText = core_error_display(CoreError::from_errno(5));
// What a damaged image file's reader answers for bytes its map sends past the file's end: no I/O
// error, yet a read that failed.
const CoreError kDamagedImageRead = CoreError::image_read(
    "The VHD image \"/imgs/disk.vhd\" is damaged: block 0 (byte offset 1099511627776) lies outside the file");
const std::string kDamagedText = core_error_display(kDamagedImageRead);
std::string unreadable_warning(const std::string& why = kIoText) {
    return fmt::format(fmt::runtime(kExtJournalUnreadableWarning), why);
}
std::string block_warning(uint64_t index, const std::string& why = kIoText) {
    return "ext journal block " + std::to_string(index) + " could not be read and was skipped: " + why;
}

class JournalReach : public Journal, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(JournalReach, OneWarningSaysWhatWasMissed) {
    const ReachCase& c = GetParam();
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(1024, {300}));
    put_block(30, descriptor(11, {{6, kLast}}, 8, 1024));
    put_block(31, table_copy(2048, {301, 302}));
    if (c.has_journal) put32(img.bytes, 1024 + 0x5C, 0x4);
    std::vector<FaultyDevice::Range> bad = c.bad;
    VolumeInfo volume;
    if (c.volume_blocks) {
        volume.total_bytes = uint64_t{*c.volume_blocks} * 1024;
        bad.push_back({*volume.total_bytes, img.bytes.size() - *volume.total_bytes});
    }
    auto device = std::make_shared<FaultyDevice>(img.bytes, bad, false, c.failure);
    source = make_scan_source(volume, device);
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    ext_build_journal_copy_map(source, *sb, map, warnings);
    EXPECT_EQ(warnings, c.want_warnings);
    EXPECT_EQ(map.copies_of(5) != nullptr, c.early_copy);
    EXPECT_EQ(map.copies_of(6) != nullptr, c.late_copy);
    EXPECT_EQ(device->failed_reads(), c.want_failed_reads);
}

const FaultyDevice::Range kInode8{4 * 1024 + 7 * 128, 128};

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReach,
    ::testing::Values(
        ReachCase{"WholeAndReadable", true, {}, std::nullopt, {}, true, true, 0},
        ReachCase{"InodeUnreadable", true, {kInode8}, std::nullopt, {unreadable_warning()}, false, false, 1},
        // No journal announced: inode 8 is nothing to miss.
        ReachCase{"InodeUnreadableWithoutAJournal", false, {kInode8}, std::nullopt, {}, false, false, 1},
        ReachCase{"IndirectMapBlockUnreadable", true, {block_range(90)}, std::nullopt, {unreadable_warning()},
                  false, false, 1},
        ReachCase{"SuperblockUnreadable", true, {block_range(100)}, std::nullopt, {unreadable_warning()}, false,
                  false, 1},
        ReachCase{"SuperblockPastTheEnd", true, {}, 100, {std::string(kExtJournalPastEndWarning)}, false, false, 0},
        ReachCase{"LaterBlocksPastTheEnd", true, {}, 120,
                  {fmt::format(fmt::runtime(kExtJournalPartPastEndWarning), 20)}, true, false, 0},
        ReachCase{"LaterBlocksUnreadable", true, {block_range(103), block_range(110)}, std::nullopt,
                  {block_warning(3), block_warning(10), fmt::format(fmt::runtime(kExtJournalBlocksUnreadableWarning), 2)},
                  true, true, 2},
        // The end of the volume cost more than the block: it alone is summed up.
        ReachCase{"UnreadableAndPastTheEnd", true, {block_range(103)}, 120,
                  {block_warning(3), fmt::format(fmt::runtime(kExtJournalPartPastEndWarning), 20)}, true, false, 1},
        // The journal's last block is the volume's: nothing lies past it.
        ReachCase{"EndingWithTheVolume", true, {}, 140, {}, true, true, 0},
        // An image file's damage fails a read as a device does, in the image's words.
        ReachCase{"InodeOnADamagedImage", true, {kInode8}, std::nullopt, {unreadable_warning(kDamagedText)}, false,
                  false, 1, kDamagedImageRead},
        ReachCase{"IndirectMapBlockOnADamagedImage", true, {block_range(90)}, std::nullopt,
                  {unreadable_warning(kDamagedText)}, false, false, 1, kDamagedImageRead},
        ReachCase{"SuperblockOnADamagedImage", true, {block_range(100)}, std::nullopt,
                  {unreadable_warning(kDamagedText)}, false, false, 1, kDamagedImageRead},
        ReachCase{"LaterBlocksOnADamagedImage", true, {block_range(103), block_range(110)}, std::nullopt,
                  {block_warning(3, kDamagedText), block_warning(10, kDamagedText),
                   fmt::format(fmt::runtime(kExtJournalBlocksUnreadableWarning), 2)},
                  true, true, 2, kDamagedImageRead}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal that is not there, or is damaged rather than out of reach, is no loss to warn of.
TEST_F(Journal, NoJournalOrABadOneGivesNoWarning) {
    struct Case {
        const char* name;
        std::function<void(Image&)> patch;
        std::optional<uint32_t> volume_blocks;
    };
    const std::vector<Case> cases{
        {"EmptyInode", [](Image& i) { i.inode(8, 0, 0, 0); }, std::nullopt},
        {"EmptyInodePastTheEnd", [](Image& i) { i.inode(8, 0, 0, 0); }, 50},
        {"BadMagic", [](Image& i) { put32be(i.bytes, i.block_at(kFirst), 0x12345678); }, std::nullopt},
        {"BadMagicAndCut", [](Image& i) { put32be(i.bytes, i.block_at(kFirst), 0x12345678); }, 120},
        // Past a hole no block counts as the journal's: the volume's end lies beyond what was read.
        {"HoleBeforeTheEnd", [](Image& i) { put32(i.bytes, i.inode_at(8) + 0x28 + 4 * 3, 0); }, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = img;
        put32(image.bytes, 1024 + 0x5C, 0x4);
        c.patch(image);
        VolumeInfo volume;
        if (c.volume_blocks) volume.total_bytes = uint64_t{*c.volume_blocks} * 1024;
        const ScanSource cut = make_scan_source(volume, std::make_shared<MemoryDevice>(image.bytes));
        auto sb = ext_read_superblock(cut);
        ASSERT_TRUE(sb.ok());
        JournalCopyMap built;
        std::vector<std::string> said;
        ext_build_journal_copy_map(cut, *sb, built, said);
        EXPECT_TRUE(built.built());
        EXPECT_EQ(said, std::vector<std::string>{});
    }
}

TEST(JournalWarnings, ReadAsAUserReadsThem) {
    EXPECT_EQ(std::string(kExtJournalPastEndWarning),
              "The ext journal lies past the volume's end and was not read, so removed files whose block maps only "
              "the journal kept cannot be listed");
    EXPECT_EQ(fmt::format(fmt::runtime(kExtJournalPartPastEndWarning), 2048),
              "The ext journal runs past the volume's end after its first 2048 blocks and was read only up to there, "
              "so removed files whose block maps only the rest of the journal kept cannot be listed");
    EXPECT_EQ(fmt::format(fmt::runtime(kExtJournalUnreadableWarning), kIoText),
              "The ext journal could not be read, so removed files whose block maps only the journal kept cannot be "
              "listed: " + kIoText);
    EXPECT_EQ(fmt::format(fmt::runtime(kExtJournalBlocksUnreadableWarning), 3),
              "3 of the ext journal's blocks could not be read, so removed files whose block maps only the journal "
              "kept may not all be listed");
}

}  // namespace
}  // namespace bcx
