/*
 * Tests for the boot-sector parsers and FAT entry decoding, run on boot sectors built by the
 * fat_testing helpers. They cover FAT width at the cluster-count boundaries, region offsets traced
 * from raw fields, and precedence between the 16- and 32-bit fields. They also check that every
 * refusal gives the same display text with a distinct reason, that exFAT shift limits hold, and
 * that entry reads at the edge of the table behave.
 */
#include "fat/fat_geometry.h"

#include <gtest/gtest.h>

#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::put16;
using fat_testing::put32;

// Every refusal, whatever its reason, must display exactly this text.
const std::string kUnsupported = "This file system does not currently support read-only scanning";

// reserved 1 + 1 FAT of `spf` sectors + root of 16 entries (1 sector): first data sector 2 + spf.
fat_testing::FatLayout layout_with_clusters(uint32_t clusters, uint32_t spf = 8) {
    fat_testing::FatLayout l;
    l.sectors_per_fat = spf;
    l.root_entries = 16;
    // The total is sized so that the data region holds exactly `clusters` sectors, with one sector
    // per cluster.
    l.total_sectors = 2 + spf + clusters;
    return l;
}

TEST(FatBootSector, ClusterCountAloneDecidesTheFatWidth) {
    struct Case {
        uint32_t clusters;
        FatType expected;
    };
    // Values on both sides of each width boundary, 4085 and 65525.
    const Case cases[] = {
        {1, FatType::Fat12},      {4084, FatType::Fat12},  {4085, FatType::Fat16},
        {65524, FatType::Fat16},  {65525, FatType::Fat32}, {1000000, FatType::Fat32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters);
        auto l = layout_with_clusters(c.clusters);
        // Totals above 65535 do not fit the 16-bit field, so the layout uses the 32-bit fields
        // instead.
        l.fat32_fields = l.total_sectors > 0xFFFF;
        auto boot = fat_testing::fat_boot_sector(l);
        // The type string is never consulted.
        std::copy_n("FAT32   ", 8, boot.begin() + 82);
        // The stamped type string claims FAT32 even for FAT12 counts, yet the width must follow
        // the cluster count.
        auto g = parse_fat_boot_sector_bytes(ByteReader(boot));
        ASSERT_TRUE(g.ok());
        EXPECT_EQ(g->cluster_count, c.clusters);
        EXPECT_EQ(g->fat_type, c.expected);
    }
}

TEST(FatBootSector, DerivesRegionsFromTheFields) {
    auto l = layout_with_clusters(100, 3);
    l.fat_count = 2;
    l.root_entries = 17;  // 544 bytes: rounds up to 2 sectors
    // 1 reserved, 2 FATs of 3 sectors, 2 root sectors and 100 data sectors.
    l.total_sectors = 1 + 6 + 2 + 100;
    auto g = parse_fat_boot_sector_bytes(ByteReader(fat_testing::fat_boot_sector(l))).value();
    EXPECT_EQ(g.bytes_per_sector, 512u);
    EXPECT_EQ(g.sectors_per_cluster, 1u);
    EXPECT_EQ(g.reserved_sectors, 1u);
    EXPECT_EQ(g.sectors_per_fat, 3u);
    EXPECT_EQ(g.root_dir_sectors, 2u);
    // 1 reserved + 2 × 3 FAT sectors = 7; adding the 2 root sectors gives 9.
    EXPECT_EQ(g.root_dir_sector, 7u);
    EXPECT_EQ(g.first_data_sector, 9u);
    EXPECT_EQ(g.cluster_count, 100u);
    EXPECT_EQ(g.root_cluster, 0u);
    EXPECT_EQ(g.cluster_offset(2), 9u * 512);
    // Cluster 5 is 3 sectors past cluster 2: sector 12.
    EXPECT_EQ(g.cluster_offset(5), 12u * 512);
    EXPECT_FALSE(g.cluster_offset(1).has_value());
}

