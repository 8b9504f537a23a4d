/*
 * Tests the block-device rules with tables of inputs and expected results, and the sysfs walkers
 * against a fake system tree. storage_model, bus_from_sysfs, media_kind_from_vpd_b1 and
 * media_kind_from are called directly with literal values. find_block_device, underlying_disks and
 * read_disk_facts run over a FakeSystemTree, either the built-in workstation layout or a single
 * disk added by hand, and the tree can be changed between calls to create broken entries.
 */
#include "platform/block_devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake_workstation.h"

namespace bcx {
namespace {

using testing::FakeSystemTree;

TEST(StorageModel, CombinesVendorAndProduct) {
    struct Case {
        std::optional<std::string_view> vendor;
        std::optional<std::string_view> product;
        std::optional<std::string> model;
    };
    // Each row covers one rule: trimming, containment in another letter case, one side missing or
    // blank, both empty, and invalid bytes replaced by U+FFFD.
    const Case cases[] = {
        {"SanDisk ", "Cruzer Blade    ", "SanDisk Cruzer Blade"},
        {"samsung", "SAMSUNG MZVLB512HAJQ", "SAMSUNG MZVLB512HAJQ"},  // contained, other letter case
        {std::nullopt, "  WDC WD40EFRX-68N ", "WDC WD40EFRX-68N"},
        {"Kingston", std::nullopt, "Kingston"},
        {"Kingston", "   ", "Kingston"},
        {"    ", "    ", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"Acme\xFF", "Disk\xC3", "Acme\xEF\xBF\xBD Disk\xEF\xBF\xBD"},  // bytes that are no UTF-8 are replaced
    };
    for (const auto& c : cases) {
        // The trace shows "-" for an absent side, so a failing row can be told apart from one with
        // an empty string.
        SCOPED_TRACE(std::string(c.vendor.value_or("-")) + "|" + std::string(c.product.value_or("-")));
        EXPECT_EQ(storage_model(c.vendor, c.product), c.model);
    }
}

TEST(BusFromSysfs, NamesTheBusFromTheDevicePathThenUdev) {
    struct Case {
        const char* path;
        const char* disk;
        std::optional<std::string_view> mmc_type;
        std::optional<std::string_view> udev_bus;
        bool sata;
        std::optional<std::string> bus;
    };
    // One row per path rule, plus rows where only udev decides: md0 with "ata", an empty path with
    // "scsi", and an unknown "bluetooth" or a bare dm-0 giving nothing.
    const Case cases[] = {
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1", {}, {}, false, "NVMe"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb", {},
         "usb", false, "USB"},
        {"/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc", "sdc", {}, {}, true, "SATA"},
        {"/sys/devices/pci0000:00/0000:00:01.1/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda", {}, {}, false, "ATA"},
        {"/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "vda", {}, {}, false, "Virtual"},
        {"/sys/devices/pci0000:00/0000:00:03.0/virtio0/host0/target0:0:0/0:0:0:0/block/sda", "sda", {}, {}, false,
         "Virtual"},
        {"/sys/devices/vbd-51712/block/xvda", "xvda", {}, {}, false, "Virtual"},
        {"/sys/devices/virtual/block/loop0", "loop0", {}, {}, false, "Virtual"},
        {"/sys/devices/platform/soc/mmc0/mmc0:aaaa/block/mmcblk0", "mmcblk0", "SD", {}, false, "SD"},
        {"/sys/devices/platform/soc/mmc1/mmc1:0001/block/mmcblk1", "mmcblk1", "MMC", {}, false, "MMC"},
        {"/sys/devices/pci0000:00/0000:00:1c.0/host7/port-7:0/end_device-7:0/target7:0:0/7:0:0:0/block/sdf", "sdf",
         {}, {}, false, "SAS"},
        {"/sys/devices/pci0000:00/0000:02:00.0/host8/rport-8:0-0/target8:0:0/8:0:0:0/block/sdg", "sdg", {}, {},
         false, "Fibre Channel"},
        {"/sys/devices/platform/host9/session1/target9:0:0/9:0:0:1/block/sdh", "sdh", {}, {}, false, "iSCSI"},
        {"/sys/devices/pci0000:00/0000:00:1f.0/fw1/fw1.0/host10/target10:0:0/10:0:0:0/block/sdi", "sdi", {}, {},
         false, "1394"},
        {"/sys/devices/pci0000:00/0000:00:1f.0/host11/target11:0:0/11:0:0:0/block/sdj", "sdj", {}, {}, false, "SCSI"},
        {"/sys/devices/virtual/block/dm-0", "dm-0", {}, {}, false, std::nullopt},
        {"/sys/devices/virtual/block/md0", "md0", {}, "ata", false, "ATA"},
        {"/sys/devices/virtual/block/nbd0", "nbd0", {}, "bluetooth", false, std::nullopt},
        {"", "sdk", {}, "scsi", false, "SCSI"},
    };
    const auto names = storage_bus_names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto bus = bus_from_sysfs(c.path, c.disk, c.mmc_type, c.udev_bus, c.sata);
        EXPECT_EQ(bus, c.bus);
        if (bus) {
            // Each name the function returns must also be in storage_bus_names, which ties
            // kBusNames to the rules.
            EXPECT_NE(std::find(names.begin(), names.end(), *bus), names.end()) << "not a listed bus name";
        }
    }
}

TEST(MediaKindFromVpdB1, OnlyRatesThatDecide) {
    struct Case {
        uint16_t rate;
        std::optional<StorageMediaKind> kind;
    };
    // Boundary rates on both sides of each range: 1 and 2, 0x0400 and 0x0401, 0xFFFE and 0xFFFF,
    // with 0 and a typical 7200 also covered.
    const Case cases[] = {
        {1, StorageMediaKind::Ssd},      {0x0401, StorageMediaKind::Hdd}, {7200, StorageMediaKind::Hdd},
        {0xFFFE, StorageMediaKind::Hdd}, {0, std::nullopt},               {0x0400, std::nullopt},
        {0xFFFF, std::nullopt},          {2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string page = testing::vpd_b1(c.rate);
        EXPECT_EQ(media_kind_from_vpd_b1({reinterpret_cast<const uint8_t*>(page.data()), page.size()}), c.kind);
    }
    std::string other = testing::vpd_b1(1);
    // Overwrites the page code byte, so a valid SSD rate is ignored because the page is not 0xB1.
    other[1] = static_cast<char>(0xB0);  // a different page
    EXPECT_EQ(media_kind_from_vpd_b1({reinterpret_cast<const uint8_t*>(other.data()), other.size()}), std::nullopt);
    // Five bytes keep the page code but lose the second byte of the rate, so no rate can be read.
    const std::string cut = testing::vpd_b1(1).substr(0, 5);
    EXPECT_EQ(media_kind_from_vpd_b1({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()}), std::nullopt);
}

TEST(MediaKindFrom, RotationalIsAHintThatVirtualBusesDoNotGive) {
    using K = StorageMediaKind;
    struct Case {
        std::optional<K> vpd;
        std::optional<std::string_view> bus;
        std::optional<std::string_view> rotational;
        K kind;
    };
    // Rows follow the precedence: VPD first, then NVMe, then rotational "0", then "1" only off a
    // Virtual bus; an absent bus with "1" still gives Hdd.
    const Case cases[] = {
        {K::Hdd, "SATA", "0", K::Hdd},          // the drive's own statement wins
        {K::Ssd, "Virtual", "1", K::Ssd},
        {std::nullopt, "NVMe", "1", K::Ssd},
        {std::nullopt, "SATA", "0", K::Ssd},
        {std::nullopt, "SATA", "1", K::Hdd},
        {std::nullopt, std::nullopt, "1", K::Hdd},
        {std::nullopt, "Virtual", "1", K::Unknown},
        {std::nullopt, "Virtual", "0", K::Ssd},
        {std::nullopt, "USB", std::nullopt, K::Unknown},
        {std::nullopt, "USB", "2", K::Unknown},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media_kind_from(cases[i].vpd, cases[i].bus, cases[i].rotational), cases[i].kind);
    }
}

TEST(FindBlockDevice, TellsPartitionsFromDisksAndRefusesOddNames) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    const SystemRoot root = t.root();

