// Descriptor tags, the copy map over a journal built in memory, and the inode lookup.
#include <gtest/gtest.h>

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
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("ext journal block 3"), std::string::npos);
}

TEST_F(Journal, NoJournalInodeLeavesTheMapEmpty) {
    img.inode(8, 0, 0, 0);
    put_block(1, descriptor(10, {{5, kLast}}, 8, 1024));
    put_block(2, table_copy(2048, {300, 301}));
    EXPECT_FALSE(lookup(12).has_value());
    EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace bcx
