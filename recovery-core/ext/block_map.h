// Where an ext inode's data lies: block pointers (direct, single, double and triple indirect) or an
// extent tree, as block runs placed at their file blocks, and as data runs cut at the size in which
// every hole is a sparse run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "disk/scan_source.h"
#include "ext/ext_volume.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr std::string_view kExtNeverWrittenNote =
    "ext inode maps only unwritten (preallocated) blocks within its size: its data was never written, and it is "
    "recovered as zero bytes";
inline constexpr std::string_view kExtMapPastVolumeNote =
    "ext block map runs past the volume's end at file block {}; the runs stop there, after {} bytes, and nothing "
    "past the volume is read";
inline constexpr std::string_view kExtMapLoopNote =
    "ext block map leads back to map block {}, which it had already read, at file block {}: the map is not a tree "
    "there, the runs stop after {} bytes and the rest of the file is unknown";

struct BlockRun {
    uint64_t logical = 0;  // the file block the run's first block holds
    uint64_t start = 0;
    uint64_t count = 0;
    bool operator==(const BlockRun&) const = default;
};

// An inode's data blocks in file order, never overlapping nor going back. A file block below
// `known_blocks` that no run holds is a hole (a zero pointer, no extent, or an unwritten extent)
// and reads as zeros; past it the map named a block the volume does not have, or led back to a map
// block it had read, and nothing is known.
struct ExtBlockMap {
    std::vector<BlockRun> runs;
    uint64_t known_blocks = UINT64_MAX;
    // The file blocks a map of this kind can address: no file of the format is larger.
    uint64_t addressable_blocks = UINT64_MAX;
    uint64_t mapped_end = 0;  // past the last block placed, data or unwritten
    std::optional<uint64_t> unwritten_from;   // the first file block of an unwritten extent
    std::optional<uint64_t> past_volume_at;   // where the map named a block past the volume's end
    std::optional<uint64_t> loop_at;          // where the walk met a map block it had read
    uint64_t loop_block = 0;                  // that map block

    bool cut() const { return known_blocks != UINT64_MAX; }
};

// One walk over an inode's map. It stops once it has passed `blocks_wanted` file blocks (the runs
// cut at the size come out the same), reads each map block (index node or indirect block) at most
// once, since a map that leads back to one is not a tree and would send it round forever, and ends
// once `stop` is set.
struct ExtMapWalk {
    uint64_t blocks_wanted = UINT64_MAX;
    uint64_t blocks_reached = 0;  // file blocks placed or passed as holes, in file order
    std::unordered_set<uint64_t> read_blocks;
    const StopFlag* stop = nullptr;

    bool satisfied() const { return blocks_reached >= blocks_wanted; }
};

// The largest file an ext volume of `block_size` holds in a map of this kind, in blocks: 2^32 for
// extents (32-bit file block numbers), 12 + P + P^2 + P^3 for block maps (P = block_size / 4), but
// never past 2^32 either (from 8 KiB blocks on).
uint64_t ext_addressable_blocks(uint64_t block_size, bool extents);

// The map of `inode`; fails when a map block cannot be read or is not one, or with Stopped once
// `stop` (may be null) is set.
Result<ExtBlockMap, CoreError> ext_inode_map(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                             const ExtInode& inode, const StopFlag* stop = nullptr);

// The data blocks alone, in file order: what a walk of a folder's or the journal's blocks reads.
Result<std::vector<BlockRun>, CoreError> ext_inode_blocks(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, const ExtInode& inode,
                                                          const StopFlag* stop = nullptr);

// Places the extents below one extent-tree node (`depth` 0 for the root held in the inode). An
// extent that starts before the blocks already reached keeps only its part past them, so hostile
// trees in any order give runs that only go forward.
Result<void, CoreError> ext_walk_extents(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                         std::span<const uint8_t> node, uint64_t depth, ExtMapWalk& walk,
                                         ExtBlockMap& map);

// What a row of a file gives: its runs, the size it shows and the notes that say why either
// differs from what the inode records.
struct ExtFileRuns {
    std::vector<DataRun> runs;
    uint64_t size = 0;
    std::vector<std::string> notes;
};

// The map as data runs holding the file's first bytes: each run at its file block, a sparse run for
// each hole up to the size or to where the map stops being known. A size larger than the map kind
// can address is not believed: the runs end with the last block placed, and that is the size
// shown. A map whose only blocks within the size are unwritten gives one hole. No runs when the map
// places nothing within the size.
ExtFileRuns ext_runs_for_size(const ExtBlockMap& map, uint64_t block_size, uint64_t size);

Result<ExtFileRuns, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                              const ExtInode& inode, const StopFlag* stop = nullptr);

// The size to show for a recorded `size` with no map to hold it to: a size no ext file on a volume
// of `block_size` can have becomes 0, with the note that says so.
uint64_t ext_believable_size(uint64_t size, uint64_t block_size, std::vector<std::string>& notes);

}  // namespace bcx