    // In the workstation tree this partition is 259:2 on nvme0n1, so the test checks both the
    // number parsing and the parent derived from the resolved path.
    auto part = find_block_device(root, "nvme0n1p2");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->major, 259u);
    EXPECT_EQ(part->minor, 2u);
    EXPECT_TRUE(part->is_partition);
    EXPECT_EQ(part->disk_name, "nvme0n1");

    // A mapping is not a partition, so it stays its own disk.
    auto dm = find_block_device(root, "dm-0");
    ASSERT_TRUE(dm);
    EXPECT_FALSE(dm->is_partition);
    EXPECT_EQ(dm->disk_name, "dm-0");

    // Empty, dot names and a path with a slash are refused by the name check, while "sdz" fails
    // because the tree has no such entry.
    for (const char* name : {"", ".", "..", "../block/sda", "sdz"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find_block_device(root, name).has_value());
    }
    // "8" has no colon, and "8:1x" has text after the minor number; both are refused.
    t.write("/sys/class/block/bad/dev", "8\n");
    EXPECT_FALSE(find_block_device(root, "bad").has_value());
    t.write("/sys/class/block/bad/dev", "8:1x\n");
    EXPECT_FALSE(find_block_device(root, "bad").has_value());
}

TEST(UnderlyingDisks, FollowsSlavesDownToWholeDisks) {
    FakeSystemTree t;
    testing::build_workstation(t, false);
    const SystemRoot root = t.root();
    // dm-0 resolves through its slaves to two whole disks, a partition resolves to its disk, and a
    // loop device with no slaves is its own disk.
    EXPECT_EQ(underlying_disks(root, *find_block_device(root, "dm-0")), (std::vector<std::string>{"sdd", "sde"}));
    EXPECT_EQ(underlying_disks(root, *find_block_device(root, "sdb1")), (std::vector<std::string>{"sdb"}));
    EXPECT_EQ(underlying_disks(root, *find_block_device(root, "loop0")), (std::vector<std::string>{"loop0"}));

    // A broken tree where a mapping lists itself as its own slave ends, naming no disk.
    const std::string dm1 = "/sys/devices/virtual/block/dm-1";
    t.write(dm1 + "/dev", "254:1\n");
    t.link("/sys/class/block/dm-1", dm1);
    // The self-link makes collect_disks recurse until the depth limit, which drops the node and
    // leaves the result empty.
    t.link(dm1 + "/slaves/dm-1", dm1);
    EXPECT_TRUE(underlying_disks(root, *find_block_device(root, "dm-1")).empty());
}

