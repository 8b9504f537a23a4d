// The partitions of a whole disk offered for scanning, with the ones this system has mounted
// marked by their mount point.
#pragma once

#include <string_view>
#include <vector>

#include "partitions/partition_listing.h"
#include "platform/system_root.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// Opens the disk read-only and lists its partitions ("sda @ 0x100000"). Fails only when the disk
// cannot be opened: AdminRequired without the rights to read it, Io otherwise.
Result<std::vector<PartitionVolume>, CoreError> read_disk_partitions(const PhysicalDisk& disk, const StopFlag& stop,
                                                                     const SystemRoot& root = SystemRoot());

// Where the listed volumes on this disk start on it: a partition's sysfs start (in 512-byte units),
// or 0 for a file system on the whole disk; each with its mount point.
std::vector<MountedPartition> mounted_partitions_of(const SystemRoot& root, std::string_view disk_name);

}  // namespace bcx