TEST(FatBootSector, FieldPrecedenceAndDegenerateSizes) {
    // 1 reserved + 4 FAT sectors + 1 root sector.
    auto base = fat_testing::fat_boot_sector(layout_with_clusters(100, 4));  // first data sector 6
    {
        SCOPED_TRACE("both total-sector fields set: the 16-bit one wins");
        auto b = base;
        // Offsets 19 and 32 are the 16- and 32-bit totals; 56 − 6 leaves 50 clusters, not 5000.
        put16(b, 19, 6 + 50);
        put32(b, 32, 6 + 5000);
        EXPECT_EQ(parse_fat_boot_sector_bytes(ByteReader(b))->cluster_count, 50u);
    }
    {
        SCOPED_TRACE("both sectors-per-FAT fields 0: data follows the reserved sectors and the root");
        auto b = base;
        // Offsets 22 and 36 are the 16- and 32-bit sectors-per-FAT fields; with both zero, data
        // starts at 1 + 0 + 1.
        put16(b, 22, 0);
        put32(b, 36, 0);
        auto g = parse_fat_boot_sector_bytes(ByteReader(b)).value();
        EXPECT_EQ(g.sectors_per_fat, 0u);
        EXPECT_EQ(g.first_data_sector, 2u);
    }
    {
        SCOPED_TRACE("total smaller than the first data sector: no clusters, FAT12");
        auto b = base;
        // Total 3 is below first data sector 6, so zero clusters.
        put16(b, 19, 3);
        auto g = parse_fat_boot_sector_bytes(ByteReader(b)).value();
        EXPECT_EQ(g.cluster_count, 0u);
        EXPECT_EQ(g.fat_type, FatType::Fat12);
    }
}

TEST(FatBootSector, Fat32RootClusterBelowTwoBecomesTwo) {
    for (uint32_t stored : {0u, 1u, 2u, 77u}) {
        SCOPED_TRACE(stored);
        // 70000 clusters is above the FAT32 threshold, so the root cluster field is read.
        auto l = fat_testing::fat32_layout(70000);
        l.root_cluster = stored;
        auto g = parse_fat_boot_sector_bytes(ByteReader(fat_testing::fat_boot_sector(l))).value();
        EXPECT_EQ(g.fat_type, FatType::Fat32);
        EXPECT_EQ(g.root_cluster, stored < 2 ? 2u : stored);
    }
}