TEST(ReadDiskFacts, VirtioDiskIsVirtualWithNoVendorIdAsModel) {
    FakeSystemTree t;
    const std::string vda = "/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
    // A 536870912-sector disk, so size_bytes must come to 536870912 × 512 bytes.
    t.add_disk("vda", vda, "254:0", 536870912, "/sys/devices/pci0000:00/0000:00:02.0/virtio1");
    // The vendor attribute holds a numeric PCI id, which meaningful_vendor discards, so with no
    // product the disk has no model.
    t.set("/sys/devices/pci0000:00/0000:00:02.0/virtio1/vendor", "0x1af4");
    t.set(vda + "/queue/rotational", "1");
    t.set(vda + "/queue/discard_max_bytes", "1073741824");
    const SystemRoot root = t.root();
    const DiskFacts facts = read_disk_facts(root, *find_block_device(root, "vda"));
    EXPECT_EQ(facts.size_bytes, 536870912ull * 512);
    EXPECT_EQ(facts.bus_type, "Virtual");
    // rotational "1" on the Virtual bus decides nothing, so the medium stays Unknown.
    EXPECT_EQ(facts.media_kind, StorageMediaKind::Unknown);
    EXPECT_EQ(facts.model, std::nullopt);
    EXPECT_EQ(facts.discard, true);
    EXPECT_FALSE(facts.removable);
}

}  // namespace
}  // namespace bcx
