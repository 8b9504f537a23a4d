// The block bitmaps of every group gathered into one map of the volume's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "ext/block_bitmap.h"
#include "ext/test_image.h"
#include "records/stop_flag.h"
#include "tests/support/fixture.h"
#include "tests/support/stop_at_failed_read.h"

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
    EXPECT_FALSE(map.partial);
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
    EXPECT_TRUE((*got)->partial);  // those bits were never read
}

// One damaged group, each in turn: its descriptor or bitmap block cannot be read, or the bitmap
// block lies past the medium or past the file system's last block (zeros there would read as
// free). That group stays in use in the carving map and unknown in the rating map; the other
// groups are read, and both maps say they are partial.
TEST(BlockBitmaps, OneDamagedGroupLeavesTheOthersRead) {
    constexpr uint32_t kGroups = 4;
    constexpr uint32_t kPerGroup = 256;  // 1 KiB blocks, groups from block 1
    Layout l;
    l.blocks_count = 1 + kGroups * kPerGroup;
    l.blocks_per_group = kPerGroup;
    l.image_blocks = l.blocks_count + 8;  // the medium goes on past the file system
    const auto bitmap_of = [](uint32_t g) { return 300 + g; };
    const auto block_of = [](uint32_t g, uint64_t j) { return 1 + g * kPerGroup + j; };
    enum class Damage { DescriptorUnreadable, BitmapUnreadable, BitmapPastTheMedium, BitmapPastTheFileSystem };
    const std::pair<const char*, Damage> damages[] = {
        {"descriptor unreadable", Damage::DescriptorUnreadable},
        {"bitmap unreadable", Damage::BitmapUnreadable},
        {"bitmap past the medium", Damage::BitmapPastTheMedium},
        {"bitmap past the file system", Damage::BitmapPastTheFileSystem},
    };
    const StopFlag stop = new_stop_flag();
    const std::vector<ByteRange> whole = {{0, uint64_t{l.blocks_count} * 1024}};
    for (const auto& [name, damage] : damages) {
        for (uint32_t bad = 0; bad < kGroups; ++bad) {
            SCOPED_TRACE(::testing::Message() << name << ", group " << bad);
            Image img(l);
            for (uint32_t g = 0; g < kGroups; ++g) {
                img.descriptor(g, bitmap_of(g), 4);
                for (uint64_t j = 0; j < kPerGroup; j += 3) set_bit(img, bitmap_of(g), j);  // a third in use
            }
            std::vector<FaultyDevice::Range> bad_reads;
            switch (damage) {
                case Damage::DescriptorUnreadable: bad_reads.push_back({img.gdt() + bad * img.desc_size(), 1}); break;
                case Damage::BitmapUnreadable: bad_reads.push_back({bitmap_of(bad) * 1024ull, 1}); break;
                case Damage::BitmapPastTheMedium: img.descriptor(bad, 0xFFFFFF00, 4); break;
                case Damage::BitmapPastTheFileSystem: img.descriptor(bad, l.blocks_count + 2, 4); break;
            }
            const ScanSource source = make_scan_source(VolumeInfo{}, std::make_shared<FaultyDevice>(img.bytes, bad_reads));

            auto carving = ext_read_block_bitmaps(source, true, kAll);
            ASSERT_TRUE(carving.ok() && carving->has_value());
            const AllocationBitmap& map = **carving;
            EXPECT_TRUE(map.partial);
            auto rating = ext_read_blocks_in_use(source, whole, &stop);
            ASSERT_TRUE(rating.ok() && rating->has_value());
            EXPECT_TRUE((*rating)->partial);
            for (uint32_t g = 0; g < kGroups; ++g) {
                for (uint64_t j = 0; j < kPerGroup; ++j) {
                    const uint64_t block = block_of(g, j);
                    const bool in_use = j % 3 == 0;
                    ASSERT_EQ(map.is_allocated(block), g == bad || in_use) << "block " << block;
                    ASSERT_EQ(covered_unit_in_use(**rating, block * 1024, 1024), g != bad && in_use) << "block " << block;
                }
            }
        }
    }
}

