// Checks against the machine the tests run on: whatever it has, the listings must describe it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/block_devices.h"
#include "platform/mountinfo.h"
#include "platform/physical_disks.h"
#include "platform/volumes.h"
#include "platform/disk_partitions.h"
#include "records/stop_flag.h"
#include "tests/support/fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/temp_folder.h"

// The process environment, handed as it is to every command that run_first_line spawns.
extern char** environ;

namespace bcx {
namespace {

// Runs only when the root mount's source is under /dev/. In that case list_volumes must mark a
// system volume with a /dev id, known sizes and a file system type, return the volumes ordered by
// mount point, and let find_volume look up that id and get the same mount point back.
TEST(LiveSystem, RootFileSystemOnABlockDeviceIsListedAsTheSystemVolume) {
    const SystemRoot root;
    // An unreadable mountinfo becomes empty text, which parses to no mounts, so the test skips
    // instead of failing.
    const auto mounts = parse_mountinfo(root.read_file("/proc/self/mountinfo", SystemRoot::kMaxMountInfoBytes).value_or(""));
    // Searching from the end takes the last "/" entry in table order, which is the mount stacked
    // on top when several cover "/".
    auto it = std::find_if(mounts.rbegin(), mounts.rend(), [](const MountEntry& m) { return m.mount_point == "/"; });
    if (it == mounts.rend() || !it->source.starts_with("/dev/")) GTEST_SKIP() << "root is not on a block device here";

    const auto volumes = list_volumes().value();
    auto sys = std::find_if(volumes.begin(), volumes.end(), [](const VolumeInfo& v) { return v.is_system; });
    ASSERT_NE(sys, volumes.end());
    EXPECT_TRUE(sys->id.starts_with("/dev/"));
    EXPECT_TRUE(sys->total_bytes.has_value());
    EXPECT_TRUE(sys->available_bytes.has_value());
    EXPECT_FALSE(sys->fs_type.empty());
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end(),
                               [](const VolumeInfo& a, const VolumeInfo& b) { return a.mount_point < b.mount_point; }));
    EXPECT_EQ(find_volume(sys->id).value().mount_point, sys->mount_point);
}

