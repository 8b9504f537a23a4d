// Which blocks of an ext volume are in use, from every group's block bitmap, so that carving only
// looks at free blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"
#include "records/stop_flag.h"

namespace bcx {

// One bit per block (set = in use), or with bigalloc per cluster, for the units that begin below
// `limit_bytes` when `limit_applies` and on the medium. A group whose descriptor or bitmap block
// cannot be read or lies outside the volume stays in use and makes the map partial, as do units
// no group's bitmap reaches. Nothing when no unit is covered or a group names no bitmap block; an
// error when the superblock cannot be read or for a bigalloc layout it cannot read.
Result<std::optional<AllocationBitmap>, CoreError> ext_read_block_bitmaps(const ScanSource& source, bool limit_applies,
                                                                          uint64_t limit_bytes);

// The same map, but only the groups that `ranges` (volume bytes) fall in, one piece per run of
// adjacent groups, bounded by the medium: what the rows on those ranges touch is all it costs. A
// group whose bitmap cannot be read or lies outside the volume, and anything past the medium, is
// left unknown and makes the map partial. Stopped when `stop` is heard between groups.
Result<std::optional<AllocationPieces>, CoreError> ext_read_blocks_in_use(const ScanSource& source,
                                                                          const std::vector<ByteRange>& ranges,
                                                                          const StopFlag* stop);

}  // namespace bcx