// Only a superblock that cannot be read, or a map of which no group could be read, ends the map.
TEST(BlockBitmaps, AnUnreadableSuperblockOrNoGroupReadIsAnError) {
    Image img;
    auto device = std::make_shared<FaultyDevice>(img.bytes, std::vector<FaultyDevice::Range>{{1024, 1}});
    auto got = ext_read_block_bitmaps(make_scan_source(VolumeInfo{}, device), true, kAll);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::Io);

    Layout l;
    l.blocks_count = 1 + 2 * 256;
    l.blocks_per_group = 256;
    Image two(l);
    two.descriptor(0, 300, 4);
    two.descriptor(1, 301, 4);
    const std::vector<FaultyDevice::Range> bitmaps = {{300 * 1024, 1}, {301 * 1024, 1}};
    auto none = ext_read_block_bitmaps(make_scan_source(VolumeInfo{}, std::make_shared<FaultyDevice>(two.bytes, bitmaps)),
                                       true, kAll);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(core_error_display(none.error()), "no block group's bitmap could be read");
}

// A kernel-made ext4 of 4,096 blocks (16 MiB) whose superblock claims more blocks than the medium
// holds: the maps cover what is on the medium and no more, and read the same bits there.
TEST(BlockBitmaps, ABlockCountPastTheMediumSizesNoMap) {
    const std::vector<uint8_t> image = testing::load_fixture("ext/ext4_kernel.img.gz");
    ASSERT_EQ(image.size(), 4096u * 4096);
    const AllocationBitmap whole = *ext_read_block_bitmaps(source_over(image), true, kAll).value();
    const uint64_t counts[] = {4096, 16 * 4096, uint64_t{1} << 40};
    for (const uint64_t count : counts) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> bytes = image;
        put32(bytes, 1024 + 0x04, static_cast<uint32_t>(count));        // s_blocks_count_lo
        put32(bytes, 1024 + 0x150, static_cast<uint32_t>(count >> 32));  // s_blocks_count_hi (64bit)
        auto dense = ext_read_block_bitmaps(source_over(bytes), true, kAll);
        ASSERT_TRUE(dense.ok() && dense->has_value());
        EXPECT_EQ((*dense)->bits, whole.bits);
        const StopFlag stop = new_stop_flag();
        auto pieces = ext_read_blocks_in_use(source_over(bytes), {{0, kAll / 2}}, &stop);
        ASSERT_TRUE(pieces.ok() && pieces->has_value());
        ASSERT_EQ((*pieces)->pieces.size(), 1u);
        EXPECT_EQ((*pieces)->pieces[0].bits, whole.bits);
        EXPECT_TRUE((*pieces)->partial);  // the range reaches past the medium
    }
}

// Only the groups the ranges fall in are read, each into a piece of its own span.
TEST(BlockBitmaps, PiecesOfTheGroupsTheRangesFallIn) {
    Layout l;
    l.blocks_count = 2048;  // 1 KiB blocks, 8 groups of 256 from block 1
    l.blocks_per_group = 256;
    Image img(l);
    for (uint32_t g = 1; g < 8; ++g) img.descriptor(g, 300 + g, 4);
    img.descriptor(5, 0, 4);  // names no bitmap: unknown
    set_bit(img, 302, 10);    // block 1 + 2 * 256 + 10 = 523
    set_bit(img, 305, 0);
    const StopFlag stop = new_stop_flag();
    const std::vector<ByteRange> ranges = {{520 * 1024, 8 * 1024}, {1300 * 1024, 2 * 1024}, {700 * 1024, 1024}};
    auto got = ext_read_blocks_in_use(img.source(), ranges, &stop);
    ASSERT_TRUE(got.ok() && got->has_value());
    const AllocationPieces& map = **got;
    ASSERT_EQ(map.pieces.size(), 2u);  // groups 2 (blocks 513-768) and 5 (1281-1536)
    EXPECT_EQ(map.pieces[0].base_offset, 513u * 1024);
    EXPECT_EQ(map.pieces[0].bits.size(), 32u);
    EXPECT_EQ(map.pieces[1].base_offset, 1281u * 1024);
    EXPECT_TRUE(map.partial);  // group 5's bitmap is unknown
    EXPECT_TRUE(covered_unit_in_use(map, 523 * 1024, 1));
    EXPECT_FALSE(covered_unit_in_use(map, 524 * 1024, 100 * 1024));
    EXPECT_FALSE(covered_unit_in_use(map, 1281 * 1024, 1024));

    auto whole_volume = ext_read_blocks_in_use(img.source(), {{0, 10 * 1024}}, &stop);
    ASSERT_TRUE(whole_volume.ok() && whole_volume->has_value());
    EXPECT_FALSE((*whole_volume)->partial);
}

