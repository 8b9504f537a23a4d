#include "recover/volume_file_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/test_temp_file.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;

VolumeInfo volume_at(const std::string& path, uint64_t offset) {
    VolumeInfo v;
    v.id = path;
    v.read_offset = offset;
    v.is_read_only_scan_supported = true;
    return v;
}

// A zeroed megabyte whose boot sector carries the NTFS name and signature but no geometry.
std::vector<uint8_t> ntfs_name_without_geometry() {
    std::vector<uint8_t> bytes(1 << 20, 0);
    const std::string oem = "NTFS    ";
    std::copy(oem.begin(), oem.end(), bytes.begin() + 3);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    return bytes;
}

// The limit comes from the volume's own first sectors, through each format's reader: ext's block
// size (bigalloc's clusters change nothing, its files count blocks), NTFS's cluster, and no holes on
// FAT and exFAT; a partition inside a disk image is read at its own offset. A format not known here,
// or a sector its reader refuses, holds holes to the volume's bytes. A head that cannot be read, or
// a volume that cannot be opened, gives nothing: it is judged again once it can be.
TEST(VolumeFileLimit, IsReadFromTheVolumesOwnFirstSectors) {
    const testing::TempFile zeros(std::vector<uint8_t>(1 << 20, 0));
    const testing::TempFile nameless_ntfs(ntfs_name_without_geometry());
    const testing::TempFile short_head(std::vector<uint8_t>(1000, 0));
    const std::string disk = bcx::testing::fixture_to_temp_file("partitions/mbr_logical.img.gz");
    struct Case {
        const char* name;
        std::string path;
        uint64_t offset;
        std::optional<VolumeFileLimit> limit;
    };
    const Case cases[] = {
        {"ext4 of 4 KiB blocks", bcx::testing::fixture_to_temp_file("ext/ext4_forged_maps.img.gz"), 0,
         file_limit_of_format("ext4", 4096)},
        {"ext2 of 1 KiB blocks", bcx::testing::fixture_to_temp_file("ext/ext2_1k.img.gz"), 0,
         file_limit_of_format("ext2", 1024)},
        {"ext4 bigalloc: 4 KiB blocks in 64 KiB clusters", bcx::testing::fixture_to_temp_file("ext/ext4_bigalloc_4k.img.gz"),
         0, file_limit_of_format("ext4", 4096)},
        {"NTFS of 64 KiB clusters", bcx::testing::fixture_to_temp_file("ntfs/ntfs-clusters-65536.img.gz"), 0,
         file_limit_of_format("NTFS", 65536)},
        {"FAT32", bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz"), 0,
         file_limit_of_format("FAT32", 0)},
        {"exFAT", bcx::testing::fixture_to_temp_file("fat/exfat.img.gz"), 0, file_limit_of_format("exFAT", 0)},
        {"ext4 of 1 KiB blocks at 7 MiB into a disk", disk, 7 << 20, file_limit_of_format("ext4", 1024)},
        {"NTFS of 4 KiB clusters at 14 MiB into a disk", disk, 14 << 20, file_limit_of_format("NTFS", 4096)},
        {"no format known here", zeros.path(), 0, file_limit_of_unknown_format(1 << 20)},
        {"the NTFS name without geometry", nameless_ntfs.path(), 0, file_limit_of_unknown_format(1 << 20)},
        {"a head shorter than the superblock", short_head.path(), 0, std::nullopt},
        {"a volume that is gone", "/nonexistent/bcx/disk.img", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(volume_file_limit_as_opened(volume_at(c.path, c.offset)), c.limit);
    }
    EXPECT_EQ(file_limit_of_format("ext4", 4096)->largest_file, 16 * kTiB);
}

}  // namespace
}  // namespace bcx
