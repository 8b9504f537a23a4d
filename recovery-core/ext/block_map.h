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
inline constexpr std::string_view kExtMapBackwardsNote =
    "ext block map names map block {} for file block {}, which the blocks before it already cover, at file block "
    "{}: the map is not a tree there, that block is not read, the runs stop after {} bytes and the rest of the file "
    "is unknown";
inline constexpr std::string_view kExtMapAddsNothingNote =
    "ext block map block {} adds no file block past those before it, at file block {}: the map is not a tree "
    "there, the runs stop after {} bytes and the rest of the file is unknown";
inline constexpr std::string_view kExtMapMoreThanVolumeNote =
    "ext block map names more blocks than the volume has ({} blocks) at file block {}: the runs stop there, after {} "
    "bytes, and the rest of the file is unknown";

struct BlockRun {
    uint64_t logical = 0;  // the file block the run's first block holds
    uint64_t start = 0;
    uint64_t count = 0;
    bool operator==(const BlockRun&) const = default;
};

// Why a walk stopped knowing the file, when a note says so.
enum class ExtMapEnd {
    PastVolume,      // the map named a block past the volume's end
    Loop,            // it led back to a map block it had read
    Backwards,       // an index entry named file blocks the blocks before it already cover
    AddsNothing,     // a map block it read placed no file block past those before it
    MoreThanVolume,  // it had placed as many blocks as the volume has
};

struct ExtMapCut {
    ExtMapEnd why = ExtMapEnd::PastVolume;
    uint64_t at = 0;         // the file block where nothing more is known
    uint64_t map_block = 0;  // the map block concerned (Loop, Backwards, AddsNothing)
    uint64_t named = 0;      // the file block its index entry named (Backwards)
    uint64_t volume_blocks = 0;  // the blocks the volume has (MoreThanVolume)
    uint64_t volume_block = 0;   // the first block past the volume's end that the map named (PastVolume)
};

// An inode's data blocks in file order, never overlapping nor going back. A file block below
// `known_blocks` that no run holds is a hole (a zero pointer, no extent, or an unwritten extent)
// and reads as zeros; past it nothing is known, and `end` says why when a note should.
struct ExtBlockMap {
    std::vector<BlockRun> runs;
    uint64_t known_blocks = UINT64_MAX;
    // The file blocks a map of this kind can address: no file of the format is larger.
    uint64_t addressable_blocks = UINT64_MAX;
    uint64_t mapped_end = 0;  // past the last block placed, data or unwritten
    std::optional<uint64_t> unwritten_from;  // the first file block of an unwritten extent
    std::optional<ExtMapCut> end;

    bool cut() const { return known_blocks != UINT64_MAX; }
};

// One walk over an inode's map, whose cost follows what the file can hold, never the map's claims:
// - it stops once it has passed `blocks_wanted` file blocks (the runs cut at the size come out the
//   same), and reads no index child whose file blocks start at or past them;
// - it reads each map block (index node or indirect block) at most once, since a map that leads
//   back to one is not a tree and would send it round forever;
// - it reads no index child whose first file block the blocks before it already cover, and stops
//   after a map block that placed nothing new: in a tree each node's blocks follow the ones before
//   it, so every map block it reads moves it forward, and at each depth it reads no more map blocks
//   than file blocks it placed, plus one;
// - it places no more blocks (data or unwritten) than the volume has: a file holds no more;
// - it ends once `stop` is set.
struct ExtMapWalk {
    uint64_t blocks_wanted = UINT64_MAX;
    uint64_t blocks_reached = 0;  // file blocks placed or passed as holes, in file order
    uint64_t blocks_placed = 0;   // blocks the runs and unwritten extents name, counted with repeats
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
    // Set when the map reaches past the volume's end within the size: the runs stop there, perhaps
    // before the first, and the file is listed all the same, with its size and the note. The first
    // block it names there.
    std::optional<uint64_t> past_volume_block;

    // A map to list: runs, or one whose blocks lie past the volume's end from the first on.
    bool listable() const { return !runs.empty() || past_volume_block.has_value(); }
};

// The map as data runs holding the file's first bytes: each run at its file block, a sparse run for
// each hole up to the size or to where the map stops being known. A size larger than the map kind
// can address is not believed: the runs end with the last block placed, and that is the size
// shown. A map whose only blocks within the size are unwritten gives one hole. No runs when the map
// places nothing within the size; a map that names a block past the volume's end before any it
// places gives none either, but keeps the size and the note: the bytes before that block are not
// known, and no hole stands in for them.
ExtFileRuns ext_runs_for_size(const ExtBlockMap& map, uint64_t block_size, uint64_t size);

Result<ExtFileRuns, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                              const ExtInode& inode, const StopFlag* stop = nullptr);

// The size to show for a recorded `size` with no map to hold it to: a size no ext file on a volume
// of `block_size` can have becomes 0, with the note that says so.
uint64_t ext_believable_size(uint64_t size, uint64_t block_size, std::vector<std::string>& notes);

}  // namespace bcx
