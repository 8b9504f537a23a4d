// Tests only: one machine with every kind of storage the listings have to tell apart, laid out in a
// FakeSystemTree. Sector counts are 512-byte units, as sysfs gives them.
//
//   nvme0n1  NVMe SSD, GPT (the laptop-gpt.img fixture)
//            p1 FAT32 "EFI" on /boot/efi, p2 ext4 "rootfs" on /
//   sdb      USB stick, removable, MBR; sdb1 exFAT on "/media/user/MY STICK" (escaped in mountinfo)
//   sdc      SATA HDD (rotation rate 5400 in VPD page B1); sdc1 NTFS through fuseblk on /mnt/data
//   sdd sde  SATA and ATA SSDs; dm-0 (LVM over sdd1 + sde1) ext4 on /home as /dev/mapper/vg-home
//   loop0    backed by /home/user/images/card.img, whole-disk FAT16 "CARD", mounted three times
//   loop1    no backing file; sr0 optical with iso9660 on /media/cdrom; tmpfs and proc mounts
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fake_system_tree.h"
#include "tests/support/fixture.h"
#include "tests/support/test_bytes.h"

namespace bcx::testing {

using test_bytes::put_le;

inline constexpr uint64_t kLaptopDiskSectors = 98304;  // 48 MiB
inline constexpr uint64_t kEfiStart = 2048, kEfiSectors = 69632;
inline constexpr uint64_t kRootStart = 71680, kRootSectors = 16384;
inline constexpr uint64_t kStickSectors = 60063744, kStickPartSectors = 60061696;
inline constexpr uint64_t kHddSectors = 7814037168, kHddPartSectors = 7814033408;
inline constexpr uint64_t kSsdSectors = 1953525168, kSsdPartSectors = 1953523120;
inline constexpr uint64_t kLvSectors = 3900000000;
inline constexpr uint64_t kCardSectors = 65536;

inline void put_text(std::vector<uint8_t>& b, size_t off, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) b[off + i] = static_cast<uint8_t>(s[i]);
}

// A FAT12/16 boot sector ("FAT16   " at 0x36) with an extended boot signature and a label.
inline std::vector<uint8_t> fat16_boot_sector(std::string_view label11) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    put_text(b, 0x03, "mkfs.fat");
    put_le(b, 0x0B, 512, 2);     // bytes per sector
    b[0x0D] = 4;                 // sectors per cluster
    put_le(b, 0x0E, 4, 2);       // reserved sectors
    b[0x10] = 2;                 // FATs
    put_le(b, 0x11, 512, 2);     // root entries
    put_le(b, 0x13, kCardSectors - 1, 2);  // total sectors (16-bit field)
    b[0x15] = 0xF8;              // media
    put_le(b, 0x16, 64, 2);      // sectors per FAT
    b[0x26] = 0x29;              // extended boot signature: serial, label and type follow
    put_le(b, 0x27, 0x1234ABCD, 4);
    put_text(b, 0x2B, label11);  // volume label, 11 bytes blank-padded
    put_text(b, 0x36, "FAT16   ");
    b[510] = 0x55, b[511] = 0xAA;
    return b;
}

// An NTFS boot sector: OEM id "NTFS    ", 512-byte sectors, total sector count.
inline std::vector<uint8_t> ntfs_boot_sector(uint64_t sectors) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB, b[1] = 0x52, b[2] = 0x90;
    put_text(b, 0x03, "NTFS    ");
    put_le(b, 0x0B, 512, 2);  // bytes per sector
    b[0x0D] = 8;              // sectors per cluster
    put_le(b, 0x28, sectors - 1, 8);
    b[510] = 0x55, b[511] = 0xAA;
    return b;
}

// A DOS partition table with one primary entry.
inline std::vector<uint8_t> mbr_one_partition(uint8_t type, uint32_t start, uint32_t sectors) {
    std::vector<uint8_t> b(512, 0);
    b[0x1BE + 4] = type;
    put_le(b, 0x1BE + 8, start, 4);
    put_le(b, 0x1BE + 12, sectors, 4);
    b[510] = 0x55, b[511] = 0xAA;
    return b;
}

// VPD page B1 (Block Device Characteristics) giving a medium rotation rate.
inline std::string vpd_b1(uint16_t rpm) {
    std::string p(64, '\0');
    p[1] = static_cast<char>(0xB1);
    p[3] = 0x3C;  // page length
    p[4] = static_cast<char>(rpm >> 8);
    p[5] = static_cast<char>(rpm & 0xFF);
    return p;
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint64_t offset, size_t len) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset + len));
}

struct Workstation {
    static constexpr const char* kNvmeDir = "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
    static constexpr const char* kStickDir =
        "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    static constexpr const char* kHddDir = "/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc";
    static constexpr const char* kSsd1Dir = "/sys/devices/pci0000:00/0000:00:17.0/ata4/host3/target3:0:0/3:0:0:0/block/sdd";
    static constexpr const char* kSsd2Dir = "/sys/devices/pci0000:00/0000:00:17.0/ata5/host4/target4:0:0/4:0:0:0/block/sde";

