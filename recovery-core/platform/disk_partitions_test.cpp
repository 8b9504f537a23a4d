/*
 * Checks read_disk_partitions and mounted_partitions_of against the machine that build_workstation
 * lays out in a throw-away FakeSystemTree, whose SystemRoot each call takes in place of the real
 * system. Each test builds a fresh tree, may change one sysfs file or device node, and only then
 * takes the root. The disk under test comes from enumerate_physical_disks, so it carries what that
 * listing reads. Expected offsets are the workstation's sector constants times 512.
 */
#include "platform/disk_partitions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fake_workstation.h"
#include "platform/physical_disks.h"

namespace bcx {
namespace {

using testing::FakeSystemTree;

// A missing id fails the test but still returns an empty PhysicalDisk, so the caller runs on and
// reports its own failures too.
PhysicalDisk listed_disk(const SystemRoot& root, const std::string& id) {
    auto disks = enumerate_physical_disks(root).value();
    auto disk = find_disk_by_id(disks, id);
    EXPECT_TRUE(disk.has_value()) << id;
    return disk.value_or(PhysicalDisk{});
}

TEST(ReadDiskPartitions, MountedPartitionsCarryTheirMountPoints) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    const SystemRoot root = t.root();
    const PhysicalDisk disk = listed_disk(root, "/dev/nvme0n1");
    auto parts = read_disk_partitions(disk, new_stop_flag(), root);
    ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
    ASSERT_EQ(parts->size(), 2u);

    const PartitionVolume& efi = (*parts)[0];
    EXPECT_EQ(efi.volume.id, "/dev/nvme0n1");
    // A partition's name is the disk name with its byte start in hex: kEfiStart 2048 × 512 =
    // 1048576 = 0x100000.
    EXPECT_EQ(efi.volume.mount_point, "nvme0n1 @ 0x100000");
    EXPECT_EQ(efi.volume.read_offset, 0x100000u);
    EXPECT_EQ(efi.volume.fs_type, "FAT32");
    EXPECT_EQ(efi.volume.total_bytes, testing::kEfiSectors * 512);
    EXPECT_EQ(efi.source, PartitionSource::Gpt);
    EXPECT_EQ(efi.kind, PartitionKind::EfiSystem);
    EXPECT_EQ(efi.mounted_at, "/boot/efi");
    EXPECT_EQ(efi.volume.label, "Mounted partition (/boot/efi)");
    EXPECT_EQ(efi.volume.media_kind, StorageMediaKind::Ssd);
    EXPECT_EQ(efi.volume.bus_type, "NVMe");

    const PartitionVolume& rootfs = (*parts)[1];
    // kRootStart 71680 × 512 = 36700160 = 0x2300000.
    EXPECT_EQ(rootfs.volume.mount_point, "nvme0n1 @ 0x2300000");
    EXPECT_EQ(rootfs.volume.read_offset, testing::kRootStart * 512);
    EXPECT_EQ(rootfs.volume.fs_type, "ext4");
    EXPECT_EQ(rootfs.mounted_at, "/");
    EXPECT_EQ(rootfs.volume.label, "Mounted partition (/)");
}

TEST(ReadDiskPartitions, OnlyAnExactStartMarksAPartitionMounted) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    // sysfs puts the root partition one sector off the table's entry: they are not the same.
    t.set(std::string(testing::Workstation::kNvmeDir) + "/nvme0n1p2/start", std::to_string(testing::kRootStart + 1));
    const SystemRoot root = t.root();
    auto parts = read_disk_partitions(listed_disk(root, "/dev/nvme0n1"), new_stop_flag(), root).value();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].mounted_at, "/boot/efi");
    // The root mount now sits at (kRootStart + 1) × 512, which matches no table entry, so p2 gets
    // no mount point and the plain label; p1's start still matches.
    EXPECT_EQ(parts[1].mounted_at, std::nullopt);
    EXPECT_EQ(parts[1].volume.label, "Unmounted partition");
}

TEST(MountedPartitionsOf, PartitionStartsAndWholeDiskFileSystems) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    const SystemRoot root = t.root();
    auto on_nvme = mounted_partitions_of(root, "nvme0n1");
    ASSERT_EQ(on_nvme.size(), 2u);
    EXPECT_EQ(on_nvme[0].offset, testing::kRootStart * 512);  // volumes come ordered by mount point: "/" first
    EXPECT_EQ(on_nvme[0].mounted_as, "/");
    EXPECT_EQ(on_nvme[1].offset, testing::kEfiStart * 512);
    EXPECT_EQ(on_nvme[1].mounted_as, "/boot/efi");

    // loop0 is mounted three times (/mnt/camera-card, /srv through the subfolder /photos, and
    // /mnt/card), yet the test expects one entry, /mnt/card, at offset 0 because the file system
    // spans the whole device.
    auto on_loop = mounted_partitions_of(root, "loop0");
    ASSERT_EQ(on_loop.size(), 1u);
    EXPECT_EQ(on_loop[0].offset, 0u);
    EXPECT_EQ(on_loop[0].mounted_as, "/mnt/card");

    // The logical volume spans sdd1 and sde1; neither partition is itself mounted.
    EXPECT_TRUE(mounted_partitions_of(root, "sdd").empty());
    // sdz is not in the tree at all: an unknown disk gives an empty list, not an error.
    EXPECT_TRUE(mounted_partitions_of(root, "sdz").empty());
}

TEST(ReadDiskPartitions, UnopenableDiskIsAnError) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    const SystemRoot root = t.root();
    PhysicalDisk gone = listed_disk(root, "/dev/sdd");
    // The disk is listed first and its node removed afterwards, so only the open fails, and the
    // error text carries ENOENT's errno 2.
    std::filesystem::remove(t.host("/dev/sdd"));
    auto r = read_disk_partitions(gone, new_stop_flag(), root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_display(r.error()), "I/O error: No such file or directory (os error 2)");
}

// Denied access reads as a request for root. Root ignores file modes, so the check runs in a child
// that gives its privileges up first.
TEST(ReadDiskPartitions, DeniedAccessAsksForRoot) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    ::chmod(t.host("/dev/nvme0n1").c_str(), 0);
    const SystemRoot root = t.root();
    const PhysicalDisk disk = listed_disk(root, "/dev/nvme0n1");
    auto check = [&] {
        auto r = read_disk_partitions(disk, new_stop_flag(), root);
        return !r.ok() && core_error_display(r.error()) == "Root privileges are required to read the selected volume";
    };
    // Without root, the node's mode 0 already refuses the open.
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // The child reports through its exit status, because a gtest assertion made in the forked
    // process would not reach the parent's results.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped first, since after setresuid the process could no longer change it.
        // Exit 2 keeps a failed drop apart from a wrong error (1).
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: could not drop privileges";
}

}  // namespace
}  // namespace bcx
