/*
 * Checks disk listing against a fake sysfs, /dev and udev tree built in a temporary folder, which
 * the code under test reads through the SystemRoot it is given. The workstation test compares
 * every field of every disk, with udev data and without. The other tests cover the cap of
 * kMaxPhysicalDisks with indexes by position, the disks left out, a disk that reports no size, the
 * whole-disk name rule and the listing order.
 */
#include "platform/physical_disks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "disk/byte_device.h"
#include "partitions/partition_table.h"
#include "platform/fake_workstation.h"
#include "records/json_write.h"

namespace bcx {

// Lets gtest print a PhysicalDisk as compact JSON when an expectation on one fails; gtest finds it
// by argument-dependent lookup, so it must stay in namespace bcx.
void PrintTo(const PhysicalDisk& d, std::ostream* os) { *os << to_compact_json(d); }

namespace {

using testing::FakeSystemTree;
using K = StorageMediaKind;

// Takes sizes in 512-byte sectors as the fake tree's size attribute does and stores bytes: 2048
// sectors become 1048576 bytes.
PhysicalDisk disk(std::string id, uint32_t index, uint64_t sectors, K media, std::optional<std::string> model,
                  std::optional<std::string> bus, bool removable, std::optional<PartitionStyle> style) {
    return PhysicalDisk{std::move(id), index, sectors * 512, media, std::move(model), std::move(bus), removable, style};
}

TEST(EnumeratePhysicalDisks, WorkstationMatchesTheMappingFieldByField) {
    // Both passes must give the same disks in the same order; only the fields wrapped in `udev`
    // below differ between them.
    for (bool with_udev : {true, false}) {
        SCOPED_TRACE(with_udev ? "with udev data" : "without udev data");
        FakeSystemTree t;
        testing::build_workstation(t, with_udev);
        // Gives a value that exists only in udev's data, or nullopt on the pass without it.
        auto udev = [&](auto v) { return with_udev ? std::optional(v) : std::nullopt; };
        // A whole-disk FAT image: whatever the table reader makes of its boot sector.
        const auto card_style = detect_partition_style(MemoryDevice(testing::fat16_boot_sector("CARD       ")),
                                                       testing::kCardSectors * 512);
        // The kernel order with loop disks last, and index equal to position in the list.
        const std::vector<PhysicalDisk> expected = {
            disk("/dev/nvme0n1", 0, testing::kLaptopDiskSectors, K::Ssd, "Samsung SSD 980 PRO 1TB", "NVMe", false,
                 PartitionStyle::Gpt),
            disk("/dev/sdb", 1, testing::kStickSectors, K::Hdd, "SanDisk Cruzer Blade", "USB", true,
                 PartitionStyle::Mbr),
            // Its node cannot be read here: udev's look at the table is all there is.
            disk("/dev/sdc", 2, testing::kHddSectors, K::Hdd, "WDC WD40EFRX-68N", "SATA", false,
                 udev(PartitionStyle::Gpt)),
            disk("/dev/sdd", 3, testing::kSsdSectors, K::Ssd, "Samsung SSD 870 EVO 1TB", "SATA", false, std::nullopt),
            disk("/dev/sde", 4, testing::kSsdSectors, K::Ssd, udev(std::string("KINGSTON SA400S37")), "ATA", false,
                 std::nullopt),
            disk("/dev/loop0", 5, testing::kCardSectors, K::Unknown, "/home/user/images/card.img", "Virtual", false,
                 card_style),
        };
        auto listed = enumerate_physical_disks(t.root());
        ASSERT_TRUE(listed.ok());
        ASSERT_EQ(listed->size(), expected.size());
        // Compares disk by disk, so a failure names the disk that differs rather than the whole
        // vector.
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*listed)[i], expected[i]);
        EXPECT_EQ(list_physical_disk_ids(t.root()),
                  (std::vector<std::string>{"/dev/nvme0n1", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde",
                                            "/dev/loop0"}));
    }
}

