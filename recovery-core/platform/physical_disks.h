// The whole disks a user can pick when a volume is lost: every disk-like block device, with its size,
// partitioning, model, bus and medium. Disk ids are device paths ("/dev/sda").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_root.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

inline constexpr size_t kMaxPhysicalDisks = 32;

// sd*, vd*, xvd*, nvme<N>n<M>, mmcblk<N> and loop<N>: the kernel names of whole disks. Partitions,
// mapped devices, eMMC boot areas and NVMe multipath paths do not match.
bool is_physical_disk_name(std::string_view name);

// The order disks are listed in: hardware disks by family, then loop disks; within a family as the
// kernel numbers them ("sdz" before "sdaa", "loop2" before "loop10").
bool disk_name_less(std::string_view a, std::string_view b);

// The disks, at most kMaxPhysicalDisks, `index` their position. A loop device counts only while it
// has a backing file; a disk without a device node is left out. Never fails.
Result<std::vector<PhysicalDisk>, CoreError> enumerate_physical_disks(const SystemRoot& root = SystemRoot());

// The ids of the same disks, in the same order.
std::vector<std::string> list_physical_disk_ids(const SystemRoot& root = SystemRoot());

}  // namespace bcx
