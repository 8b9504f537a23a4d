// Where an ext inode's data lies: block pointers (direct, single, double and triple indirect) or an
// extent tree, as block runs placed at their file blocks, and as data runs cut at the size in which
// every hole is a sparse run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "disk/scan_source.h"
#include "ext/ext_volume.h"
#include "records/records.h"

namespace bcx {

struct BlockRun {
    uint64_t logical = 0;  // the file block the run's first block holds
    uint64_t start = 0;
    uint64_t count = 0;
    bool operator==(const BlockRun&) const = default;
};

// An inode's data blocks in file order, never overlapping nor going back. A file block below
// `known_blocks` that no run holds is a hole (a zero pointer, no extent, or an unwritten extent)
// and reads as zeros; past it the map named a block the volume does not have, or the walk ran out
// of reads, and nothing is known.
struct ExtBlockMap {
    std::vector<BlockRun> runs;
    uint64_t known_blocks = UINT64_MAX;

    bool cut() const { return known_blocks != UINT64_MAX; }
};

// What one map walk may spend. A walk stops once it has passed `blocks_wanted` file blocks (the
// runs cut at the size come out the same) and never reads more map blocks than the volume has, so
// a map whose blocks were reused cannot send it round the same blocks millions of times.
struct ExtMapBudget {
    uint64_t blocks_wanted = UINT64_MAX;
    uint64_t reads_left = 0;
    uint64_t blocks_reached = 0;  // file blocks placed or passed as holes, in file order

    bool satisfied() const { return blocks_reached >= blocks_wanted; }
    bool exhausted() const { return satisfied() || reads_left == 0; }
};

// The budget of a walk over `inode`: the blocks its size needs, and one read per volume block.
ExtMapBudget ext_map_budget(uint64_t block_size, uint64_t blocks_count, const ExtInode& inode);

Result<ExtBlockMap, CoreError> ext_inode_map(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                             const ExtInode& inode);

// The data blocks alone, in file order: what a walk of a folder's or the journal's blocks reads.
Result<std::vector<BlockRun>, CoreError> ext_inode_blocks(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, const ExtInode& inode);

// Places the extents below one extent-tree node (`depth` 0 for the root held in the inode). An
// extent that starts before the blocks already reached keeps only its part past them, so hostile
// trees in any order give runs that only go forward.
Result<void, CoreError> ext_walk_extents(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                         std::span<const uint8_t> node, uint64_t depth, ExtMapBudget& budget,
                                         ExtBlockMap& map);

// The map as data runs holding the first `size` bytes: each run at its file block, a sparse run for
// each hole up to the size or to where the map stops being known; none when no data block lies
// within the size.
std::vector<DataRun> ext_runs_for_size(const ExtBlockMap& map, uint64_t block_size, uint64_t size);

Result<std::vector<DataRun>, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size,
                                                       uint64_t blocks_count, const ExtInode& inode);

}  // namespace bcx
