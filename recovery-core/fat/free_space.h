// Which clusters of a FAT or exFAT volume are free, for carving only unallocated space.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"

namespace bcx {

// Units of `unit_size` bytes from `start_offset` (at most `count`) that begin below the limit.
uint64_t cluster_units_below_limit(uint64_t start_offset, uint64_t unit_size, uint64_t count, bool limit_applies,
                                   uint64_t limit);

// The map of the data clusters that begin below `limit_bytes`, from the first FAT (an entry of 0
// is free). Nothing when no cluster is covered or the FAT is empty.
Result<std::optional<AllocationBitmap>, CoreError> read_fat_free_cluster_bitmap(const ScanSource& source,
                                                                                uint64_t limit_bytes);

// The volume's own Allocation Bitmap, named by the first bitmap entry of the root directory.
// Nothing when no cluster is covered or no usable bitmap entry exists.
Result<std::optional<AllocationBitmap>, CoreError> read_exfat_allocation_bitmap(const ScanSource& source,
                                                                                uint64_t limit_bytes);

// For rating deleted rows: the whole map of the clusters on the medium as one piece. Clusters past
// the medium, or past a short exFAT bitmap, are unknown: the map is partial when a `wanted` range
// reaches them. Bytes past the volume's last cluster are no part of the map and make it no less whole.
Result<std::optional<AllocationPieces>, CoreError> read_fat_clusters_in_use(const ScanSource& source,
                                                                            const std::vector<ByteRange>& wanted);
Result<std::optional<AllocationPieces>, CoreError> read_exfat_clusters_in_use(const ScanSource& source,
                                                                              const std::vector<ByteRange>& wanted);

}  // namespace bcx
