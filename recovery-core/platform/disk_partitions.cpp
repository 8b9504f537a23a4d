/*
 * Finds which parts of a physical disk are mounted and where, then reads that disk's partition
 * layout with that mount list attached. Mounts are matched by the disk's display name against each
 * mounted device's disk_name.
 */
#include "platform/disk_partitions.h"

#include "disk/file_device.h"
#include "platform/volumes.h"
#include "records/byte_reader.h"

namespace bcx {

std::vector<MountedPartition> mounted_partitions_of(const SystemRoot& root, std::string_view disk_name) {
    std::vector<MountedPartition> out;
    for (const VolumeMount& vm : list_volume_mounts(root)) {
        const BlockDeviceNode& node = vm.device;
        if (node.disk_name != disk_name) continue;
        if (!node.is_partition) {
            // A filesystem mounted on the whole disk, with no partition table, starts at byte 0.
            out.push_back(MountedPartition{0, vm.mount.mount_point});
            continue;
        }
        // sysfs counts a partition's start in 512-byte units whatever the disk's sector size.
        auto start = root.read_number("/sys/class/block/" + node.name + "/start");
        uint64_t offset = 0;
        // A missing start, or one whose byte offset would overflow, drops that mount rather than
        // giving it a wrong offset.
        if (!start || !checked_mul(*start, 512, offset)) continue;
        out.push_back(MountedPartition{offset, vm.mount.mount_point});
    }
    return out;
}

Result<std::vector<PartitionVolume>, CoreError> read_disk_partitions(const PhysicalDisk& disk, const StopFlag& stop,
                                                                     const SystemRoot& root) {
    BCX_TRY(auto device, open_file_device(root.path(disk.id)));
    // The display name must match sysfs kernel names, since mounted_partitions_of compares it with
    // each device's disk_name.
    const std::string name = disk_display_name(disk.id);
    return read_device_partitions(*device, disk, mounted_partitions_of(root, name), stop);
}

}  // namespace bcx