TEST(EnumeratePhysicalDisks, AtMostThirtyTwoWithIndexesByPosition) {
    FakeSystemTree t;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        std::string name = "sd";
        // Gives kernel names past "sdz": i = 26 gives "sdaa", and i = 31 gives "sdaf", the last of
        // the 32 kept.
        if (i >= 26) name += static_cast<char>('a' + i / 26 - 1);
        name += static_cast<char>('a' + i % 26);
        names.push_back(name);
        // Each disk gets its own minor (16 * i, as the kernel numbers sd disks) and 2048 sectors.
        t.add_disk(name, "/sys/devices/platform/host0/target0:0:" + std::to_string(i) + "/block/" + name,
                   "8:" + std::to_string(16 * i), 2048);
    }
    // Only sda gets a readable node, filled with zeros, so only its partition style can be read.
    t.write_bytes("/dev/sda", std::vector<uint8_t>(4096, 0));
    auto listed = enumerate_physical_disks(t.root()).value();
    ASSERT_EQ(listed.size(), kMaxPhysicalDisks);
    for (uint32_t i = 0; i < kMaxPhysicalDisks; ++i) {
        EXPECT_EQ(listed[i].index, i);
        EXPECT_EQ(listed[i].id, "/dev/" + names[i]);
    }
    // The cap keeps the first 32 in kernel order, not the first 32 names in plain string order.
    EXPECT_EQ(listed.back().id, "/dev/sdaf");
    EXPECT_EQ(listed[0].partition_style, PartitionStyle::Raw);  // a readable node of zeros
}

TEST(EnumeratePhysicalDisks, LeavesOutDisksWithoutANodeAndUnusedLoops) {
    FakeSystemTree t;
    t.add_disk("sda", "/sys/devices/platform/host0/target0:0:0/0:0:0:0/block/sda", "8:0", 2048);
    t.add_disk("sdb", "/sys/devices/platform/host0/target0:0:1/0:0:1:0/block/sdb", "8:16", 2048);
    // Leaves sdb in sysfs with no device node, so it must be left out.
    std::filesystem::remove(t.host("/dev/sdb"));
    t.add_disk("loop3", "/sys/devices/virtual/block/loop3", "7:3", 0);
    // An empty backing_file marks an unused loop device.
    t.set("/sys/devices/virtual/block/loop3/loop/backing_file", "");
    // md0 is not a whole-disk name and must not be listed.
    t.add_disk("md0", "/sys/devices/virtual/block/md0", "9:0", 2048);
    EXPECT_EQ(list_physical_disk_ids(t.root()), (std::vector<std::string>{"/dev/sda"}));
    auto listed = enumerate_physical_disks(t.root()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size_bytes, 2048u * 512);
    EXPECT_EQ(listed[0].media_kind, K::Unknown);  // nothing says
    EXPECT_EQ(listed[0].model, std::nullopt);
    EXPECT_EQ(listed[0].bus_type, "SCSI");
}

// A reader with no card reports zero sectors; this must come out as no size and no partition
// style, not as a zero-byte disk.
TEST(EnumeratePhysicalDisks, EmptyReaderHasNoSize) {
    FakeSystemTree t;
    const std::string sdb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0/block/sdb";
    t.add_disk("sdb", sdb, "8:16", 0);
    t.set(sdb + "/removable", "1");
    auto listed = enumerate_physical_disks(t.root()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size_bytes, std::nullopt);
    EXPECT_TRUE(listed[0].removable);
    EXPECT_EQ(listed[0].partition_style, std::nullopt);
}

TEST(IsPhysicalDiskName, WholeDisksOnly) {
    // Whole-disk names, including two-letter sd suffixes and multi-digit NVMe numbers.
    for (const char* yes : {"sda", "sdaa", "vda", "xvdb", "nvme0n1", "nvme12n3", "mmcblk0", "loop7"})
        EXPECT_TRUE(is_physical_disk_name(yes)) << yes;
    // Partitions, bare prefixes, NVMe controller paths, eMMC boot and rpmb areas, mapped, md,
    // optical and zram devices, and an uppercase suffix.
    for (const char* no : {"sda1", "sd", "nvme0n1p1", "nvme0c0n1", "nvme0", "mmcblk0p1", "mmcblk0boot0",
                           "mmcblk0rpmb", "loop", "loop0p1", "dm-0", "md0", "sr0", "zram0", "vdA", "xvd"})
        EXPECT_FALSE(is_physical_disk_name(no)) << no;
}

TEST(DiskNameLess, KernelOrderWithLoopDisksLast) {
    std::vector<std::string> names = {"loop10", "sdaa", "loop2", "sdb", "nvme0n10", "vda", "sdz",
                                      "nvme0n2", "mmcblk0", "nvme1n1", "sda", "xvda"};
    // std::sort needs disk_name_less to be a strict weak ordering, so this also checks that it is
    // one.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return disk_name_less(a, b); });
    EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "nvme0n2", "nvme0n10", "nvme1n1", "sda", "sdb", "sdz",
                                               "sdaa", "vda", "xvda", "loop2", "loop10"}));
}

}  // namespace
}  // namespace bcx
