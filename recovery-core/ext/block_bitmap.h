// Which blocks of an ext volume are in use, from every group's block bitmap, so that carving only
// looks at free blocks.
#pragma once

#include <cstdint>
#include <optional>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"

namespace bcx {

// One bit per block (set = in use) for the blocks that begin below `limit_bytes` when
// `limit_applies`. Nothing when no block is covered or a group names no bitmap block.
Result<std::optional<AllocationBitmap>, CoreError> ext_read_block_bitmaps(const ScanSource& source, bool limit_applies,
                                                                          uint64_t limit_bytes);

}  // namespace bcx