TEST(BlockBitmaps, BigallocBitsStandForClusters) {
    // 1 KiB blocks in clusters of 16 (log cluster size 4), 256 clusters per group.
    Layout l;
    l.first_data_block = 0;
    l.blocks_count = 4096;
    l.blocks_per_group = 4096;
    Image img(l);
    put32(img.bytes, 1024 + 0x1C, 4);      // s_log_cluster_size
    put32(img.bytes, 1024 + 0x24, 256);    // s_clusters_per_group
    put32(img.bytes, 1024 + 0x64, 0x200);  // RO_COMPAT_BIGALLOC
    set_bit(img, 3, 0);
    set_bit(img, 3, 100);  // blocks 1600 to 1615
    auto got = ext_read_block_bitmaps(img.source(), true, kAll);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->cluster_size, 16u * 1024);
    EXPECT_EQ((*got)->bits.size(), 32u);
    EXPECT_TRUE((*got)->is_allocated(100));
    EXPECT_FALSE((*got)->is_allocated(101));
    const StopFlag stop = new_stop_flag();
    auto pieces = ext_read_blocks_in_use(img.source(), {{1615 * 1024, 2 * 1024}}, &stop);
    ASSERT_TRUE(pieces.ok() && pieces->has_value());
    EXPECT_TRUE(covered_unit_in_use(**pieces, 1615 * 1024, 1024));
    EXPECT_FALSE(covered_unit_in_use(**pieces, 1616 * 1024, 1024));

    // Layouts no driver writes give no map, as an error the scan turns into its warning.
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
    };
    const Case bad[] = {
        {"cluster smaller than a block", 0x1C, 0},
        {"group not whole clusters", 0x24, 255},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = img.bytes;
        put32(bytes, 1024 + c.offset, c.value);
        if (c.offset == 0x1C) put32(bytes, 1024 + 0x18, 1);  // 2 KiB blocks, 1 KiB clusters
        EXPECT_FALSE(ext_read_block_bitmaps(source_over(bytes), true, kAll).ok());
        EXPECT_FALSE(ext_read_blocks_in_use(source_over(bytes), {{0, 1024}}, &stop).ok());
    }
    // A first data block of 1 with bigalloc is a damaged field, not a layout: the map is the same.
    std::vector<uint8_t> forged = img.bytes;
    put32(forged, 1024 + 0x14, 1);
    auto same = ext_read_block_bitmaps(source_over(forged), true, kAll);
    ASSERT_TRUE(same.ok() && same->has_value());
    EXPECT_EQ((*same)->bits, (*got)->bits);
}

