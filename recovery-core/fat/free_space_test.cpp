#include "fat/free_space.h"

#include <gtest/gtest.h>

#include <limits>

#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::FatImage;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

TEST(ClusterUnits, CountsUnitsBeginningBelowTheLimit) {
    struct Case {
        const char* name;
        uint64_t start, unit, count;
        bool applies;
        uint64_t limit, expected;
    };
    const Case cases[] = {
        {"unit size 0", 100, 0, 10, true, kAll, 0},
        {"count 0", 100, 512, 0, true, kAll, 0},
        {"limit at the start", 100, 512, 10, true, 100, 0},
        {"limit below the start", 100, 512, 10, true, 50, 0},
        {"one byte past the start", 100, 512, 10, true, 101, 1},
        {"exactly two units", 100, 512, 10, true, 100 + 1024, 2},
        {"limit not applied", 100, 512, 10, false, 101, 10},
        {"limit beyond the end", 100, 512, 10, true, kAll, 10},
        {"product overflows: the end saturates", 100, kAll / 2, 4, true, kAll, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cluster_units_below_limit(c.start, c.unit, c.count, c.applies, c.limit), c.expected);
    }
}

// FAT16 layout with 5,000 clusters; cluster 2 starts at `base`.
struct Fat16Volume {
    FatImage img{fat_testing::fat16_layout(5000)};
    uint64_t base() const { return img.geometry().data_offset(); }
};

TEST(FatFreeBitmap, LimitDecidesCoverage) {
    Fat16Volume v;
    v.img.set_entry(2, 0xFFFF);
    auto none = read_fat_free_cluster_bitmap(v.img.source(), v.base());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    auto one = read_fat_free_cluster_bitmap(v.img.source(), v.base() + 1);
    ASSERT_TRUE(one.ok() && one->has_value());
    const AllocationBitmap& b = **one;
    EXPECT_EQ(b.bits, (std::vector<uint8_t>{0xFF}));  // bits past the covered cluster stay set
    EXPECT_EQ(b.cluster_size, 512u);
    EXPECT_EQ(b.base_offset, v.base());
}

TEST(FatFreeBitmap, ReadsOnlyTheEntriesItNeeds) {
    // 10 clusters: entries 0..11 take 18 bytes of FAT12; anything past them is unreadable.
    auto l = fat_testing::fat16_layout(5000);
    l.total_sectors = 1 + l.sectors_per_fat + 1 + 10;
    FatImage img(l);
    ASSERT_EQ(img.geometry().fat_type, FatType::Fat12);  // 10 clusters is FAT12 by count
    img.set_entry(2, 0xFFF);
    img.set_entry(5, 0x006);
    img.set_entry(6, 0xFFF);
    const uint64_t fat_end = img.fat_offset() + (10 + 2) * 3 / 2;
    ScanSource src = make_scan_source({}, std::make_shared<FaultyDevice>(img.bytes(),
                                                                         std::vector<FaultyDevice::Range>{{fat_end, 1}}));
    auto bitmap = read_fat_free_cluster_bitmap(src, kAll);
    ASSERT_TRUE(bitmap.ok());
    ASSERT_TRUE(bitmap->has_value());
    // Clusters 2, 5, 6 in use: bits 0, 3, 4; bits 10..15 of the last byte stay set.
    EXPECT_EQ((*bitmap)->bits, (std::vector<uint8_t>{0x19, 0xFC}));
}

TEST(FatFreeBitmap, EntryValuesAndShortFats) {
    FatImage img(fat_testing::fat32_layout(70000));
    img.set_entry(2, 0x0FFFFFF7);  // bad cluster: in use
    img.set_entry(3, 0xF0000000);  // only the ignored top bits: free
    img.set_entry(4, 0x00000005);
    auto bitmap = read_fat_free_cluster_bitmap(img.source(), img.geometry().data_offset() + 8 * 512);
    ASSERT_TRUE(bitmap.ok() && bitmap->has_value());
    EXPECT_EQ((*bitmap)->bits, (std::vector<uint8_t>{0x05}));

    // A FAT of one sector holds 256 FAT16 entries: clusters 256 and up have none and stay in use.
    auto l = fat_testing::fat16_layout(5000);
    l.sectors_per_fat = 1;
    l.total_sectors = 1 + 1 + 1 + 5000;
    FatImage small(l);
    auto b = read_fat_free_cluster_bitmap(small.source(), kAll);
    ASSERT_TRUE(b.ok() && b->has_value());
    const AllocationBitmap& m = **b;
    EXPECT_FALSE(m.is_allocated(253));  // cluster 255: entry inside the FAT
    EXPECT_TRUE(m.is_allocated(254));   // cluster 256: entry outside
    EXPECT_TRUE(m.is_allocated(4999));
}

