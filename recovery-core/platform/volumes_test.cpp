/*
 * Checks volume discovery against a fake system tree: each test fills a FakeSystemTree, often
 * through build_workstation, then passes t.root() to list_volumes, find_volume,
 * list_local_drive_letters or is_local_disk_drive and compares the result. Expected volumes come
 * from the local volume() helper, which takes the support flag and reason from
 * is_supported_fs_name and volume_support_reason, so those two are checked on their own against a
 * table of names. volume_fs_type is tested directly with kernel type names, boot-sector probe
 * results and udev properties. PrintTo lets gtest show a mismatched VolumeInfo as compact JSON.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include "partitions/boot_sector_probe.h"
#include "platform/fake_workstation.h"
#include "records/json_write.h"

namespace bcx {

// Found by gtest through the bcx namespace, so a failing comparison prints the whole volume as one
// JSON line instead of raw bytes.
void PrintTo(const VolumeInfo& v, std::ostream* os) { *os << to_compact_json(v); }

namespace {

using testing::FakeSystemTree;
using K = StorageMediaKind;

// Expected reason for every supported name except NTFS, which carries no reason at all.
constexpr const char* kQuick = "Supports quick deleted-directory-entry scanning; use signature scan for fragmented files";

VolumeInfo volume(std::string id, std::optional<std::string> label, std::string mount_point, std::string fs_type,
                  uint64_t sectors, K media, std::optional<bool> trim, std::optional<std::string> bus, bool removable) {
    VolumeInfo v;
    v.id = std::move(id);
    v.label = std::move(label);
    v.mount_point = std::move(mount_point);
    v.fs_type = std::move(fs_type);
    // Sizes are given in 512-byte sectors: the 990000-sector partition used below gives 506880000
    // bytes.
    v.total_bytes = sectors * 512;
    v.media_kind = media;
    // Here only a mount at "/" counts as system; the btrfs test shows the listing can also mark a
    // volume listed under another mount point.
    v.is_system = v.mount_point == "/";
    v.is_read_only_scan_supported = is_supported_fs_name(v.fs_type);
    v.reason = volume_support_reason(v.fs_type);
    v.trim_enabled = trim;
    v.bus_type = std::move(bus);
    v.removable = removable;
    return v;
}

std::vector<VolumeInfo> expected_workstation_volumes(bool with_udev) {
    using namespace testing;
    // The stick and the NTFS disk get their labels only when udev data was built; the other labels
    // are expected either way.
    auto udev_only = [&](const char* label) { return with_udev ? std::optional<std::string>(label) : std::nullopt; };
    // Order matters: the listing is compared index by index, and other tests reach entries by
    // position (1 is EFI, 3 the stick, 5 the NTFS disk).
    return {
        volume("/dev/nvme0n1p2", "rootfs", "/", "ext4", kRootSectors, K::Ssd, true, "NVMe", false),
        volume("/dev/nvme0n1p1", "EFI", "/boot/efi", "FAT32", kEfiSectors, K::Ssd, true, "NVMe", false),
        // Spread over two SSDs: no single bus; the mapping passes no discards on.
        volume("/dev/mapper/vg-home", std::nullopt, "/home", "ext4", kLvSectors, K::Ssd, false, std::nullopt, false),
        volume("/dev/sdb1", udev_only("MY STICK"), "/media/user/MY STICK", "exFAT", kStickPartSectors, K::Hdd,
               std::nullopt, "USB", true),
        volume("/dev/loop0", "CARD", "/mnt/card", "FAT16", kCardSectors, K::Unknown, std::nullopt, "Virtual", false),
        volume("/dev/sdc1", udev_only("Data"), "/mnt/data", "NTFS", kHddPartSectors, K::Hdd, std::nullopt, "SATA",
               false),
    };
}

TEST(ListVolumes, WorkstationMatchesTheMappingFieldByField) {
    for (bool with_udev : {true, false}) {
        SCOPED_TRACE(with_udev ? "with udev data" : "without udev data");
        FakeSystemTree t;
        testing::build_workstation(t, with_udev);
        auto listed = list_volumes(t.root());
        ASSERT_TRUE(listed.ok());
        const auto expected = expected_workstation_volumes(with_udev);
        ASSERT_EQ(listed->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].mount_point);
            // A copy, so the listed free space can be cleared without touching the result; it must
            // be present before it is cleared.
            VolumeInfo got = (*listed)[i];
            // Free space is the temporary folder's, which other processes change.
            ASSERT_TRUE(got.available_bytes.has_value());
            got.available_bytes.reset();
            EXPECT_EQ(got, expected[i]);
        }
    }
}

// Indices follow the expected workstation order: 5 is /mnt/data, 1 the FAT32 EFI partition, 3 the
// exFAT stick.
TEST(ListVolumes, SupportVerdictsAndReasons) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    auto v = list_volumes(t.root()).value();
    EXPECT_EQ(v[5].fs_type, "NTFS");
    EXPECT_TRUE(v[5].is_read_only_scan_supported);
    EXPECT_EQ(v[5].reason, std::nullopt);
    EXPECT_EQ(v[1].reason, kQuick);
    EXPECT_EQ(v[3].reason, kQuick);
}

// The drive letters are the mount points in listing order, one for each listed volume.
TEST(ListLocalDriveLetters, AreTheMountPointsOfTheListedVolumes) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    EXPECT_EQ(list_local_drive_letters(t.root()),
              (std::vector<std::string>{"/", "/boot/efi", "/home", "/media/user/MY STICK", "/mnt/card", "/mnt/data"}));
}

TEST(FindVolume, MatchesIdOrMountPointExactly) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    const SystemRoot root = t.root();
    EXPECT_EQ(find_volume("/dev/sdc1", root)->mount_point, "/mnt/data");
    EXPECT_EQ(find_volume("/media/user/MY STICK", root)->id, "/dev/sdb1");
    // Matching is exact and case-sensitive: a different case, the whole disk of a partition, an
    // unlisted mount and the empty string all miss, and the error text ends with the query as
    // given.
    for (const char* miss : {"/MNT/DATA", "/dev/sdc", "/mnt/camera-card", "/srv", "/media/cdrom", ""}) {
        SCOPED_TRACE(miss);
        auto r = find_volume(miss, root);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(core_error_display(r.error()), std::string("Selected volume not found: ") + miss);
    }
}

// Both mounts share device 0:33 and source /dev/sda2; the volume is listed once, under the mount
// of the whole file system (root "/") instead of the subvolume seen at "/", yet it is still marked
// as system.
TEST(ListVolumes, RootBoundFromASubvolumeIsStillTheSystemVolume) {
    FakeSystemTree t;
    const std::string sda = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    t.add_disk("sda", sda, "8:0", 1000000);
    t.add_partition(sda, "sda2", "8:2", 2, 4096, 900000);
    // "/" shows one folder of the file system; the whole of it is also mounted elsewhere.
    t.add_mount(20, "0:33", "/@rootfs", "/", "btrfs", "/dev/sda2");
    t.add_mount(21, "0:33", "/", "/mnt/pool", "btrfs", "/dev/sda2");
    auto v = list_volumes(t.root()).value();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].id, "/dev/sda2");
    EXPECT_EQ(v[0].mount_point, "/mnt/pool");
    EXPECT_TRUE(v[0].is_system);
    EXPECT_EQ(v[0].fs_type, "btrfs");
    EXPECT_FALSE(v[0].is_read_only_scan_supported);
    EXPECT_EQ(v[0].reason, "btrfs file system is not supported yet");
}

TEST(ListVolumes, SourceWithoutANodeIsNamedByTheKernelDevice) {
    FakeSystemTree t;
    const std::string vda = "/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
    t.add_disk("vda", vda, "254:0", 536870912);
    t.add_partition(vda, "vda1", "254:1", 1, 2048, 536868864);
    // The source /dev/root names no node in the tree; the device number 254:1 leads to the vda1
    // partition instead.
    t.add_mount(20, "254:1", "/", "/", "ext4", "/dev/root");
    t.add_mount(21, "254:1", "/", "/", "ext4", "/dev/root");  // mounted twice, listed once
    auto v = list_volumes(t.root()).value();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].id, "/dev/vda1");
    // A virtio device path gives the bus "Virtual" and no SSD or HDD verdict.
    EXPECT_EQ(v[0].media_kind, K::Unknown);
    EXPECT_EQ(v[0].bus_type, "Virtual");
    EXPECT_EQ(v[0].label, std::nullopt);  // the device cannot be read here
}

TEST(ListVolumes, WhatCannotBeLearntStaysAbsent) {
    FakeSystemTree t;
    // An empty tree is a success with no volumes, not an error.
    EXPECT_TRUE(list_volumes(t.root())->empty());  // no mount table at all

    const std::string sdc = "/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc";
    t.add_disk("sdc", sdc, "8:32", 1000000);
    t.add_partition(sdc, "sdc1", "8:33", 1, 2048, 990000);
    // The node holds nothing readable: no boot sector to probe.
    t.add_mount_line("27 1 0:50 / /mnt/data rw - fuseblk /dev/sdc1 rw");  // no folder: no free space
    t.add_mount_line("28 1 0:51 / /mnt/other rw - fuseblk /dev/sdq1 rw");  // not a block device
    auto v = list_volumes(t.root()).value();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].id, "/dev/sdc1");
    EXPECT_EQ(v[0].fs_type, "Unknown");
    EXPECT_EQ(v[0].available_bytes, std::nullopt);
    // With nothing probed, the size still comes from the partition's sector count: 990000 * 512.
    EXPECT_EQ(v[0].total_bytes, 990000ull * 512);
    EXPECT_FALSE(v[0].is_read_only_scan_supported);
    EXPECT_EQ(v[0].reason, "Unknown file system is not supported yet");
    EXPECT_EQ(v[0].media_kind, K::Unknown);
    EXPECT_EQ(v[0].bus_type, "ATA");

    // Adding udev type data for the partition's device number alone turns the unknown fuseblk into
    // NTFS.
    t.add_udev("8:33", "E:ID_FS_TYPE=ntfs\n");
    EXPECT_EQ(list_volumes(t.root())->at(0).fs_type, "NTFS");
}

TEST(VolumeFsType, MapsKernelNamesAndAsksTheProbeForFatAndFuse) {
    const UdevProperties none;
    UdevProperties fat16;
    fat16.entries = {{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT16"}};
    UdevProperties exfat;
    exfat.entries = {{"ID_FS_TYPE", "exfat"}};
    UdevProperties vfat_plain;
    vfat_plain.entries = {{"ID_FS_TYPE", "vfat"}};
    const std::optional<BootSectorProbe> no_probe;
    const std::optional<BootSectorProbe> fat32 = BootSectorProbe{"FAT32", std::nullopt};
    const std::optional<BootSectorProbe> ntfs = BootSectorProbe{"NTFS", std::nullopt};
    struct Case {
        const char* kernel;
        const std::optional<BootSectorProbe>& probe;
        const UdevProperties& udev;
        const char* fs_type;
    };
    // Across the rows, fuseblk trusts a probe over udev, vfat trusts only a FAT probe or udev's
    // FAT version, a fuseblk subtype after the dot decides alone, msdos gives plain FAT, and other
    // types ignore the probe (xfs stays xfs).
    const Case cases[] = {
        {"ntfs3", no_probe, none, "NTFS"},
        {"ntfs", no_probe, none, "NTFS"},
        {"exfat", no_probe, none, "exFAT"},
        {"ext2", no_probe, none, "ext2"},
        {"ext3", no_probe, none, "ext3"},
        {"ext4", no_probe, none, "ext4"},
        {"vfat", fat32, none, "FAT32"},
        {"vfat", ntfs, fat16, "FAT16"},  // the kernel mounted FAT: a non-FAT probe is not believed
        {"vfat", no_probe, fat16, "FAT16"},
        {"msdos", no_probe, none, "FAT"},
        {"fuseblk", ntfs, exfat, "NTFS"},
        {"fuseblk", no_probe, exfat, "exFAT"},
        {"fuseblk", no_probe, vfat_plain, "FAT"},
        {"fuseblk.ntfs-3g", no_probe, none, "NTFS"},
        {"fuseblk.exfat", no_probe, none, "exFAT"},
        {"fuseblk", no_probe, none, "Unknown"},
        {"btrfs", no_probe, none, "btrfs"},
        {"xfs", ntfs, none, "xfs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        EXPECT_EQ(volume_fs_type(c.kernel, c.probe, c.udev), c.fs_type);
    }
}

TEST(FsNameTests, SupportAndReasonByName) {
    struct Case {
        const char* name;
        bool supported;
        std::optional<std::string> reason;
    };
    // Support is case-insensitive ("ntfs", "EXT2", "fat"), and "ext" without a version is not
    // supported. The unsupported reason is the name as given followed by the fixed text, so the
    // empty name yields a leading space.
    const Case cases[] = {
        {"NTFS", true, std::nullopt},
        {"ntfs", true, std::nullopt},
        {"FAT32", true, kQuick},
        {"fat", true, kQuick},
        {"exFAT", true, kQuick},
        {"ext4", true, kQuick},
        {"EXT2", true, kQuick},
        {"ReFS", false, "ReFS file system is not supported yet"},
        {"Unknown", false, "Unknown file system is not supported yet"},
        {"", false, " file system is not supported yet"},
        {"ext", false, "ext file system is not supported yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_supported_fs_name(c.name), c.supported);
        EXPECT_EQ(volume_support_reason(c.name), c.reason);
    }
    // uppercase_fs_name upper-cases the whole name: "exFAT" becomes "EXFAT".
    EXPECT_EQ(uppercase_fs_name("exFAT"), "EXFAT");
}

TEST(IsLocalDiskDrive, LeavesOutOpticalFloppyAndRamDisks) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    t.add_disk("zram0", "/sys/devices/virtual/block/zram0", "252:0", 1000);
    const SystemRoot root = t.root();
    // Partition, device-mapper, loop and whole NVMe names pass; the optical, floppy and zram
    // names, and sdz1, do not.
    for (const char* yes : {"sdb1", "dm-0", "loop0", "nvme0n1"}) EXPECT_TRUE(is_local_disk_drive(root, yes)) << yes;
    for (const char* no : {"sr0", "zram0", "sdz1", "fd0"}) EXPECT_FALSE(is_local_disk_drive(root, no)) << no;
}

}  // namespace
}  // namespace bcx