TEST(LiveSystem, DisksAreWholeDisksWithNodesIndexedByPosition) {
    const SystemRoot root;
    // Other tests attach and detach loop disks meanwhile: the listings are compared once two in a
    // row agree.
    auto disks = enumerate_physical_disks().value();
    // The disk count and the id count are compared below; only the id list's size is kept.
    size_t listed_ids = list_physical_disk_ids().size();
    // At most 100 retries, 20 ms apart, which is about two seconds; after that, whatever the last
    // pair gave is checked.
    for (int tries = 0; tries < 100 && listed_ids != disks.size(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        disks = enumerate_physical_disks().value();
        listed_ids = list_physical_disk_ids().size();
    }
    EXPECT_LE(disks.size(), kMaxPhysicalDisks);
    for (uint32_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(disks[i].id);
        EXPECT_EQ(disks[i].index, i);
        EXPECT_TRUE(root.exists(disks[i].id));
        // substr(5) drops the five characters of "/dev/", so "/dev/sda" is checked as "sda".
        EXPECT_TRUE(is_physical_disk_name(disks[i].id.substr(5)));
    }
    EXPECT_EQ(listed_ids, disks.size());
}

// Runs a command without a shell; its first line of output, or nothing when it fails.
std::optional<std::string> run_first_line(std::vector<std::string> args) {
    // out[0] is the read end and out[1] the write end.
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to the write end, so the parent reads what the command
    // prints.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // argv points into the strings of `args`, which is taken by value and so outlives the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0], so a bare "losetup" is enough; a nonzero rc means no
    // child was created.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    std::array<char, 256> buf{};
    ssize_t n = 0;
    while (rc == 0 && (n = ::read(out[0], buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    // waitpid runs only after a successful spawn; a signal, a nonzero exit or a failed wait
    // discards any output.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    // With no newline, find returns npos and substr keeps the whole text; empty output gives an
    // empty line, not nullopt.
    return text.substr(0, text.find('\n'));
}

// A read-only loop device of a GPT fixture disk: listed as a disk, its partitions at their offsets.
TEST(LiveSystem, ReadOnlyLoopDeviceOfAnImageIsListedWithItsPartitions) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    const std::string image = bcx::testing::fixture_to_temp_file("platform/laptop-gpt.img.gz");
    // With --show, losetup prints the device that --find picked, for example "/dev/loop3".
    const auto loop = run_first_line({"losetup", "--find", "--show", "--read-only", image});
    if (!loop || !loop->starts_with("/dev/loop")) GTEST_SKIP() << "no loop device can be attached here";
    // Its destructor detaches the device on every way out of the test, including an ASSERT that
    // fails and returns early.
    struct Detach {
        std::string dev;
        ~Detach() { run_first_line({"losetup", "--detach", dev}); }
    } detach{*loop};

    const auto disks = enumerate_physical_disks().value();
    auto disk = std::find_if(disks.begin(), disks.end(), [&](const PhysicalDisk& d) { return d.id == *loop; });
    ASSERT_NE(disk, disks.end()) << *loop << " is not listed";
    // 48 MiB is 50,331,648 bytes, the size expected from the decompressed fixture image.
    EXPECT_EQ(disk->size_bytes, 48u * 1024 * 1024);
    EXPECT_EQ(disk->partition_style, PartitionStyle::Gpt);
    EXPECT_EQ(disk->model, image);  // a loop disk names its backing file

    auto partitions = read_disk_partitions(*disk, new_stop_flag());
    ASSERT_TRUE(partitions.ok()) << core_error_display(partitions.error());
    ASSERT_EQ(partitions->size(), 2u);
    // Drops "/dev/", so "/dev/loop3" becomes "loop3", the prefix of each partition's mount point.
    const std::string name = loop->substr(5);
    // Partition mount points join the disk name and the byte offset in hex: 0x100000 is 1 MiB and
    // 0x2300000 is 35 MiB (36,700,160 bytes).
    EXPECT_EQ((*partitions)[0].volume.mount_point, name + " @ 0x100000");
    EXPECT_EQ((*partitions)[0].volume.fs_type, "FAT32");
    EXPECT_EQ((*partitions)[0].kind, PartitionKind::EfiSystem);
    EXPECT_EQ((*partitions)[1].volume.mount_point, name + " @ 0x2300000");
    EXPECT_EQ((*partitions)[1].volume.read_offset, 0x2300000u);
    EXPECT_EQ((*partitions)[1].volume.fs_type, "ext4");
}

// A disk formatted from its first sector, with no partition table (as many sticks are): its volume
// is the whole disk, not a lost partition; past that volume's end lies what an older table once
// listed (a stick with an image written over its start). Made by the real tools, on loop devices of
// their own.
TEST(LiveSystem, LoopDeviceWithoutATableListsItsWholeVolumeAndWhatLiesPastIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    bcx::testing::TempFolder tmp("bcx-whole-disk");
    const std::string ext4 = tmp.str() + "/ext4.img";
    if (!bcx::testing::make_ext4_image(ext4, "8M")) GTEST_SKIP() << "mke2fs could not make an ext4 image here";
    struct Lost {
        uint64_t offset;
        const char* fs_type;
    };
    struct Case {
        std::string image;
        const char* fs_type;
        std::vector<Lost> lost;
    };
    const std::vector<Case> cases = {
        {bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz"), "FAT32", {}},
        {bcx::testing::fixture_to_temp_file("partitions/bare_ntfs.img.gz"), "NTFS", {}},
        {ext4, "ext4", {}},
        {bcx::testing::fixture_to_temp_file("partitions/overwritten_stick.img.gz"), "FAT32", {{128u << 20, "FAT32"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Declared inside the loop, so each case gets its own LoopDevices, destroyed before the
        // next case starts.
        bcx::testing::LoopDevices loops;
        const auto loop = loops.attach(c.image, true);
        if (!loop || !loop->starts_with("/dev/loop")) GTEST_SKIP() << "no loop device can be attached here";
        const auto disks = enumerate_physical_disks().value();
        auto disk = std::find_if(disks.begin(), disks.end(), [&](const PhysicalDisk& d) { return d.id == *loop; });
        ASSERT_NE(disk, disks.end()) << *loop << " is not listed";

        auto partitions = read_disk_partitions(*disk, new_stop_flag());
        ASSERT_TRUE(partitions.ok()) << core_error_display(partitions.error());
        // The whole-disk volume comes first, followed by one entry for each expected lost volume,
        // in the listed order.
        ASSERT_EQ(partitions->size(), 1 + c.lost.size());
        const PartitionVolume& whole = (*partitions)[0];
        EXPECT_EQ(whole.source, PartitionSource::WholeVolume);
        EXPECT_EQ(whole.volume.fs_type, c.fs_type);
        EXPECT_EQ(whole.volume.read_offset, 0u);
        // Offset zero is written as "0x0", so the whole volume reads, for example, "loop3 @ 0x0".
        EXPECT_EQ(whole.volume.mount_point, loop->substr(5) + " @ 0x0");
        EXPECT_EQ(whole.volume.label, "Whole-disk volume");
        EXPECT_TRUE(whole.volume.is_read_only_scan_supported);
        for (size_t i = 0; i < c.lost.size(); ++i) {
            const PartitionVolume& lost = (*partitions)[1 + i];
            EXPECT_EQ(lost.source, PartitionSource::BootSectorSweep);
            EXPECT_EQ(lost.volume.fs_type, c.lost[i].fs_type);
            EXPECT_EQ(lost.volume.read_offset, c.lost[i].offset);
            EXPECT_EQ(lost.volume.label, "Lost partition");
            EXPECT_TRUE(lost.volume.is_read_only_scan_supported);
        }
    }
}

}  // namespace
}  // namespace bcx
