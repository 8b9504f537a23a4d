// Superblock summary, inode records and their location, and the inode-table block set.
#include <gtest/gtest.h>

#include <algorithm>

#include "ext/ext_volume.h"
#include "ext/test_image.h"

namespace bcx {
namespace {

using namespace ext_testing;

struct SuperCase {
    const char* name;
    uint32_t log_block_size;
    uint16_t inode_size;
    uint16_t desc_size;
    uint32_t incompat;
    uint32_t blocks_hi;
    uint64_t want_block_size, want_gdt, want_inode_size, want_desc_size, want_blocks;
};

class SuperblockFields : public ::testing::TestWithParam<SuperCase> {};

TEST_P(SuperblockFields, SummaryFollowsTheFields) {
    const SuperCase& c = GetParam();
    std::vector<uint8_t> sb(1024, 0);
    put32(sb, 0x04, 5000);
    put32(sb, 0x18, c.log_block_size);
    put32(sb, 0x20, 8192);
    put32(sb, 0x28, 128);
    put16(sb, 0x38, 0xEF53);
    put16(sb, 0x58, c.inode_size);
    put32(sb, 0x60, c.incompat);
    put16(sb, 0xFE, c.desc_size);
    put32(sb, 0x150, c.blocks_hi);
    auto got = parse_ext_superblock(ByteReader(sb));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->block_size, c.want_block_size);
    EXPECT_EQ(got->gdt_offset, c.want_gdt);
    EXPECT_EQ(got->inode_size, c.want_inode_size);
    EXPECT_EQ(got->desc_size, c.want_desc_size);
    EXPECT_EQ(got->blocks_count, c.want_blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuperblockFields,
    ::testing::Values(SuperCase{"OneKiB", 0, 256, 0, 0, 0, 1024, 2048, 256, 32, 5000},
                      SuperCase{"FourKiB", 2, 256, 64, 0x80, 0, 4096, 4096, 256, 64, 5000},
                      SuperCase{"SmallInodeSize", 2, 100, 0, 0, 0, 4096, 4096, 128, 32, 5000},
                      SuperCase{"ZeroInodeSize", 2, 0, 0, 0, 0, 4096, 4096, 128, 32, 5000},
                      SuperCase{"DescSizeWithout64Bit", 2, 128, 64, 0, 0, 4096, 4096, 128, 64, 5000},
                      SuperCase{"HighHalfIgnoredWithout64Bit", 2, 128, 0, 0, 1, 4096, 4096, 128, 32, 5000},
                      SuperCase{"HighHalfWith64Bit", 2, 128, 64, 0x80, 1, 4096, 4096, 128, 64, (1ull << 32) + 5000},
                      SuperCase{"LargestBlock", 6, 128, 0, 0, 0, 65536, 65536, 128, 32, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Superblock, RefusesWhatCannotBeAVolume) {
    struct Case {
        const char* what;
        size_t off;
        uint32_t value;
        int width;
    };
    const Case cases[] = {{"magic", 0x38, 0xEF54, 2},           {"block size shift past 64 KiB", 0x18, 7, 4},
                          {"block size shift 63", 0x18, 63, 4}, {"zero blocks", 0x04, 0, 4},
                          {"zero blocks per group", 0x20, 0, 4}, {"zero inodes per group", 0x28, 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image img;
        if (c.width == 2)
            put16(img.bytes, 1024 + c.off, static_cast<uint16_t>(c.value));
        else
            put32(img.bytes, 1024 + c.off, c.value);
        auto got = ext_read_superblock(img.source());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
    }
    auto short_source = source_over(std::vector<uint8_t>(1500, 0));
    auto got = ext_read_superblock(short_source);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::Io);
}

TEST(Inode, SizeHighCountsOnlyForRegularFiles) {
    std::vector<uint8_t> rec(128, 0);
    put32(rec, 4, 10);
    put32(rec, 0x6C, 1);
    put16(rec, 0, kDirMode);
    EXPECT_EQ(decode_ext_inode(rec)->size, 10u);
    put16(rec, 0, kFileMode);
    EXPECT_EQ(decode_ext_inode(rec)->size, (1ull << 32) + 10);
    put16(rec, 0x1A, 3);
    put32(rec, 0x20, kExtExtentsFlag);
    put32(rec, 0x28, 0xF30A);
    const auto inode = decode_ext_inode(rec);
    EXPECT_EQ(inode->link_count, 3);
    EXPECT_EQ(inode->flags, kExtExtentsFlag);
    EXPECT_EQ(inode->block_area[0], 0x0A);
    rec.resize(127);
    EXPECT_FALSE(decode_ext_inode(rec).has_value());
}

TEST(Inode, NumbersMapToGroupAndIndex) {
    Layout l;
    l.blocks_per_group = 256;
    l.inodes_per_group = 16;  // 2 blocks of table per group
    Image img(l);
    img.descriptor(1, 300, 310);
    img.inode(1, kFileMode, 111, 1);
    Image::inode_into(img.bytes, img.block_at(310), kFileMode, 222, 1, {}, 0);
    Image::inode_into(img.bytes, img.block_at(310) + 128, kDirMode, 333, 2, {}, 0);
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    EXPECT_EQ(ext_read_inode(source, *sb, 1)->size, 111u);
    EXPECT_EQ(ext_read_inode(source, *sb, 17)->size, 222u);
    EXPECT_EQ(ext_read_inode(source, *sb, 18)->size, 333u);
    auto loc = ext_locate_inode(source, *sb, 26);  // group 1, index 9: second table block, offset 128
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->block, 311u);
    EXPECT_EQ(loc->offset_in_block, 128u);
    auto zero = ext_read_inode(source, *sb, 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
    // Group 2 names no inode table.
    auto none = ext_read_inode(source, *sb, 33);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(Inode, HighHalvesOfDescriptorsCountFrom64Bytes) {
    std::vector<uint8_t> d(64, 0);
    put32(d, 0, 7);
    put32(d, 8, 9);
    put32(d, 0x20, 1);
    put32(d, 0x28, 2);
    EXPECT_EQ(ext_descriptor_inode_table(d, 64), (2ull << 32) + 9);
    EXPECT_EQ(ext_descriptor_block_bitmap(d, 64), (1ull << 32) + 7);
    EXPECT_EQ(ext_descriptor_inode_table(d, 32), 9u);
    EXPECT_EQ(ext_descriptor_block_bitmap(d, 32), 7u);
}

TEST(InodeTableBlocks, RangesClippedToTheVolume) {
    Layout l;
    l.blocks_per_group = 128;  // four groups of 512 blocks
    l.inodes_per_group = 16;   // two blocks per table
    Image img(l);
    img.descriptor(1, 0, 200);
    img.descriptor(2, 0, 0);     // no table: nothing
    img.descriptor(3, 0, 5000);  // beyond the volume: nothing
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    const ExtBlockRanges set = ext_inode_table_blocks(source, *sb);
    const std::vector<std::pair<uint64_t, uint64_t>> want{{4, 6}, {200, 202}};
    EXPECT_EQ(set.ranges(), want);
    EXPECT_TRUE(set.contains(5));
    EXPECT_FALSE(set.contains(6));
    EXPECT_FALSE(set.contains(0));
}

TEST(InodeTableBlocks, ForgedInodesPerGroupStaysARange) {
    Layout l;
    l.inodes_per_group = 0xFFFFFFFF;  // a table of billions of blocks
    Image img(l);
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    const ExtBlockRanges set = ext_inode_table_blocks(source, *sb);
    const std::vector<std::pair<uint64_t, uint64_t>> want{{4, 512}};
    EXPECT_EQ(set.ranges(), want);
}

TEST(InodeTableBlocks, OverlappingRangesMerge) {
    ExtBlockRanges r;
    r.add(10, 20);
    r.add(30, 40);
    r.add(15, 35);
    r.add(50, 50);
    const std::vector<std::pair<uint64_t, uint64_t>> want{{10, 40}};
    EXPECT_EQ(r.ranges(), want);
}

// Spans in any order come out as adding them one by one gives: sorted, touching and overlapping
// ones merged, empty ones dropped. A stop asked for before the gathering ends it.
TEST(BlockRanges, SpansInAnyOrderGatherAsAddingThemDoes) {
    using Spans = std::vector<ExtBlockRanges::Span>;
    Spans spans = {{30, 40}, {10, 20}, {15, 35}, {50, 50}, {40, 45}, {60, 61}, {150, 160}, {100, 200}, {7, 8}};
    for (uint64_t i = 0; i < 3000; ++i) spans.emplace_back(1000 + 2 * i, 1001 + 2 * i);  // low to high, gaps
    ExtBlockRanges added;
    for (const auto& [first, end] : spans) added.add(first, end);
    ASSERT_EQ(added.ranges().size(), 3004u);
    EXPECT_EQ(Spans(added.ranges().begin(), added.ranges().begin() + 4),
              (Spans{{7, 8}, {10, 45}, {60, 61}, {100, 200}}));
    Spans reversed(spans.rbegin(), spans.rend());
    Spans sorted = spans;
    std::sort(sorted.begin(), sorted.end());
    const StopFlag stop = new_stop_flag();
    for (const Spans& order : {spans, reversed, sorted}) {
        auto got = ExtBlockRanges::of(order, &stop);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->ranges(), added.ranges());
    }
    stop.request_stop();
    auto stopped = ExtBlockRanges::of(reversed, &stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is_stopped());
}

}  // namespace
}  // namespace bcx
