// The block bitmaps of every group gathered into one map of the volume's blocks.
#include <gtest/gtest.h>

#include <limits>

#include "ext/block_bitmap.h"
#include "ext/test_image.h"

namespace bcx {
namespace {

using namespace ext_testing;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

void set_bit(Image& img, uint64_t bitmap_block, uint64_t j) {
    img.bytes[img.block_at(bitmap_block) + j / 8] |= static_cast<uint8_t>(1u << (j % 8));
}

TEST(BlockBitmaps, SecondGroupReadFromItsOwnBitmap) {
    Layout l;
    l.log_block_size = 2;  // 4 KiB blocks, group 0 starts at block 0
    l.first_data_block = 0;
    l.blocks_count = 10000;
    l.blocks_per_group = 8192;
    l.bitmap_block = 3;
    Image img(l);
    img.descriptor(1, 5, 4);
    for (uint64_t j = 0; j < 8192; j += 2) set_bit(img, 3, j);
    set_bit(img, 5, 0);
    set_bit(img, 5, 1807);
    set_bit(img, 5, 1808);  // past the volume's last block: ignored
    auto got = ext_read_block_bitmaps(img.source(), true, kAll);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    const AllocationBitmap& map = **got;
    EXPECT_EQ(map.cluster_size, 4096u);
    EXPECT_EQ(map.base_offset, 0u);
    EXPECT_TRUE(map.is_allocated(0));
    EXPECT_FALSE(map.is_allocated(1));
    EXPECT_FALSE(map.is_allocated(8191));
    EXPECT_TRUE(map.is_allocated(8192));
    EXPECT_FALSE(map.is_allocated(8193));
    EXPECT_TRUE(map.is_allocated(9999));
    EXPECT_EQ(map.bits.size(), (10000u + 7) / 8);
}

TEST(BlockBitmaps, OneKiBGroupsStartAtTheFirstDataBlock) {
    // Bit j of group g stands for block 1 + g * blocks_per_group + j; block 0 stays in use.
    Layout l;
    l.blocks_count = 600;
    l.blocks_per_group = 256;
    Image img(l);
    img.descriptor(1, 300, 301);
    img.descriptor(2, 302, 303);
    set_bit(img, 3, 0);      // block 1
    set_bit(img, 300, 255);  // block 512
    auto got = ext_read_block_bitmaps(img.source(), true, kAll);
    ASSERT_TRUE(got.ok() && got->has_value());
    const AllocationBitmap& map = **got;
    EXPECT_TRUE(map.is_allocated(0));
    EXPECT_TRUE(map.is_allocated(1));
    EXPECT_FALSE(map.is_allocated(2));
    EXPECT_FALSE(map.is_allocated(256));  // last block of group 0
    EXPECT_FALSE(map.is_allocated(257));  // first of group 1
    EXPECT_TRUE(map.is_allocated(512));
    EXPECT_FALSE(map.is_allocated(513));  // group 2
    EXPECT_FALSE(map.is_allocated(599));
}

TEST(BlockBitmaps, LimitsAndMissingBitmaps) {
    Image img;
    auto one = ext_read_block_bitmaps(img.source(), true, 1);
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ((*one)->bits.size(), 1u);
    auto none = ext_read_block_bitmaps(img.source(), true, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto unlimited = ext_read_block_bitmaps(img.source(), false, 0);
    ASSERT_TRUE(unlimited.ok() && unlimited->has_value());

    Layout l;
    l.blocks_per_group = 256;
    Image last_zero(l);
    last_zero.descriptor(1, 0, 301);  // the last group names no bitmap
    auto zero = ext_read_block_bitmaps(last_zero.source(), true, kAll);
    ASSERT_TRUE(zero.ok());
    EXPECT_FALSE(zero->has_value());
}

TEST(BlockBitmaps, BitsPastOneBitmapBlockStayInUse) {
    Layout l;
    l.blocks_count = 12000;
    l.blocks_per_group = 10000;  // corrupt: a 1 KiB bitmap holds 8,192 bits
    Image img(l);
    img.descriptor(1, 9000, 9001);
    auto got = ext_read_block_bitmaps(img.source(), true, kAll);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_FALSE((*got)->is_allocated(8192));
    EXPECT_TRUE((*got)->is_allocated(8193));
    EXPECT_TRUE((*got)->is_allocated(10000));
    EXPECT_FALSE((*got)->is_allocated(10001));
}

TEST(BlockBitmaps, ReadFailuresAreErrors) {
    Image img;
    auto device = std::make_shared<FaultyDevice>(img.bytes, std::vector<FaultyDevice::Range>{{3 * 1024, 1}});
    auto got = ext_read_block_bitmaps(make_scan_source(VolumeInfo{}, device), true, kAll);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::Io);
}

}  // namespace
}  // namespace bcx
