/*
 * Tests the listing on synthetic disks built with SparseDisk and the testing writers. They cover
 * label and reason per source and medium, file system naming and scan support, mount-point text,
 * disk lookup, and the order in which table entries, a whole volume and sweep hits come out.
 * sample_disk supplies the disk fields that each VolumeInfo copies. both_media runs the shared
 * cases once through read_device_partitions and once through read_image_file_partitions, so disks
 * and images are held to the same partitioning.
 */
#include "partitions/partition_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "partitions/test_disk.h"

namespace bcx {
namespace {

using testing::kMiB;
using testing::SparseDisk;

// Its id gives the sdb in mount points, size_bytes is the 64 MiB limit for disk listings, and
// media kind, bus type and the removable flag reappear in each VolumeInfo.
PhysicalDisk sample_disk() {
    PhysicalDisk d;
    d.id = "/dev/sdb";
    d.index = 1;
    d.size_bytes = 64 * kMiB;
    d.media_kind = StorageMediaKind::Ssd;
    d.model = "Flash Disk";
    d.bus_type = "USB";
    d.removable = true;
    d.partition_style = PartitionStyle::Mbr;
    return d;
}

// Every source and medium pair uses one NTFS entry at 1 MiB of length 5 MiB, so the whole
// VolumeInfo is compared and only label and reason differ between cases. 1 MiB shows as 0x100000
// in the mount point.
TEST(PartitionVolumeInfo, LabelsAndReasonsFollowTheSource) {
    struct Case {
        PartitionSource source;
        PartitionMedium medium;
        const char* label;
        const char* reason;
    };
    const char* const table_reason =
        "Partition from the partition table (no drive letter); scanned read-only at the partition offset";
    const char* const sweep_reason =
        "Not in the partition table; found via boot sector sweep and scanned read-only at the partition offset";
    const std::vector<Case> cases = {
        {PartitionSource::Mbr, PartitionMedium::Disk, "Unmounted partition", table_reason},
        {PartitionSource::Gpt, PartitionMedium::Disk, "Unmounted partition", table_reason},
        {PartitionSource::Gpt, PartitionMedium::Image, "Unmounted partition", table_reason},
        {PartitionSource::GptBackup, PartitionMedium::Disk, "Lost partition",
         "Primary GPT is damaged; found via the backup partition table and scanned read-only at the partition offset"},
        {PartitionSource::BootSectorSweep, PartitionMedium::Disk, "Lost partition", sweep_reason},
        {PartitionSource::BootSectorSweep, PartitionMedium::Image, "Lost partition", sweep_reason},
        {PartitionSource::WholeVolume, PartitionMedium::Image, "Whole-volume image",
         "The image has no partition table and is a single file system; scanned read-only"},
        {PartitionSource::WholeVolume, PartitionMedium::Disk, "Whole-disk volume",
         "The disk has no partition table and is a single file system; scanned read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(enum_name(c.source)) + (c.medium == PartitionMedium::Disk ? " on a disk" : " in an image"));
        const VolumeInfo v = partition_volume_info(sample_disk(), PartitionEntry{"NTFS", kMiB, 5 * kMiB, c.source, std::nullopt},
                                                   c.medium);
        VolumeInfo expected;
        expected.id = "/dev/sdb";
        expected.label = c.label;
        expected.mount_point = "sdb @ 0x100000";
        expected.fs_type = "NTFS";
        expected.total_bytes = 5 * kMiB;
        expected.media_kind = StorageMediaKind::Ssd;
        expected.is_read_only_scan_supported = true;
        expected.reason = c.reason;
        expected.read_offset = kMiB;
        expected.bus_type = "USB";
        expected.removable = true;
        EXPECT_EQ(v, expected);
    }
}

// A missing name shows as Unknown and is not scannable; each named file system keeps its name
// unchanged and is scannable.
TEST(PartitionVolumeInfo, UnnamedFileSystemIsUnknownAndNotScannable) {
    struct Case {
        std::optional<std::string> fs;
        const char* fs_type;
        bool supported;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "Unknown", false}, {"exFAT", "exFAT", true}, {"FAT12", "FAT12", true},
        {"ext2", "ext2", true},           {"ext4", "ext4", true},   {"FAT32", "FAT32", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs_type);
        const VolumeInfo v =
            partition_volume_info(sample_disk(), PartitionEntry{c.fs, 0, 512, PartitionSource::Gpt, std::nullopt},
                                  PartitionMedium::Disk);
        EXPECT_EQ(v.fs_type, c.fs_type);
        EXPECT_EQ(v.is_read_only_scan_supported, c.supported);
    }
}

// 0xABCDEF000 shows upper-case hex digits. The Windows device path splits at its last backslash, a
// bare file name stays whole, and a trailing slash leaves an empty name before the @.
TEST(PartitionMountPoint, UsesTheLastPathComponentAndUpperCaseHex) {
    EXPECT_EQ(partition_mount_point(disk_display_name("/dev/nvme0n1"), 0xABCDEF000), "nvme0n1 @ 0xABCDEF000");
    EXPECT_EQ(partition_mount_point(disk_display_name("\\\\.\\PhysicalDrive3"), 1048576), "PhysicalDrive3 @ 0x100000");
    EXPECT_EQ(partition_mount_point(disk_display_name("disk.img"), 0), "disk.img @ 0x0");
    EXPECT_EQ(partition_mount_point(disk_display_name("/images/"), 512), " @ 0x200");
}

// A match needs the same id letter for letter, so /dev/SDC does not find /dev/sdc.
TEST(FindDiskById, ComparesExactly) {
    PhysicalDisk a = sample_disk();
    PhysicalDisk b = sample_disk();
    b.id = "/dev/sdc";
    b.index = 2;
    const std::vector<PhysicalDisk> disks = {a, b};
    ASSERT_TRUE(find_disk_by_id(disks, "/dev/sdc").has_value());
    EXPECT_EQ(find_disk_by_id(disks, "/dev/sdc")->index, 2u);
    EXPECT_FALSE(find_disk_by_id(disks, "/dev/sdd").has_value());
    EXPECT_FALSE(find_disk_by_id(disks, "/dev/SDC").has_value());
}

// MBR disk: NTFS at 1 MiB (mounted), FAT32 at 8 MiB; a lost ext4 at 20 MiB.
SparseDisk two_partition_disk() {
    SparseDisk d(64 * kMiB);
    testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 12288);
    testing::write_mbr_slot(d, 0, 1, 0x0C, 16384, 8192);
    testing::write_ntfs_boot(d, kMiB, 12287);
    testing::write_fat32_boot(d, 8 * kMiB, 8192);
    testing::write_ext_superblock(d, 20 * kMiB, 4096, 0, 0, 0x40);
    return d;
}

TEST(ReadDevicePartitions, TableThenSweepWithMountedPartitionsMarked) {
    const SparseDisk d = two_partition_disk();
    // Two mounts share the 8 MiB offset, and only the first, /media/usb, is used. Nothing is
    // mounted at 1 MiB, so the NTFS stays unmounted.
    const std::vector<MountedPartition> mounted = {{8 * kMiB, "/media/usb"}, {8 * kMiB, "/mnt/second"}};
    const auto parts = read_device_partitions(d, sample_disk(), mounted, new_stop_flag());
    ASSERT_EQ(parts.size(), 3u);

    EXPECT_EQ(parts[0].volume.mount_point, "sdb @ 0x100000");
    EXPECT_EQ(parts[0].volume.label, "Unmounted partition");
    EXPECT_EQ(parts[0].mounted_at, std::nullopt);
    EXPECT_EQ(parts[0].source, PartitionSource::Mbr);

    EXPECT_EQ(parts[1].volume.read_offset, 8 * kMiB);
    EXPECT_EQ(parts[1].mounted_at, "/media/usb");
    EXPECT_EQ(parts[1].volume.label, "Mounted partition (/media/usb)");
    EXPECT_EQ(parts[1].volume.reason,
              "This partition is mounted as /media/usb; it can be scanned directly by mount point");

    // The lost ext4 comes after both table entries and carries no kind.
    EXPECT_EQ(parts[2].source, PartitionSource::BootSectorSweep);
    EXPECT_EQ(parts[2].volume.fs_type, "ext4");
    EXPECT_EQ(parts[2].volume.read_offset, 20 * kMiB);
    EXPECT_EQ(parts[2].volume.total_bytes, 4 * kMiB);
    EXPECT_EQ(parts[2].kind, std::nullopt);
}

TEST(ReadDevicePartitions, UnknownDiskSizeUsesTheDevicesAndElseEndsAtTheLastReadableSector) {
    // With the disk's size gone, the limit falls back to the device's own 64 MiB, and the listing
    // is unchanged.
    PhysicalDisk disk = sample_disk();
    disk.size_bytes.reset();
    {
        SCOPED_TRACE("device knows its size");
        const SparseDisk d = two_partition_disk();
        const auto parts = read_device_partitions(d, disk, {}, new_stop_flag());
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[2].volume.total_bytes, 4 * kMiB);
    }
    {
        SCOPED_TRACE("nobody knows the size");
        // Neither disk nor device knows the size here, so the limit is UINT64_MAX. The NTFS at 16
        // MiB, past the table's slot from 1 MiB to 7 MiB, is listed with the 2047 sectors its boot
        // sector counts.
        SparseDisk d(24 * kMiB, std::nullopt);
        testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 12288);
        testing::write_ntfs_boot(d, kMiB, 12287);
        testing::write_ntfs_boot(d, 16 * kMiB, 2047);
        const auto parts = read_device_partitions(d, disk, {}, new_stop_flag());
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].volume.read_offset, 16 * kMiB);
        EXPECT_EQ(parts[1].volume.total_bytes, 2047u * 512);
    }
}