TEST(FatFreeBitmap, FailuresAndOverstatedGeometry) {
    Fat16Volume v;
    ScanSource broken = make_scan_source(
        {}, std::make_shared<FaultyDevice>(v.img.bytes(), std::vector<FaultyDevice::Range>{{v.img.fat_offset(), 1}}));
    auto failed = read_fat_free_cluster_bitmap(broken, kAll);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(core_error_display(failed.error()), "I/O error: Input/output error (os error 5)");

    // A boot sector claiming 4 billion sectors on a 64 KiB medium: only clusters on the medium count.
    auto boot = fat_testing::fat_boot_sector(fat_testing::fat32_layout(70000));
    fat_testing::put32(boot, 32, 0xFFFFFFF0);
    fat_testing::put32(boot, 36, 0x00FFFFFF);
    boot.resize(64 * 1024, 0);
    auto b = read_fat_free_cluster_bitmap(fat_testing::source_over(boot), kAll);
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->has_value());
}

// A medium that ends ten clusters into the data area of a 5,000-cluster FAT16: the clusters past it,
// the spare bits of the map's last byte among them, are unknown, and a wanted range on them makes the
// map partial.
TEST(FatClustersInUse, AMediumShorterThanTheVolume) {
    Fat16Volume v;
    for (uint32_t c = 2; c < 5000; ++c) v.img.set_entry(c, 0xFFFF);
    v.img.set_entry(5, 0);
    std::vector<uint8_t> bytes = v.img.bytes();
    bytes.resize(v.base() + 10 * 512);
    struct Case {
        const char* name;
        uint64_t cluster_index;  // from cluster 2
        bool partial;
        bool in_use;
    };
    const Case cases[] = {
        {"on the medium, in use", 2, false, true},
        {"on the medium, free", 3, false, false},
        {"just past the medium", 10, true, false},
        {"far past it", 4000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ByteRange> wanted = {{v.base() + c.cluster_index * 512, 512}};
        auto got = read_fat_clusters_in_use(fat_testing::source_over(bytes), wanted);
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ((*got)->partial, c.partial);
        EXPECT_EQ(covered_unit_in_use(**got, wanted[0].offset, wanted[0].length), c.in_use);
    }
}

// The whole FAT16 volume of 5,000 clusters on a medium with room after it: whatever a wanted range
// holds past the volume's last cluster is no part of the map, so it never makes the map partial.
// Cut short inside the volume, the medium lacks clusters the volume has: partial again.
TEST(FatClustersInUse, BytesPastTheVolumesLastClusterAreNoPartOfTheMap) {
    Fat16Volume v;
    for (uint32_t c = 2; c < 5002; ++c) v.img.set_entry(c, 0xFFFF);
    v.img.set_entry(5001, 0);
    const uint64_t volume_end = v.base() + 5000 * 512;
    std::vector<uint8_t> whole = v.img.bytes();
    ASSERT_EQ(whole.size(), volume_end);
    std::vector<uint8_t> followed = whole;
    followed.resize(volume_end + 64 * 512, 0xAB);  // another partition after it
    std::vector<uint8_t> cut = whole;
    cut.resize(volume_end - 4 * 512);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* medium;
        ByteRange wanted;
        bool partial;
        bool in_use;
    };
    const Case cases[] = {
        {"the last cluster", &whole, {volume_end - 512, 512}, false, false},
        {"from the last cluster on past the medium", &whole, {volume_end - 512, 24 * 512}, false, false},
        {"from two clusters before the end on, into what follows", &followed, {volume_end - 1024, 24 * 512}, false,
         true},
        {"wholly past the volume", &followed, {volume_end + 512, 512}, false, false},
        {"past a medium cut inside the volume", &cut, {volume_end - 1024, 24 * 512}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_fat_clusters_in_use(fat_testing::source_over(*c.medium), {c.wanted});
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ((*got)->partial, c.partial);
        EXPECT_EQ(covered_unit_in_use(**got, c.wanted.offset, c.wanted.length), c.in_use);
    }
}

TEST(ExFatAllocationBitmap, TakesTheStoredBitsOver) {
    struct Case {
        const char* name;
        uint32_t cluster_count;
        std::vector<std::vector<uint8_t>> root;  // entries
        std::optional<size_t> bytes;             // bitmap length, nothing when no bitmap
    };
    auto entry = [](uint8_t type, uint32_t cluster, uint64_t length) {
        std::vector<uint8_t> e(32, 0);
        e[0] = type;
        fat_testing::put32(e, 20, cluster);
        fat_testing::put64(e, 24, length);
        return e;
    };
    const Case cases[] = {
        {"100 clusters read 13 bytes", 100, {entry(0x81, 3, 13)}, 13},
        {"a short entry length limits the bitmap", 100, {entry(0x81, 3, 5)}, 5},
        {"an end-of-directory entry does not stop the search", 100, {std::vector<uint8_t>(32, 0), entry(0x81, 3, 13)}, 13},
        {"first bitmap entry names cluster 0", 100, {entry(0x81, 0, 13), entry(0x81, 3, 13)}, std::nullopt},
        {"first bitmap entry has length 0", 100, {entry(0x81, 3, 0)}, std::nullopt},
        {"no bitmap entry", 100, {entry(0x83, 0, 0)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fat_testing::ExFatLayout l;
        l.cluster_count = c.cluster_count;
        fat_testing::ExFatImage img(l);
        img.chain({2});
        std::vector<uint8_t> root;
        for (const auto& e : c.root) root.insert(root.end(), e.begin(), e.end());
        img.write_cluster(2, root);
        std::vector<uint8_t> stored(13, 0);
        stored[0] = 0x07;
        stored[12] = 0xF1;  // cluster 98 in use, and upper bits beyond cluster 101 set as stored
        img.write_cluster(3, stored);
        auto b = read_exfat_allocation_bitmap(img.source(), kAll);
        ASSERT_TRUE(b.ok());
        ASSERT_EQ(b->has_value(), c.bytes.has_value());
        if (!c.bytes) continue;
        const AllocationBitmap& m = **b;
        EXPECT_EQ(m.bits.size(), *c.bytes);
        EXPECT_EQ(m.bits[0], 0x07);
        if (*c.bytes == 13) EXPECT_EQ(m.bits[12], 0xF1);
        EXPECT_EQ(m.cluster_size, 4096u);
        EXPECT_EQ(m.base_offset, img.geometry().heap_byte_offset());
    }
}

TEST(ExFatAllocationBitmap, LimitAndErrors) {
    fat_testing::ExFatImage img({});
    img.chain({2});
    std::vector<uint8_t> e(32, 0);
    e[0] = 0x81;
    fat_testing::put32(e, 20, 3);
    fat_testing::put64(e, 24, 8);
    img.write_cluster(2, e);
    const uint64_t heap = img.geometry().heap_byte_offset();
    auto none = read_exfat_allocation_bitmap(img.source(), heap);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto some = read_exfat_allocation_bitmap(img.source(), heap + 9 * 4096 + 1);  // 10 clusters
    ASSERT_TRUE(some.ok() && some->has_value());
    EXPECT_EQ((*some)->bits.size(), 2u);

    ScanSource broken = make_scan_source(
        {}, std::make_shared<FaultyDevice>(img.bytes(), std::vector<FaultyDevice::Range>{{img.cluster_offset(3), 1}}));
    auto failed = read_exfat_allocation_bitmap(broken, kAll);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, CoreErrorKind::Io);
}

}  // namespace
}  // namespace bcx