    std::vector<uint8_t> laptop_disk;
};

inline std::string parent_dir(const std::string& p) { return p.substr(0, p.rfind('/')); }

// Builds the machine; `with_udev` adds the records a running udevd would keep.
inline Workstation build_workstation(FakeSystemTree& t, bool with_udev) {
    Workstation w;
    static const std::vector<uint8_t> laptop = load_fixture("platform/laptop-gpt.img.gz");
    w.laptop_disk = laptop;

    // --- NVMe laptop disk: the disk's "device" is the controller, which holds the model.
    t.add_disk("nvme0n1", Workstation::kNvmeDir, "259:0", kLaptopDiskSectors, parent_dir(Workstation::kNvmeDir));
    t.set(std::string(parent_dir(Workstation::kNvmeDir)) + "/model", "Samsung SSD 980 PRO 1TB                 ");
    t.set(std::string(Workstation::kNvmeDir) + "/queue/rotational", "0");
    t.set(std::string(Workstation::kNvmeDir) + "/queue/discard_max_bytes", "2199023255040");
    t.add_partition(Workstation::kNvmeDir, "nvme0n1p1", "259:1", 1, kEfiStart, kEfiSectors);
    t.add_partition(Workstation::kNvmeDir, "nvme0n1p2", "259:2", 2, kRootStart, kRootSectors);
    t.write_sparse("/dev/nvme0n1", w.laptop_disk);
    t.write_bytes("/dev/nvme0n1p1", slice(w.laptop_disk, kEfiStart * 512, 4096));
    t.write_bytes("/dev/nvme0n1p2", slice(w.laptop_disk, kRootStart * 512, 4096));

    // --- USB stick.
    const std::string stick_dev = parent_dir(parent_dir(Workstation::kStickDir));
    t.add_disk("sdb", Workstation::kStickDir, "8:16", kStickSectors, stick_dev);
    t.set(stick_dev + "/vendor", "SanDisk ");
    t.set(stick_dev + "/model", "Cruzer Blade    ");
    t.set(std::string(Workstation::kStickDir) + "/removable", "1");
    t.set(std::string(Workstation::kStickDir) + "/queue/rotational", "1");
    t.set(std::string(Workstation::kStickDir) + "/queue/discard_max_bytes", "0");
    t.add_partition(Workstation::kStickDir, "sdb1", "8:17", 1, 2048, kStickPartSectors);
    t.write_bytes("/dev/sdb", mbr_one_partition(0x07, 2048, kStickPartSectors));

    // --- SATA HDD with NTFS through FUSE.
    const std::string hdd_dev = parent_dir(parent_dir(Workstation::kHddDir));
    t.add_disk("sdc", Workstation::kHddDir, "8:32", kHddSectors, hdd_dev);
    t.set(hdd_dev + "/vendor", "ATA     ");
    t.set(hdd_dev + "/model", "WDC WD40EFRX-68N");
    t.write(hdd_dev + "/vpd_pgb1", vpd_b1(5400));
    t.set(std::string(Workstation::kHddDir) + "/queue/rotational", "1");
    t.set(std::string(Workstation::kHddDir) + "/queue/discard_max_bytes", "0");
    t.set("/sys/class/ata_link/link3/sata_spd", "6.0 Gbps");
    t.add_partition(Workstation::kHddDir, "sdc1", "8:33", 1, 2048, kHddPartSectors);
    t.write_bytes("/dev/sdc1", ntfs_boot_sector(kHddPartSectors));

    // --- Two SSDs under one logical volume.
    const std::string ssd1_dev = parent_dir(parent_dir(Workstation::kSsd1Dir));
    const std::string ssd2_dev = parent_dir(parent_dir(Workstation::kSsd2Dir));
    t.add_disk("sdd", Workstation::kSsd1Dir, "8:48", kSsdSectors, ssd1_dev);
    t.add_disk("sde", Workstation::kSsd2Dir, "8:64", kSsdSectors, ssd2_dev);
    t.set(ssd1_dev + "/vendor", "ATA     ");
    t.set(ssd1_dev + "/model", "Samsung SSD 870 EVO 1TB ");
    t.set(ssd2_dev + "/vendor", "ATA     ");  // no model file: only udev knows it
    for (const char* d : {Workstation::kSsd1Dir, Workstation::kSsd2Dir}) {
        t.set(std::string(d) + "/queue/rotational", "0");
        t.set(std::string(d) + "/queue/discard_max_bytes", "2147450880");
    }
    t.set("/sys/class/ata_link/link4/sata_spd", "6.0 Gbps");
    t.set("/sys/class/ata_link/link5/sata_spd", "<unknown>");
    t.add_partition(Workstation::kSsd1Dir, "sdd1", "8:49", 1, 2048, kSsdPartSectors);
    t.add_partition(Workstation::kSsd2Dir, "sde1", "8:65", 1, 2048, kSsdPartSectors);
    const std::string dm = "/sys/devices/virtual/block/dm-0";
    t.write(dm + "/dev", "254:0\n");
    t.set(dm + "/size", std::to_string(kLvSectors));
    t.set(dm + "/removable", "0");
    t.set(dm + "/queue/rotational", "0");
    t.set(dm + "/queue/discard_max_bytes", "0");  // the mapping does not pass discards on
    t.link(dm + "/slaves/sdd1", std::string(Workstation::kSsd1Dir) + "/sdd1");
    t.link(dm + "/slaves/sde1", std::string(Workstation::kSsd2Dir) + "/sde1");
    t.link(std::string(Workstation::kSsd1Dir) + "/sdd1/holders/dm-0", dm);
    t.link(std::string(Workstation::kSsd2Dir) + "/sde1/holders/dm-0", dm);
    t.link("/sys/block/dm-0", dm);
    t.link("/sys/class/block/dm-0", dm);
    t.write("/dev/dm-0", "");
    t.link("/dev/mapper/vg-home", "/dev/dm-0");

    // --- Loop devices: loop0 holds a card image, loop1 is unused.
    const std::string loop0 = "/sys/devices/virtual/block/loop0";
    t.add_disk("loop0", loop0, "7:0", kCardSectors);
    t.set(loop0 + "/loop/backing_file", "/home/user/images/card.img");
    t.set(loop0 + "/queue/rotational", "1");
    t.write_bytes("/dev/loop0", fat16_boot_sector("CARD       "));
    t.add_disk("loop1", "/sys/devices/virtual/block/loop1", "7:1", 0);

    // --- Optical drive.
    const std::string sr0 = "/sys/devices/pci0000:00/0000:00:17.0/ata6/host5/target5:0:0/5:0:0:0/block/sr0";
    t.add_disk("sr0", sr0, "11:0", 1290240, parent_dir(parent_dir(sr0)));
    t.set(sr0 + "/removable", "1");

    // --- The mount table, in the order the kernel would list it.
    t.add_mount(21, "0:20", "/", "/proc", "proc", "proc");
    t.add_mount(22, "259:2", "/", "/", "ext4", "/dev/nvme0n1p2");
    t.add_mount(23, "0:21", "/", "/run", "tmpfs", "tmpfs");
    t.add_mount(24, "259:1", "/", "/boot/efi", "vfat", "/dev/nvme0n1p1");
    t.add_mount(25, "254:0", "/", "/home", "ext4", "/dev/mapper/vg-home");
    t.add_mount_line("26 1 8:17 / /media/user/MY\\040STICK rw,nosuid - exfat /dev/sdb1 rw,iocharset=utf8");
    t.mkdir("/media/user/MY STICK");
    t.add_mount(27, "0:50", "/", "/mnt/data", "fuseblk", "/dev/sdc1");
    t.add_mount(28, "7:0", "/", "/mnt/camera-card", "vfat", "/dev/loop0");
    t.add_mount(29, "7:0", "/photos", "/srv", "vfat", "/dev/loop0");
    t.add_mount(30, "7:0", "/", "/mnt/card", "vfat", "/dev/loop0");
    t.add_mount(31, "11:0", "/", "/media/cdrom", "iso9660", "/dev/sr0");

    if (with_udev) {
        t.add_udev("259:0", "S:disk/by-id/nvme-Samsung_SSD_980_PRO_1TB\nE:ID_PART_TABLE_TYPE=gpt\nE:ID_MODEL=Samsung_SSD_980_PRO_1TB\n");
        t.add_udev("259:1", "E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\nE:ID_FS_LABEL=EFI\nE:ID_FS_LABEL_ENC=EFI\n");
        t.add_udev("8:16", "E:ID_BUS=usb\nE:ID_PART_TABLE_TYPE=dos\n");
        t.add_udev("8:17", "E:ID_BUS=usb\nE:ID_FS_TYPE=exfat\nE:ID_FS_LABEL=MY_STICK\nE:ID_FS_LABEL_ENC=MY\\x20STICK\n");
        t.add_udev("8:32", "E:ID_BUS=ata\nE:ID_PART_TABLE_TYPE=gpt\n");
        t.add_udev("8:33", "E:ID_FS_TYPE=ntfs\nE:ID_FS_LABEL=Data\n");
        t.add_udev("8:64", "E:ID_BUS=ata\nE:ID_VENDOR=ATA\nE:ID_MODEL=KINGSTON_SA400S37\nE:ID_MODEL_ENC=KINGSTON\\x20SA400S37\\x20\\x20\n");
    }
    return w;
}

}  // namespace bcx::testing