// The two ways a medium is listed: as a disk (named by sample_disk) or as an image file.
struct Medium {
    const char* name;
    const char* whole_label;
    const char* whole_mount_point;
    std::vector<PartitionVolume> (*list)(const SparseDisk&, const StopFlag&);
};

const std::vector<Medium>& both_media() {
    static const std::vector<Medium> media = {
        {"disk", "Whole-disk volume", "sdb @ 0x0",
         [](const SparseDisk& d, const StopFlag& stop) { return read_device_partitions(d, sample_disk(), {}, stop); }},
        {"image", "Whole-volume image", "stick.img @ 0x0",
         [](const SparseDisk& d, const StopFlag& stop) {
             // The image size of 64 MiB matches the SparseDisk that every shared case builds, so
             // both media get the same limit.
             return read_image_file_partitions(d, image_as_disk("/images/stick.img", 64 * kMiB), stop);
         }},
    };
    return media;
}

// A stick formatted without a table holds one file system from its first sector: the whole disk,
// not a lost partition, whatever the sweep would also find inside it. Past its end the sweep goes
// on, where a partition of an older table may remain (an image written over a stick's start). A
// table, or a file system that starts further in, is listed as before. Disks and images alike.
TEST(ListPartitions, AFileSystemFromTheFirstSectorWithoutATableIsTheWholeVolumeAndPastItIsSwept) {
    struct Listed {
        PartitionSource source;
        uint64_t offset;
        const char* fs_type;
        uint64_t length;
    };
    // write fills a fresh 64 MiB disk, and listed is the complete expected listing, in order.
    struct Case {
        const char* name;
        void (*write)(SparseDisk&);
        std::vector<Listed> listed;
    };
    const std::vector<Case> cases = {
        {"FAT32 at 0",
         [](SparseDisk& d) {
             // 131072 sectors of 512 bytes make 64 MiB, the whole disk, so the NTFS at 4 MiB lies
             // inside the volume and is not listed.
             testing::write_fat32_boot(d, 0, 131072);
             testing::write_ntfs_boot(d, 4 * kMiB, 100);  // a leftover the sweep would report
         },
         {{PartitionSource::WholeVolume, 0, "FAT32", 64 * kMiB}}},
        {"FAT16 at 0", [](SparseDisk& d) { testing::write_fat16_boot(d, 0, 0, 65536); },
         {{PartitionSource::WholeVolume, 0, "FAT16", 32 * kMiB}}},
        {"ext4 at 0", [](SparseDisk& d) { testing::write_ext_superblock(d, 0, 16384, 2, 0, 0x40); },
         {{PartitionSource::WholeVolume, 0, "ext4", 64 * kMiB}}},
        // A superblock replaced by group 1's copy (a repair by hand) is still the volume's own: its
        // group 1 lies where that copy says.
        {"ext4 at 0 whose superblock was restored from group 1's copy",
         [](SparseDisk& d) {
             testing::write_ext_volume(d, 0, testing::ExtLayout{64 * 1024, 0, 8192, 1, {1, 3, 5, 7}});
             // Only the primary superblock is changed; the listing must still be one whole ext4
             // volume of the full 64 MiB.
             d.write_le(1024 + 0x5A, 1, 2);
         },
         {{PartitionSource::WholeVolume, 0, "ext4", 64 * kMiB}}},
        {"a GPT partition whose ext4 superblock was restored from group 1's copy",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0xEE, 1, 131071);
             testing::write_gpt(d, 512, {{testing::kBasicDataGuid, 2048, 34815}});
             testing::write_ext_volume(d, kMiB, testing::ExtLayout{16 * 1024, 0, 8192, 2, {1}});
             // The same change inside a GPT partition, offset by 1 MiB. The entry keeps its ext4
             // name and its table length: sectors 2048 to 34815 inclusive are 32768 sectors, or 16
             // MiB.
             d.write_le(kMiB + 1024 + 0x5A, 1, 2);
         },
         {{PartitionSource::Gpt, kMiB, "ext4", 16 * kMiB}}},
        // A table given to a stick formatted whole: an entry on a copy starts inside that volume.
        {"an ext4 stick given an MBR never formatted, slot 2 on group 1's copy",
         [](SparseDisk& d) {
             testing::write_ext_volume(d, 0, testing::ExtLayout{64 * 1024, 0, 8192, 1, {1, 3, 5, 7}});
             testing::write_mbr_slot(d, 0, 0, 0x0C, 2048, 14336);
             // With a table present, nothing is probed as a whole volume. The slots at 1 MiB and 8
             // MiB are named FAT32 and NTFS though never formatted, and the ext4 at sector 0,
             // outside both, becomes a 64 MiB sweep hit at offset 0.
             testing::write_mbr_slot(d, 0, 1, 0x07, 16384, 114688);
         },
         {{PartitionSource::Mbr, kMiB, "FAT32", 7 * kMiB},
          {PartitionSource::Mbr, 8 * kMiB, "NTFS", 56 * kMiB},
          {PartitionSource::BootSectorSweep, 0, "ext4", 64 * kMiB}}},
        {"an ext4 stick given a GPT never formatted, entry 2 on group 1's copy",
         [](SparseDisk& d) {
             testing::write_ext_volume(d, 0, testing::ExtLayout{64 * 1024, 0, 8192, 1, {1, 3, 5, 7}});
             d.fill(1024, 16384, 0);  // the entry array, written over the primary superblock
             testing::write_mbr_slot(d, 0, 0, 0xEE, 1, 131071);
             // GPT entries run to their last sector inclusive: 2048 to 16383 is 14336 sectors, or
             // 7 MiB, and 16384 to 131038 is 114655 sectors, 33 fewer than 56 MiB. With the
             // superblock zeroed, neither entry names a file system and nothing is found at 0.
             testing::write_gpt(d, 512, {{testing::kBasicDataGuid, 2048, 16383}, {testing::kBasicDataGuid, 16384, 131038}});
         },
         {{PartitionSource::Gpt, kMiB, "Unknown", 7 * kMiB}, {PartitionSource::Gpt, 8 * kMiB, "Unknown", 56 * kMiB - 33 * 512}}},
        {"NTFS at 0", [](SparseDisk& d) { testing::write_ntfs_boot(d, 0, 131071); },
         {{PartitionSource::WholeVolume, 0, "NTFS", 131071 * 512}}},
        {"exFAT at 0", [](SparseDisk& d) { testing::write_exfat_boot(d, 0, 65536); },
         {{PartitionSource::WholeVolume, 0, "exFAT", 32 * kMiB}}},
        {"larger than the disk",
         [](SparseDisk& d) {
             // 1 << 20 sectors is 512 MiB, past the 64 MiB disk, so the volume is cut to the
             // limit; the FAT32 at 40 MiB lies inside it.
             testing::write_ntfs_boot(d, 0, 1 << 20);
             testing::write_fat32_boot(d, 40 * kMiB, 8192);  // inside what the volume claims
         },
         {{PartitionSource::WholeVolume, 0, "NTFS", 64 * kMiB}}},
        {"FAT32 at 0, an old partition past its end",
         [](SparseDisk& d) {
             // 32768 sectors make 16 MiB, so the NTFS at 4 MiB is inside and dropped. The FAT32 at
             // 48 MiB (16384 sectors, or 8 MiB) is past the end and swept.
             testing::write_fat32_boot(d, 0, 32768);
             testing::write_ntfs_boot(d, 4 * kMiB, 100);  // inside: a leftover of the volume's own
             testing::write_fat32_boot(d, 48 * kMiB, 16384);
         },
         {{PartitionSource::WholeVolume, 0, "FAT32", 16 * kMiB},
          {PartitionSource::BootSectorSweep, 48 * kMiB, "FAT32", 8 * kMiB}}},
        {"ext2 of 1 KiB blocks at 0, its backup superblocks inside, an exFAT past it",
         [](SparseDisk& d) {
             // Superblocks sit at 0, 8 MiB and 24 MiB. The volume found at 0 measures 32 MiB, so
             // both copies lie inside it, and only the exFAT at 40 MiB (8192 sectors, or 4 MiB) is
             // listed after it.
             for (const uint64_t group : {0, 1, 3}) testing::write_ext_superblock(d, group * 8 * kMiB, 32768, 0, 0, 0);
             testing::write_exfat_boot(d, 40 * kMiB, 8192);
         },
         {{PartitionSource::WholeVolume, 0, "ext2", 32 * kMiB},
          {PartitionSource::BootSectorSweep, 40 * kMiB, "exFAT", 4 * kMiB}}},
        {"NTFS at 0 ending off a MiB boundary, a lost ext4 at the next",
         [](SparseDisk& d) {
             // 8191 sectors end one sector short of 4 MiB, so the ext4 at 4 MiB starts past that
             // end and is listed.
             testing::write_ntfs_boot(d, 0, 8191);
             testing::write_ext_superblock(d, 4 * kMiB, 4096, 0, 0, 0x40);
         },
         {{PartitionSource::WholeVolume, 0, "NTFS", 8191 * 512},
          {PartitionSource::BootSectorSweep, 4 * kMiB, "ext4", 4 * kMiB}}},
        {"NTFS at 0 whose backup boot sector lies at its end",
         [](SparseDisk& d) {
             // 8192 sectors end exactly at 4 MiB, and the identical boot sector there is the
             // volume's own copy, so the backup check drops it.
             testing::write_ntfs_boot(d, 0, 8192);
             testing::write_ntfs_boot(d, 4 * kMiB, 8192);  // the same 512 bytes
         },
         {{PartitionSource::WholeVolume, 0, "NTFS", 4 * kMiB}}},
        {"NTFS at 0, another NTFS right at its end",
         [](SparseDisk& d) {
             testing::write_ntfs_boot(d, 0, 8192);
             // Here the boot sector at 4 MiB counts 2048 sectors, so its bytes differ from the
             // first sector's and it is listed as a 1 MiB volume.
             testing::write_ntfs_boot(d, 4 * kMiB, 2048);
         },
         {{PartitionSource::WholeVolume, 0, "NTFS", 4 * kMiB},
          {PartitionSource::BootSectorSweep, 4 * kMiB, "NTFS", kMiB}}},
        {"MBR disk", [](SparseDisk& d) { d = two_partition_disk(); },
         {{PartitionSource::Mbr, kMiB, "NTFS", 12288 * 512},
          {PartitionSource::Mbr, 8 * kMiB, "FAT32", 8192 * 512},
          {PartitionSource::BootSectorSweep, 20 * kMiB, "ext4", 4 * kMiB}}},
        {"GPT disk",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0xEE, 1, 131071);
             // The protective slot of type 0xEE leads to the GPT. Its entry from 2048 to 10239 is
             // 8192 sectors, the listed length, though the NTFS counts 8191. The FAT32 at 40 MiB
             // lies outside the entry and is swept.
             testing::write_gpt(d, 512, {{testing::kBasicDataGuid, 2048, 10239}});
             testing::write_ntfs_boot(d, kMiB, 8191);
             testing::write_fat32_boot(d, 40 * kMiB, 8192);
         },
         {{PartitionSource::Gpt, kMiB, "NTFS", 8192 * 512},
          {PartitionSource::BootSectorSweep, 40 * kMiB, "FAT32", 8192 * 512}}},
        {"no table, a file system further in",
         [](SparseDisk& d) { testing::write_fat32_boot(d, 2 * kMiB, 8192); },
         {{PartitionSource::BootSectorSweep, 2 * kMiB, "FAT32", 8192 * 512}}},
    };
    // Each case runs on a fresh disk for each medium, so no writes carry over between runs.
    for (const Medium& medium : both_media()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + medium.name);
            SparseDisk d(64 * kMiB);
            c.write(d);
            const auto parts = medium.list(d, new_stop_flag());
            ASSERT_EQ(parts.size(), c.listed.size());
            for (size_t i = 0; i < parts.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(parts[i].source, c.listed[i].source);
                EXPECT_EQ(parts[i].volume.read_offset, c.listed[i].offset);
                EXPECT_EQ(parts[i].volume.fs_type, c.listed[i].fs_type);
                EXPECT_EQ(parts[i].volume.total_bytes, c.listed[i].length);
                // Scan support is expected exactly when a file system is named.
                EXPECT_EQ(parts[i].volume.is_read_only_scan_supported, std::string(c.listed[i].fs_type) != "Unknown");
                // Labels and mount points are checked only where they depend on the medium or come
                // from the sweep.
                if (parts[i].source == PartitionSource::WholeVolume) {
                    EXPECT_EQ(parts[i].volume.label, medium.whole_label);
                    EXPECT_EQ(parts[i].volume.mount_point, medium.whole_mount_point);
                    EXPECT_EQ(parts[i].kind, std::nullopt);
                }
                if (parts[i].source == PartitionSource::BootSectorSweep) {
                    EXPECT_EQ(parts[i].volume.label, "Lost partition");
                }
            }
        }
    }
}

