// Partitions as volumes the user can scan: each entry found by the table readers and the sweep
// becomes a PartitionVolume whose VolumeInfo reads the disk or image at the partition's offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/byte_device.h"
#include "partitions/partition_table.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// A partition the system has mounted: its start on the disk and where it is mounted.
struct MountedPartition {
    uint64_t offset = 0;
    std::string mounted_as;
};

// The name a disk or image goes by in mount-point texts: what follows the last '/' or '\' of its id.
std::string disk_display_name(std::string_view id);

// "{name} @ 0x{OFFSET}", the offset in upper-case hexadecimal: "sda @ 0x100000".
std::string partition_mount_point(std::string_view disk_name, uint64_t offset);

// What holds the listed volumes: a whole volume is described as a disk's or as an image's.
enum class PartitionMedium : uint8_t { Disk, Image };

// The VolumeInfo of a partition of `disk`, labelled by how it was found.
VolumeInfo partition_volume_info(const PhysicalDisk& disk, const PartitionEntry& entry, PartitionMedium medium);

// The first disk whose id equals `id`, ignoring ASCII letter case.
std::optional<PhysicalDisk> find_disk_by_id(const std::vector<PhysicalDisk>& disks, std::string_view id);

// How a disk or an image is divided, the same for both: its table, or without one the file system
// its first sector names (WholeVolume, as long as that file system says it is); then the sweep of
// what these leave, past the whole volume's end too, where a partition of an older table may remain.
// `limit` is the medium's size, UINT64_MAX unknown.
std::vector<PartitionEntry> list_partition_entries(const ByteDevice& device, uint64_t limit, const StopFlag& stop);

// The partitions of an opened whole disk (list_partition_entries). The limit is the disk's size (or
// the device's, or unknown). A partition whose offset is in `mounted` (the first match) is marked as
// mounted there.
std::vector<PartitionVolume> read_device_partitions(const ByteDevice& device, const PhysicalDisk& disk,
                                                    const std::vector<MountedPartition>& mounted,
                                                    const StopFlag& stop);

// The partitions of an image's bytes (the file's, or a virtual disk's), as a disk's are listed.
// `image_disk` names the image (id the image path, size_bytes the limit; unknown lists nothing).
std::vector<PartitionVolume> read_image_file_partitions(const ByteDevice& file, const PhysicalDisk& image_disk,
                                                        const StopFlag& stop);

// The disk that stands for an image in partition records: its path as id, its size, nothing else.
PhysicalDisk image_as_disk(const std::string& path, std::optional<uint64_t> size_bytes);

}  // namespace bcx