// Three groups of 256 clusters of 16 blocks: group g's bit j is cluster 256 × g + j, whose blocks are
// 16 times that. A stride of blocks per group (4,096) would put group 1 past the volume.
TEST(BlockBitmaps, BigallocGroupsStepByClustersPerGroup) {
    Layout l;
    l.first_data_block = 0;
    l.blocks_count = 3 * 4096;
    l.blocks_per_group = 4096;
    Image img(l);
    put32(img.bytes, 1024 + 0x1C, 4);      // s_log_cluster_size: 16 KiB clusters
    put32(img.bytes, 1024 + 0x24, 256);    // s_clusters_per_group
    put32(img.bytes, 1024 + 0x64, 0x200);  // RO_COMPAT_BIGALLOC
    img.descriptor(1, 5, 4);
    img.descriptor(2, 6, 4);
    set_bit(img, 3, 0);
    set_bit(img, 5, 10);  // cluster 266: blocks 4256 to 4271
    set_bit(img, 6, 0);   // cluster 512: blocks 8192 to 8207
    auto whole = ext_read_block_bitmaps(img.source(), true, kAll);
    ASSERT_TRUE(whole.ok() && whole->has_value());
    EXPECT_EQ((*whole)->bits.size(), 768u / 8);
    for (uint64_t cluster = 1; cluster < 768; ++cluster)
        EXPECT_EQ((*whole)->is_allocated(cluster), cluster == 266 || cluster == 512) << cluster;

    const StopFlag stop = new_stop_flag();
    const std::vector<ByteRange> ranges = {{8200 * 1024, 1024}, {4300 * 1024, 1024}, {4271 * 1024, 1024}};
    auto pieces = ext_read_blocks_in_use(img.source(), ranges, &stop);
    ASSERT_TRUE(pieces.ok() && pieces->has_value());
    EXPECT_FALSE((*pieces)->partial);
    ASSERT_EQ((*pieces)->pieces.size(), 1u);  // groups 1 and 2, adjacent
    EXPECT_EQ((*pieces)->pieces[0].base_offset, 256u * 16 * 1024);
    EXPECT_TRUE(covered_unit_in_use(**pieces, 4271 * 1024, 1024));
    EXPECT_FALSE(covered_unit_in_use(**pieces, 4272 * 1024, 1024));
    EXPECT_TRUE(covered_unit_in_use(**pieces, 8200 * 1024, 1024));
    EXPECT_FALSE(covered_unit_in_use(**pieces, 8208 * 1024, 3 * 1024 * 1024));
}

// Group 0 begins at the first data block. On a 1 KiB volume the block before it is the boot block,
// in use. A first data block the block size does not allow (inside the volume or past the medium)
// is not followed: the bits are those of the blocks the block size puts them at. The ranges come
// high to low and low to high alike.
TEST(BlockBitmaps, UnitsBelowTheFirstDataBlock) {
    struct Case {
        const char* name;
        uint32_t first_data_block;
        std::vector<ByteRange> ranges;
        bool partial;
        bool in_use;  // some unit of the ranges
        size_t pieces;
    };
    const Case cases[] = {
        {"the boot block", 1, {{0, 1024}}, false, true, 1},
        {"the boot block and group 0", 1, {{10 * 1024, 1024}, {0, 4 * 1024}}, false, true, 1},
        {"a free block of group 0", 1, {{10 * 1024, 1024}}, false, false, 1},
        {"the block of group 0's bit 99", 1, {{100 * 1024, 1024}}, false, true, 1},
        {"a corrupt first data block", 600, {{100 * 1024, 1024}}, false, true, 1},
        {"where it would put bit 99", 600, {{699 * 1024, 1024}}, false, false, 1},
        {"in groups 0 and 2", 600, {{699 * 1024, 1024}, {100 * 1024, 1024}}, false, true, 2},
        {"a first data block past the medium", 5000, {{100 * 1024, 1024}}, false, true, 1},
        {"a first data block of 0", 0, {{99 * 1024, 1024}}, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        l.blocks_count = 2048;
        l.blocks_per_group = 256;
        l.first_data_block = c.first_data_block;
        Image img(l);
        for (uint32_t g = 1; g < 8; ++g) img.descriptor(g, 300 + g, 4);
        set_bit(img, 3, 99);  // block 100
        const StopFlag stop = new_stop_flag();
        for (const bool reversed : {false, true}) {
            std::vector<ByteRange> ranges = c.ranges;
            if (reversed) std::reverse(ranges.begin(), ranges.end());
            auto got = ext_read_blocks_in_use(img.source(), ranges, &stop);
            ASSERT_TRUE(got.ok() && got->has_value());
            EXPECT_EQ((*got)->partial, c.partial);
            EXPECT_EQ((*got)->pieces.size(), c.pieces);
            const bool in_use = std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
                return covered_unit_in_use(**got, r.offset, r.length);
            });
            EXPECT_EQ(in_use, c.in_use);
        }
    }
}