// Stopped (the program closing), the sweep past a whole volume ends at once; the volume is listed.
TEST(ListPartitions, AStoppedSweepPastAWholeVolumeListsTheVolumeAlone) {
    // The stop is requested before listing. The whole volume at 0 is still found, but the FAT32
    // past it at 48 MiB is never read, and the disk's read log shows no read at that offset.
    SparseDisk d(64 * kMiB);
    testing::write_fat32_boot(d, 0, 32768);
    testing::write_fat32_boot(d, 48 * kMiB, 16384);
    const StopFlag stop = new_stop_flag();
    stop.request_stop();
    for (const Medium& medium : both_media()) {
        SCOPED_TRACE(medium.name);
        // The same disk serves both media, so its read log is cleared before each.
        d.clear_reads();
        const auto parts = medium.list(d, stop);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].source, PartitionSource::WholeVolume);
        const auto reads = d.reads();
        EXPECT_EQ(std::count(reads.begin(), reads.end(), 48 * kMiB), 0);
    }
}

TEST(ReadDevicePartitions, AMountedWholeDiskFileSystemIsShownMounted) {
    SparseDisk d(64 * kMiB);
    testing::write_fat32_boot(d, 0, 131072);
    // A mount at offset 0 matches the whole volume, whose label then names the mount instead of
    // using the whole-disk wording.
    const auto parts = read_device_partitions(d, sample_disk(), {{0, "/media/stick"}}, new_stop_flag());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].source, PartitionSource::WholeVolume);
    EXPECT_EQ(parts[0].mounted_at, "/media/stick");
    EXPECT_EQ(parts[0].volume.label, "Mounted partition (/media/stick)");
}

