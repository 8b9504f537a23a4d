#include "platform/scanned_volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <utility>

#include "platform/fake_system_tree.h"

namespace bcx {
namespace {

using testing::FakeSystemTree;

// A machine where the scanned image is mounted in the ways a user may mount it: directly by a FUSE
// driver (its own anonymous device number, the file as the mount's source), through a link to the
// file, through a loop device, through a mapped device over that loop device. The folder's device
// number is all the function is asked about, so no mount is needed.
class MountedImage : public ::testing::Test {
protected:
    void SetUp() override {
        t.write("/images/scanned.img", "NTFS image bytes");
        t.write("/images/other.img", "other bytes");
        std::filesystem::create_symlink("scanned.img", t.host("/images/link.img"));
        const std::string loop = "/sys/devices/virtual/block/loop7";
        t.add_disk("loop7", loop, "7:7", 2048);
        t.set(loop + "/loop/backing_file", t.host("/images/scanned.img").string());
        t.link("/sys/dev/block/7:7", loop);
        const std::string dm = "/sys/devices/virtual/block/dm-0";
        t.add_disk("dm-0", dm, "253:0", 2048);
        t.link(dm + "/slaves/loop7", loop);
        t.link("/sys/dev/block/253:0", dm);
        t.link("/dev/mapper/vg-scan", "/dev/dm-0");

        t.add_mount(40, "0:77", "/", "/mnt/fuse", "fuse", "/images/scanned.img");
        t.add_mount(41, "0:78", "/", "/mnt/fuse-link", "fuse", "/images/link.img");
        t.add_mount(42, "0:79", "/", "/mnt/fuse-other", "fuse", "/images/other.img");
        t.add_mount(43, "0:80", "/", "/mnt/fuseblk-loop", "fuseblk", "/dev/loop7");
        t.add_mount(44, "0:81", "/", "/mnt/mapped", "fuseblk", "/dev/mapper/vg-scan");
        t.add_mount(45, "0:82", "/", "/tmp", "tmpfs", "tmpfs");
        t.add_mount(46, "0:83", "/", "/mnt/gone", "fuse", "/images/deleted.img");
        // A btrfs shows one number here and gives its files another.
        t.add_mount(47, "0:40", "/", "/mnt/btrfs-loop", "btrfs", "/dev/loop7");
        t.add_disk("sdz", "/sys/devices/virtual/block/sdz", "8:240", 2048);
        t.link("/sys/dev/block/8:240", "/sys/devices/virtual/block/sdz");
        t.add_mount(48, "0:42", "/", "/mnt/btrfs-elsewhere", "btrfs", "/dev/sdz");
        // Btrfs of two devices, the table naming one: the other is the loop over the image, or
        // another disk. /sys/fs/btrfs lists each mounted one's devices beside folders of its own.
        t.mkdir("/sys/fs/btrfs/features");
        for (const auto& [disk, dev] : {std::pair{"sdw", "8:192"}, {"sdx", "8:208"}, {"sdy", "8:224"}}) {
            const std::string dir = std::string("/sys/devices/virtual/block/") + disk;
            t.add_disk(disk, dir, dev, 2048);
            t.link(std::string("/sys/dev/block/") + dev, dir);
        }
        const std::string on_image = "/sys/fs/btrfs/6a379d62-bf77-4ca9-936c-5818c440c017/devices/";
        t.link(on_image + "sdy", "/sys/devices/virtual/block/sdy");
        t.link(on_image + "loop7", loop);
        t.add_mount(49, "0:44", "/", "/mnt/btrfs-spanning-image", "btrfs", "/dev/sdy");
        const std::string elsewhere = "/sys/fs/btrfs/0b1c5e2a-86f4-4d27-9a3e-1f0c2d7e9b41/devices/";
        t.link(elsewhere + "sdw", "/sys/devices/virtual/block/sdw");
        t.link(elsewhere + "sdx", "/sys/devices/virtual/block/sdx");
        t.add_mount(50, "0:46", "/", "/mnt/btrfs-spanning-elsewhere", "btrfs", "/dev/sdx");
        scanned.id = t.host("/images/scanned.img").string();
    }
    FakeSystemTree t;
    VolumeInfo scanned;
};

TEST_F(MountedImage, EveryMountStoringItsBytesInTheImageIsTheScannedVolume) {
    struct Case {
        const char* name;
        dev_t dev;
        bool scanned;
    };
    const Case cases[] = {
        {"FUSE mount of the image file", makedev(0, 77), true},
        {"FUSE mount through a link to it", makedev(0, 78), true},
        {"FUSE mount of another image", makedev(0, 79), false},
        {"mount of a loop device over it", makedev(0, 80), true},
        {"mount of a mapped device over that loop device", makedev(0, 81), true},
        {"the loop device's own number", makedev(7, 7), true},
        {"tmpfs", makedev(0, 82), false},
        {"source file that no longer exists", makedev(0, 83), false},
        {"a device no mount names", makedev(0, 99), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_holds_scanned_volume(FilePlace{c.dev, std::nullopt}, scanned, t.root()), c.scanned);
    }
}

// A place reached through a mount is judged by that mount, whatever number its files report; a
// mount id the table does not hold leaves the number to decide.
TEST_F(MountedImage, APlaceIsJudgedByTheMountItWasReachedThrough) {
    struct Case {
        const char* name;
        FilePlace place;
        bool scanned;
    };
    const Case cases[] = {
        {"btrfs on the loop device over the image", {makedev(0, 41), t.mount_id(47)}, true},
        {"btrfs on another device", {makedev(0, 43), t.mount_id(48)}, false},
        {"the same btrfs without its mount id", {makedev(0, 41), std::nullopt}, false},
        {"btrfs named by another device, its second the loop over the image", {makedev(0, 45), t.mount_id(49)}, true},
        {"the same btrfs by the number the table shows", {makedev(0, 44), std::nullopt}, true},
        {"btrfs of two devices elsewhere", {makedev(0, 47), t.mount_id(50)}, false},
        {"FUSE mount of the image by id, its number unknown", {makedev(0, 99), t.mount_id(40)}, true},
        {"a mount id no line holds, number of the FUSE mount", {makedev(0, 77), t.mount_id(999)}, true},
        {"a mount id no line holds, number of nothing", {makedev(0, 99), t.mount_id(999)}, false},
        {"tmpfs by id", {makedev(0, 82), t.mount_id(45)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_holds_scanned_volume(c.place, scanned, t.root()), c.scanned);
    }
}

TEST_F(MountedImage, AnotherScannedImageOrNoVolumeIsNeverMatched) {
    VolumeInfo other;
    other.id = t.host("/images/other.img").string();
    EXPECT_FALSE(place_holds_scanned_volume(FilePlace{makedev(0, 77), std::nullopt}, other, t.root()));
    EXPECT_TRUE(place_holds_scanned_volume(FilePlace{makedev(0, 79), std::nullopt}, other, t.root()));
    EXPECT_FALSE(place_holds_scanned_volume(FilePlace{makedev(0, 77), std::nullopt}, VolumeInfo{}, t.root()));
}

}  // namespace
}  // namespace bcx