// A device that asks for the stop on its Nth read and counts the reads after it.
class StoppingDevice : public MemoryDevice {
public:
    StoppingDevice(std::vector<uint8_t> bytes, const StopFlag& stop, size_t nth)
        : MemoryDevice(std::move(bytes)), m_stop(stop), m_nth(nth) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (++m_reads == m_nth) m_stop.request_stop();
        return MemoryDevice::read_exact(offset, out);
    }
    size_t reads() const { return m_reads; }

private:
    const StopFlag& m_stop;
    size_t m_nth;
    mutable std::atomic<size_t> m_reads{0};
};

TEST(BlockBitmaps, TheStopIsHeardBetweenGroups) {
    Layout l;
    l.blocks_count = 4096;
    l.blocks_per_group = 256;  // 16 groups
    Image img(l);
    for (uint32_t g = 1; g < 16; ++g) img.descriptor(g, 300 + g, 4);
    const StopFlag stop = new_stop_flag();
    auto device = std::make_shared<StoppingDevice>(img.bytes, stop, 4);
    VolumeInfo v;
    auto got = ext_read_blocks_in_use(make_scan_source(v, device), {{0, 4096 * 1024}}, &stop);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is_stopped());
    EXPECT_LE(device->reads(), 5u);  // the superblock, then a descriptor and a bitmap per group
}

// A failing disk takes its time over each bad read.
class SlowFaultyDevice final : public FaultyDevice {
public:
    using FaultyDevice::FaultyDevice;
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        auto read = FaultyDevice::read_exact(offset, out);
        if (!read.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return read;
    }
};

// Groups whose bitmaps cannot be read are unknown, not in use, and the map says it is partial; a
// stop during such a crawl ends it at the next group.
TEST(BlockBitmaps, GroupsThatFailToReadAreUnknownAndTheStopEndsTheCrawl) {
    Layout l;
    l.blocks_count = 4096;  // 1 KiB blocks, 16 groups of 256 from block 1
    l.blocks_per_group = 256;
    Image img(l);
    for (uint32_t g = 1; g < 16; ++g) img.descriptor(g, 300 + g, 4);
    for (uint32_t g = 1; g < 16; ++g) set_bit(img, 300 + g, 0);  // each group's first block in use
    set_bit(img, 3, 9);                                          // block 10, in the readable group 0
    // Groups 2 to 15 fail: their bitmap blocks are bad.
    const std::vector<FaultyDevice::Range> bad = {{302 * 1024, 14 * 1024}};
    const std::vector<ByteRange> whole = {{0, 4096 * 1024}};
    for (uint64_t nth : {0, 1, 3}) {
        SCOPED_TRACE(nth);
        const StopFlag stop = new_stop_flag();
        auto failing = std::make_shared<SlowFaultyDevice>(img.bytes, bad);
        auto device = std::make_shared<testing::StopAtFailedRead>(failing, nth, stop);
        auto got = ext_read_blocks_in_use(make_scan_source(VolumeInfo{}, device), whole, &stop);
        if (nth != 0) {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().is_stopped());
            EXPECT_EQ(device->failed_reads(), nth);
            continue;
        }
        ASSERT_TRUE(got.ok() && got->has_value());
        const AllocationPieces& map = **got;
        EXPECT_TRUE(map.partial);
        EXPECT_EQ(device->failed_reads(), 14u);
        EXPECT_TRUE(covered_unit_in_use(map, 10 * 1024, 1024));
        EXPECT_FALSE(covered_unit_in_use(map, 11 * 1024, 245 * 1024));
        EXPECT_TRUE(covered_unit_in_use(map, 257 * 1024, 1024));  // group 1, read
        EXPECT_FALSE(covered_unit_in_use(map, 513 * 1024, 1024));  // group 2's first block: unknown
        EXPECT_FALSE(covered_unit_in_use(map, 3841 * 1024, 1024));
    }
}

}  // namespace
}  // namespace bcx
