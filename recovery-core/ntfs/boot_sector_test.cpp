/*
 * Checks parse_ntfs_boot_sector against sectors made by boot_sector_bytes, then the sizes
 * cluster_size_of, record_size_of and boot_summary_of derive from the parsed fields. One table
 * covers the encoded forms of sectors per cluster and clusters per record. Another patches single
 * fields of an otherwise valid sector at their byte offsets and expects the exact error kind and
 * text. One test fills the struct directly, so the geometry check never sees it, to pin down the
 * raw shift rule of record_size_of.
 */
#include "ntfs/boot_sector.h"

#include <gtest/gtest.h>

#include "ntfs/test_builders.h"
#include "records/errors.h"

namespace bcx {
namespace {

using ntfs_test::boot_sector_bytes;
using ntfs_test::BootParams;

// Worked sizes: 512 bytes x 8 sectors gives a 4096-byte cluster; a negative
// clusters_per_file_record of -10 gives 2^10 = 1024 bytes per record, regardless of the cluster
// size.
TEST(BootSector, ParsesTheFiveFieldsAndDerivedSizes) {
    BootParams p;
    p.bytes_per_sector = 512;
    p.sectors_per_cluster = 8;
    p.total_sectors = 0x1234567;
    p.mft_lcn = 0xC0000;
    // -10 is stored as the signed byte 0xF6 at offset 64; the parser must read it as int8_t, not
    // as 246 clusters.
    p.clusters_per_file_record = -10;  // 0xF6
    auto boot = parse_ntfs_boot_sector(boot_sector_bytes(p));
    ASSERT_TRUE(boot.ok()) << core_error_display(boot.error());
    EXPECT_EQ(boot->bytes_per_sector, 512);
    EXPECT_EQ(boot->sectors_per_cluster, 8);
    EXPECT_EQ(boot->total_sectors, 0x1234567u);
    EXPECT_EQ(boot->mft_lcn, 0xC0000u);
    EXPECT_EQ(boot->clusters_per_file_record, -10);
    EXPECT_EQ(cluster_size_of(*boot), 4096u);
    EXPECT_EQ(record_size_of(*boot), 1024u);

    const NtfsBootSummary s = boot_summary_of(*boot);
    EXPECT_EQ(s.bytes_per_cluster, 4096u);
    EXPECT_EQ(s.file_record_size, 1024u);
    EXPECT_EQ(s.total_sectors, 0x1234567u);
    EXPECT_EQ(s.mft_lcn, 0xC0000u);
    EXPECT_EQ(s.sectors_per_cluster, 8);
}

TEST(BootSector, ReadsOnlyTheFirst512BytesOfALongerBuffer) {
    auto bytes = boot_sector_bytes({});
    // The 0xEE filler past byte 512 would break the OEM id or geometry checks if the parser read
    // any of it.
    bytes.resize(4096, 0xEE);
    EXPECT_TRUE(parse_ntfs_boot_sector(bytes).ok());
}

TEST(BootSector, ClusterAndRecordSizes) {
    struct Case {
        const char* name;
        uint16_t bytes_per_sector;
        uint8_t sectors_per_cluster;
        int8_t clusters_per_record;
        uint64_t cluster_bytes;
        uint64_t record_bytes;
    };
    // Traces: 0x80 = 128 is taken as a count, so 128 x 512 = 65536. 0xFF = 255 gives 2^(256 - 255)
    // = 2 sectors, so 1024 bytes. 0xF4 = 244 gives 2^12 = 4096 sectors, so 2 MiB, exactly
    // kMaxClusterBytes, which is still accepted. 0xF8 = 248 gives 2^8 = 256 sectors of 4096 bytes,
    // so 1 MiB. A positive 2 clusters per record of 4096 bytes gives 8192.
    const Case cases[] = {
        {"positive clusters per record", 512, 8, 2, 4096, 8192},
        {"128 sectors is taken as is", 512, 0x80, -10, 65536, 1024},
        {"0xFF encodes 2 sectors", 512, 0xFF, -10, 1024, 1024},
        {"0xF4 encodes 4096 sectors: a 2 MiB cluster", 512, 0xF4, -12, 2 * 1024 * 1024, 4096},
        {"0xF8 with 4096-byte sectors: 256 sectors", 4096, 0xF8, -12, 1024 * 1024, 4096},
        {"one record per 64 KiB cluster", 512, 0x80, 1, 65536, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two middle values stay fixed in every case; only geometry varies, so each case must
        // still pass check_ntfs_geometry.
        auto boot = parse_ntfs_boot_sector(
            boot_sector_bytes({c.bytes_per_sector, c.sectors_per_cluster, 1000, 4, c.clusters_per_record}));
        ASSERT_TRUE(boot.ok()) << core_error_display(boot.error());
        EXPECT_EQ(cluster_size_of(*boot), c.cluster_bytes);
        EXPECT_EQ(record_size_of(*boot), c.record_bytes);
        EXPECT_EQ(boot_summary_of(*boot).bytes_per_cluster, c.cluster_bytes);
    }
}

// Built by hand and never parsed, so none of these sizes is refused. -64 negated is 64, and 64 mod
// 64 = 0, so the size is 2^0 = 1. -63 gives 2^63, the largest shift that fits. 0 is not positive,
// so it also takes the shift branch and yields 1.
TEST(BootSector, RecordSizeShiftIsTakenModulo64) {
    NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 8;
    boot.clusters_per_file_record = -64;
    EXPECT_EQ(record_size_of(boot), 1u);
    boot.clusters_per_file_record = -63;
    EXPECT_EQ(record_size_of(boot), uint64_t{1} << 63);
    boot.clusters_per_file_record = 0;
    EXPECT_EQ(record_size_of(boot), 1u);
}

// Worked refusals: 0xF3 = 243 gives 2^13 = 8192 sectors x 512 = 4194304 bytes. 0x81 gives 2^127
// sectors, which saturates, so the message shows the uint64_t maximum. Record byte 0xC1 is -63, so
// 2^63 bytes. 0xF9 is -7, so 128 bytes. 3 clusters x 4096 = 12288, which is not a power of two. 32
// x 4096 = 131072, which is above 64 KiB. Cases with an empty text expect the
// ReadOnlyScanUnsupported error to carry none.
TEST(BootSector, RefusesWhatCannotBeAnNtfsVolume) {
    struct Case {
        const char* name;
        size_t length;
        size_t patch_offset;
        std::vector<uint8_t> patch;
        CoreErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"511 bytes", 511, 0, {}, CoreErrorKind::InvalidNtfs, "boot sector is shorter than 512 bytes"},
        {"OEM id of another file system", 512, 3, {'M', 'S', 'D', 'O', 'S', '5', '.', '0'},
         CoreErrorKind::ReadOnlyScanUnsupported, ""},
        {"OEM id without the blanks", 512, 7, {0, 0, 0, 0}, CoreErrorKind::ReadOnlyScanUnsupported, ""},
        {"0 bytes per sector", 512, 11, {0, 0}, CoreErrorKind::InvalidNtfs,
         "bytes per sector is 0, not a power of two from 256 to 4096"},
        {"513 bytes per sector", 512, 11, {0x01, 0x02}, CoreErrorKind::InvalidNtfs,
         "bytes per sector is 513, not a power of two from 256 to 4096"},
        {"128 bytes per sector", 512, 11, {0x80, 0x00}, CoreErrorKind::InvalidNtfs,
         "bytes per sector is 128, not a power of two from 256 to 4096"},
        {"8192 bytes per sector", 512, 11, {0x00, 0x20}, CoreErrorKind::InvalidNtfs,
         "bytes per sector is 8192, not a power of two from 256 to 4096"},
        {"0 sectors per cluster", 512, 13, {0}, CoreErrorKind::InvalidNtfs, "sectors per cluster is 0"},
        {"0xF3: 8192 sectors of 512 bytes", 512, 13, {0xF3}, CoreErrorKind::InvalidNtfs,
         "cluster size of 4194304 bytes is above 2 MiB"},
        {"0x81: 2^127 sectors", 512, 13, {0x81}, CoreErrorKind::InvalidNtfs,
         "cluster size of 18446744073709551615 bytes is above 2 MiB"},
        {"0 clusters per record gives 1 byte", 512, 64, {0x00}, CoreErrorKind::InvalidNtfs,
         "file record size of 1 bytes is not a power of two from 256 to 65536"},
        {"0xC1 gives 2^63 bytes", 512, 64, {0xC1}, CoreErrorKind::InvalidNtfs,
         "file record size of 9223372036854775808 bytes is not a power of two from 256 to 65536"},
        {"0xF9 gives 128 bytes", 512, 64, {0xF9}, CoreErrorKind::InvalidNtfs,
         "file record size of 128 bytes is not a power of two from 256 to 65536"},
        {"3 clusters of 4 KiB", 512, 64, {0x03}, CoreErrorKind::InvalidNtfs,
         "file record size of 12288 bytes is not a power of two from 256 to 65536"},
        {"32 clusters of 4 KiB", 512, 64, {0x20}, CoreErrorKind::InvalidNtfs,
         "file record size of 131072 bytes is not a power of two from 256 to 65536"},
        {"no sectors", 512, 40, {0, 0, 0, 0, 0, 0, 0, 0}, CoreErrorKind::InvalidNtfs, "volume has no sectors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = boot_sector_bytes({});
        // The patch goes onto a full default sector, then the resize sets the length parsed. Only
        // the 511-byte case has no patch, so it tests length alone.
        std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.patch_offset));
        bytes.resize(c.length);
        auto boot = parse_ntfs_boot_sector(bytes);
        ASSERT_FALSE(boot.ok());
        EXPECT_EQ(boot.error().kind, c.kind);
        EXPECT_EQ(boot.error().text, c.text);
    }
}

// 100 zero bytes also lack the OEM id. Getting the short-sector error rather than
// ReadOnlyScanUnsupported shows that length is checked first. core_error_display prefixes
// InvalidNtfs text with "Invalid NTFS structure: ".
TEST(BootSector, ShortSectorMessageAsTheUserSeesIt) {
    auto boot = parse_ntfs_boot_sector(std::vector<uint8_t>(100, 0));
    ASSERT_FALSE(boot.ok());
    EXPECT_EQ(core_error_display(boot.error()), "Invalid NTFS structure: boot sector is shorter than 512 bytes");
}

}  // namespace
}  // namespace bcx