TEST(ReadImageFilePartitions, BareFileSystemFillingTheImageIsOneWholeVolume) {
    SparseDisk d(32 * kMiB);
    // 65536 sectors fill the 32 MiB image, so the NTFS at 4 MiB is inside the volume and not
    // listed.
    testing::write_fat32_boot(d, 0, 65536);
    testing::write_ntfs_boot(d, 4 * kMiB, 100);  // would be found by a sweep
    const auto parts = read_image_file_partitions(d, image_as_disk("/images/stick.img", 32 * kMiB), new_stop_flag());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].source, PartitionSource::WholeVolume);
    EXPECT_EQ(parts[0].volume.label, "Whole-volume image");
    EXPECT_EQ(parts[0].volume.id, "/images/stick.img");
    EXPECT_EQ(parts[0].volume.mount_point, "stick.img @ 0x0");
    EXPECT_EQ(parts[0].volume.total_bytes, 32 * kMiB);
    // image_as_disk sets the media kind to Unknown and leaves bus type empty.
    EXPECT_EQ(parts[0].volume.media_kind, StorageMediaKind::Unknown);
    EXPECT_EQ(parts[0].volume.bus_type, std::nullopt);
}

TEST(ReadImageFilePartitions, WholeVolumeLengthIsTheImageWhenTheFileSystemClaimsMore) {
    struct Case {
        const char* name;
        uint64_t ntfs_sectors;
        uint16_t bytes_per_sector;
        uint64_t length;
    };
    // 4095 sectors stay 4095 * 512. 8192 sectors are exactly 4 MiB. 8193 sectors would pass the
    // image and are cut to 4 MiB. With 520-byte sectors, the case named no size gets the image's 4
    // MiB.
    const std::vector<Case> cases = {
        {"smaller than the image", 4095, 512, 4095 * 512},
        {"exactly the image", 8192, 512, 4 * kMiB},
        {"larger than the image", 8193, 512, 4 * kMiB},
        {"no size", 100, 520, 4 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(4 * kMiB);
        testing::write_ntfs_boot(d, 0, c.ntfs_sectors, c.bytes_per_sector);
        const auto parts = read_image_file_partitions(d, image_as_disk("x.img", 4 * kMiB), new_stop_flag());
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].volume.total_bytes, c.length);
    }
}

TEST(ReadImageFilePartitions, EmptyOrUnknownImagesHaveNoPartitions) {
    SparseDisk empty(0);
    // A zero-length image has nothing to list.
    EXPECT_TRUE(read_image_file_partitions(empty, image_as_disk("e.img", 0), new_stop_flag()).empty());
    SparseDisk unsized(4 * kMiB);
    testing::write_ntfs_boot(unsized, 0, 100);
    // An unknown size becomes a limit of 0, so even the NTFS at sector 0 is not listed.
    EXPECT_TRUE(read_image_file_partitions(unsized, image_as_disk("u.img", std::nullopt), new_stop_flag()).empty());
}

}  // namespace
}  // namespace bcx