TEST(FatBootSector, RefusesZeroFieldsAndShortInput) {
    struct Case {
        const char* name;
        size_t offset;
        size_t width;
    };
    const Case cases[] = {
        {"bytes per sector", 11, 2},
        {"sectors per cluster", 13, 1},
        {"reserved sectors", 14, 2},
        {"number of FATs", 16, 1},
    };
    const auto good = fat_testing::fat_boot_sector(layout_with_clusters(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = good;
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(c.offset), c.width, 0);
        auto g = parse_fat_boot_sector_bytes(ByteReader(b));
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
        EXPECT_EQ(core_error_display(g.error()), kUnsupported);
    }
    // 100 bytes is below the 512 the parser needs.
    std::vector<uint8_t> short_boot(good.begin(), good.begin() + 100);
    EXPECT_EQ(parse_fat_boot_sector_bytes(ByteReader(short_boot)).error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(FatBootSector, ReadsThroughTheSourceAndPassesReadErrorsOn) {
    const auto boot = fat_testing::fat_boot_sector(layout_with_clusters(100));
    auto g = parse_fat_boot_sector(fat_testing::source_over(boot));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->cluster_count, 100u);

    // A 200-byte source cannot fill the 512-byte read, and the I/O error comes through instead of
    // an unsupported refusal.
    auto tiny = parse_fat_boot_sector(fat_testing::source_over(std::vector<uint8_t>(200, 0)));
    ASSERT_FALSE(tiny.ok());
    EXPECT_EQ(core_error_display(tiny.error()), "I/O error: failed to fill whole buffer");
}

TEST(ExFatBootSector, ReadsShiftsAndOffsets) {
    fat_testing::ExFatLayout l;
    l.fat_offset = 128;
    l.heap_offset = 256;
    l.cluster_count = 1000;
    l.root_cluster = 5;
    auto g = parse_exfat_boot_sector_bytes(ByteReader(fat_testing::exfat_boot_sector(l))).value();
    EXPECT_EQ(g.bytes_per_sector, 512u);
    // The layout's default shifts give 512-byte sectors and 8 sectors per cluster.
    EXPECT_EQ(g.sectors_per_cluster, 8u);
    EXPECT_EQ(g.cluster_size, 4096u);
    EXPECT_EQ(g.fat_offset, 128u);
    EXPECT_EQ(g.cluster_heap_offset, 256u);
    EXPECT_EQ(g.cluster_count, 1000u);
    EXPECT_EQ(g.root_cluster, 5u);
    EXPECT_EQ(g.cluster_offset(2), 256u * 512);
    // Two clusters of 4096 past the heap start.
    EXPECT_EQ(g.cluster_offset(4), 256u * 512 + 2 * 4096);
}

TEST(ExFatBootSector, ValidatesNameAndShifts) {
    struct Case {
        const char* name;
        uint8_t sector_shift;
        uint8_t cluster_shift;
        bool accepted;
    };
    const Case cases[] = {
        {"512-byte sectors, 4 KiB clusters", 9, 3, true},
        {"4 KiB sectors, 32 MiB clusters", 12, 13, true},
        {"512-byte sectors, 32 MiB clusters", 9, 16, true},
        {"sector shift 8", 8, 3, false},
        {"sector shift 13", 13, 0, false},
        {"clusters of 64 MiB", 9, 17, false},
        {"sector shift 64", 64, 0, false},
        {"cluster shift 64", 9, 64, false},
        {"shifts adding up past 64", 40, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fat_testing::ExFatLayout l;
        l.sector_shift = c.sector_shift;
        l.cluster_shift = c.cluster_shift;
        auto g = parse_exfat_boot_sector_bytes(ByteReader(fat_testing::exfat_boot_sector(l)));
        ASSERT_EQ(g.ok(), c.accepted);
        if (g.ok()) {
            // Accepted sizes must equal one shifted by the sum of both shifts.
            EXPECT_EQ(g->cluster_size, uint64_t{1} << (c.sector_shift + c.cluster_shift));
        } else {
            EXPECT_EQ(core_error_display(g.error()), kUnsupported);
        }
    }
    auto bad_name = fat_testing::exfat_boot_sector({});
    // Overwrites the 8-byte name at offset 3.
    std::copy_n("NTFS    ", 8, bad_name.begin() + 3);
    EXPECT_EQ(parse_exfat_boot_sector_bytes(ByteReader(bad_name)).error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(ExFatBootSector, RootClusterBelowTwoBecomesTwo) {
    for (uint32_t stored : {0u, 1u, 2u}) {
        fat_testing::ExFatLayout l;
        l.root_cluster = stored;
        // A stored 2 stays 2, and 0 and 1 are raised to it.
        EXPECT_EQ(parse_exfat_boot_sector_bytes(ByteReader(fat_testing::exfat_boot_sector(l)))->root_cluster, 2u);
    }
}

TEST(FatEntry, DecodesEachWidth) {
    // FAT12: clusters 2 and 3 share the bytes at offsets 3, 4 and 5.
    const std::vector<uint8_t> fat12 = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0x0F};
    struct Case {
        const char* name;
        const std::vector<uint8_t>* fat;
        FatType type;
        uint32_t cluster;
        std::optional<uint32_t> expected;
    };
    // Cluster 2 sits at byte 4 (0x0003) and cluster 3 at byte 6 (0xFFF8); cluster 4 would start at
    // byte 8, the end.
    const std::vector<uint8_t> fat16 = {0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xF8, 0xFF};
    // Cluster 2 at byte 8 is all ones; cluster 3 at byte 12 reads 0x10000005, whose top nibble the
    // mask drops.
    const std::vector<uint8_t> fat32 = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x10};
    const Case cases[] = {
        {"FAT12 even: low 12 bits of the u16 at 3", &fat12, FatType::Fat12, 2, 0x003},
        {"FAT12 odd: high 12 bits of the u16 at 4", &fat12, FatType::Fat12, 3, 0x004},
        {"FAT12 odd at 7 reads bytes 7 and 8: outside", &fat12, FatType::Fat12, 5, std::nullopt},
        {"FAT12 even at 6", &fat12, FatType::Fat12, 4, 0xFFF},
        {"FAT16", &fat16, FatType::Fat16, 2, 3},
        {"FAT16 last entry", &fat16, FatType::Fat16, 3, 0xFFF8},
        {"FAT16 beyond", &fat16, FatType::Fat16, 4, std::nullopt},
        {"FAT32 all ones is masked to end of chain", &fat32, FatType::Fat32, 2, 0x0FFFFFFF},
        {"FAT32 top bits ignored", &fat32, FatType::Fat32, 3, 5},
        {"FAT32 beyond", &fat32, FatType::Fat32, 4, std::nullopt},
        {"huge cluster number", &fat32, FatType::Fat32, 0xFFFFFFFF, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_fat_entry(*c.fat, c.type, c.cluster), c.expected);
    }
}

// Every refusal shows the same text; its reason says which check fired.
TEST(FatBootSector, EachRefusalNamesItsReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool exfat;
        const char* reason;
    };
    const auto fat = fat_testing::fat_boot_sector(layout_with_clusters(100));
    auto zeroed = [&](size_t offset, size_t width) {
        auto b = fat;
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(offset), width, 0);
        return b;
    };
    auto exfat = [](uint8_t sector_shift, uint8_t cluster_shift) {
        fat_testing::ExFatLayout l;
        l.sector_shift = sector_shift;
        l.cluster_shift = cluster_shift;
        return fat_testing::exfat_boot_sector(l);
    };
    auto unnamed = exfat(9, 3);
    // Any change in the 8-byte name triggers the name refusal.
    unnamed[3] = 'X';
    const Case cases[] = {
        {"FAT boot sector of 100 bytes", std::vector<uint8_t>(fat.begin(), fat.begin() + 100), false, "boot sector is short"},
        {"no FAT", zeroed(16, 1), false, "no FAT"},
        {"sectors per cluster 0", zeroed(13, 1), false, "sectors per cluster is 0"},
        {"bytes per sector 0", zeroed(11, 2), false, "bytes per sector is 0"},
        {"no reserved sectors", zeroed(14, 2), false, "no reserved sectors"},
        {"exFAT boot sector of 100 bytes", std::vector<uint8_t>(100, 0), true, "boot sector is short"},
        {"no exFAT name", unnamed, true, "no exFAT name"},
        {"sector shift 8", exfat(8, 3), true, "sector size out of range"},
        {"clusters of 64 MiB", exfat(9, 17), true, "cluster size above 32 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both parsers run on every input, but only the one the case names is checked.
        const auto exfat_result = parse_exfat_boot_sector_bytes(ByteReader(c.bytes));
        const auto fat_result = parse_fat_boot_sector_bytes(ByteReader(c.bytes));
        ASSERT_FALSE(c.exfat ? exfat_result.ok() : fat_result.ok());
        const CoreError& e = c.exfat ? exfat_result.error() : fat_result.error();
        EXPECT_EQ(e.kind, CoreErrorKind::ReadOnlyScanUnsupported);
        EXPECT_EQ(core_error_display(e), kUnsupported);
        EXPECT_EQ(e.reason, c.reason);
    }
}

}  // namespace
}  // namespace bcx
