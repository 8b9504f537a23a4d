// Where an ext inode's data lies: block pointers (direct, single, double and triple indirect) or an
// extent tree, as block runs in the order the inode lists them, and as data runs cut at the size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "disk/scan_source.h"
#include "ext/ext_volume.h"
#include "records/records.h"

namespace bcx {

struct BlockRun {
    uint64_t start = 0;
    uint64_t count = 0;
    bool operator==(const BlockRun&) const = default;
};

// What one map walk may spend. A walk stops once it holds `blocks_wanted` blocks (the runs cut at
// the size come out the same) and never reads more map blocks than the volume has, so a map whose
// blocks were reused cannot send it round the same blocks millions of times.
struct ExtMapBudget {
    uint64_t blocks_wanted = UINT64_MAX;
    uint64_t reads_left = 0;
    uint64_t blocks_held = 0;

    bool satisfied() const { return blocks_held >= blocks_wanted; }
    bool exhausted() const { return satisfied() || reads_left == 0; }
};

// The budget of a walk over `inode`: the blocks its size needs, and one read per volume block.
ExtMapBudget ext_map_budget(uint64_t block_size, uint64_t blocks_count, const ExtInode& inode);

// Appends block b to the list, extending the last run when b follows it.
void ext_append_block(std::vector<BlockRun>& runs, uint64_t block);

Result<std::vector<BlockRun>, CoreError> ext_inode_blocks(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, const ExtInode& inode);

// The runs below one extent-tree node (`depth` 0 for the root held in the inode).
Result<std::vector<BlockRun>, CoreError> ext_walk_extents(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, std::span<const uint8_t> node,
                                                          uint64_t depth, ExtMapBudget& budget);

// Appends the data blocks below indirect block `block` (level 0 single, 1 double, 2 triple).
Result<void, CoreError> ext_walk_indirect(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                          uint64_t block, unsigned level, std::vector<BlockRun>& runs,
                                          ExtMapBudget& budget);

// Block runs as data runs holding the first `size` bytes; runs past the size are dropped.
std::vector<DataRun> ext_runs_for_size(const std::vector<BlockRun>& blocks, uint64_t block_size, uint64_t size);

Result<std::vector<DataRun>, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size,
                                                       uint64_t blocks_count, const ExtInode& inode);

}  // namespace bcx
