// Checks against the machine the tests run on: whatever it has, the listings must describe it.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/block_devices.h"
#include "platform/mountinfo.h"
#include "platform/physical_disks.h"
#include "platform/volumes.h"

namespace bcx {
namespace {

TEST(LiveSystem, RootFileSystemOnABlockDeviceIsListedAsTheSystemVolume) {
    const SystemRoot root;
    const auto mounts = parse_mountinfo(root.read_file("/proc/self/mountinfo", SystemRoot::kMaxMountInfoBytes).value_or(""));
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
    const auto disks = enumerate_physical_disks().value();
    EXPECT_LE(disks.size(), kMaxPhysicalDisks);
    for (uint32_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(disks[i].id);
        EXPECT_EQ(disks[i].index, i);
        EXPECT_TRUE(root.exists(disks[i].id));
        EXPECT_TRUE(is_physical_disk_name(disks[i].id.substr(5)));
    }
    EXPECT_EQ(list_physical_disk_ids().size(), disks.size());
}

}  // namespace
}  // namespace bcx
