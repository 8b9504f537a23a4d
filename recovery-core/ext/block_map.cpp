#include "ext/block_map.h"

#include <algorithm>

#include <fmt/format.h>

#include "records/field_reader.h"
#include "records/size_bounds.h"

namespace bcx {

namespace {

constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint64_t kMaxExtentDepth = 6;
constexpr size_t kExtentEntryBytes = 12;
constexpr uint32_t kUninitialisedLength = 32768;
constexpr size_t kDirectPointers = 12;
// File block numbers are 32 bits wide, in an extent and in the file system's own reckoning.
constexpr uint64_t kFileBlocks = uint64_t{1} << 32;

CoreError unsupported() { return CoreError::read_only_scan_unsupported(); }

bool on_volume(uint64_t block, uint64_t blocks_count) { return block != 0 && block < blocks_count; }

// Nothing past `block` is known.
void cut_at(ExtBlockMap& map, uint64_t block) { map.known_blocks = std::min(map.known_blocks, block); }

// Nothing past `end.at` is known, for a reason the row's notes say.
void cut_with(ExtBlockMap& map, const ExtMapCut& end) {
    if (!map.end) map.end = end;
    cut_at(map, end.at);
}

// The map names `volume_block`, past the volume's end, at file block `block`: nothing there is read.
void cut_past_volume(ExtBlockMap& map, uint64_t block, uint64_t volume_block) {
    cut_with(map, {ExtMapEnd::PastVolume, block, 0, 0, 0, volume_block});
}

// The map has placed as many blocks as the volume has: no file holds more, so what it names past
// file block `block` is not this file's.
void cut_volume_full(ExtBlockMap& map, uint64_t block, uint64_t blocks_count) {
    cut_with(map, {ExtMapEnd::MoreThanVolume, block, 0, 0, blocks_count});
}

// A zero block ends what is known, a block past the volume's end the same, with a note.
void cut_off_volume(ExtBlockMap& map, uint64_t block, uint64_t at) {
    if (block == 0) return cut_at(map, at);
    cut_past_volume(map, at, block);
}

// Reads map block `block` unless the walk read it before: then the map is not a tree, what it gave
// stands and nothing past the walk's place is known.
Result<std::optional<std::vector<uint8_t>>, CoreError> read_map_block(const ScanSource& source, uint64_t block_size,
                                                                      uint64_t block, ExtMapWalk& walk,
                                                                      ExtBlockMap& map) {
    if (stop_requested(walk.stop)) return err(CoreError::stopped());
    if (!walk.read_blocks.insert(block).second) {
        cut_with(map, {ExtMapEnd::Loop, walk.blocks_reached, block});
        return std::optional<std::vector<uint8_t>>();
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(block_size));
    BCX_TRY_VOID(read_at(source, saturating_mul(block, block_size), bytes));
    return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// The blocks the walk may still place before it has placed as many as the volume has.
uint64_t room_left(const ExtMapWalk& walk, uint64_t blocks_count) {
    return blocks_count > walk.blocks_placed ? blocks_count - walk.blocks_placed : 0;
}

// An extent from its leaf entry: `unwritten` extents hold blocks whose bytes were never written,
// which the file reads as zeros, so they are holes however stale their blocks are. A written
// extent longer than the volume has room for stops at the volume's last block, and no extent takes
// the map past as many blocks as the volume has.
void place_extent(ExtBlockMap& map, ExtMapWalk& walk, uint64_t blocks_count, uint64_t logical, uint64_t start,
                  uint64_t length, bool unwritten) {
    if (logical + length <= walk.blocks_reached) return;  // at most 2^32 + 32768
    const uint64_t behind = walk.blocks_reached > logical ? walk.blocks_reached - logical : 0;
    const uint64_t from = logical + behind;
    uint64_t count = length - behind;
    bool past_volume = false;
    if (!unwritten) {
        const uint64_t first = start + behind;  // start is 48 bits wide
        if (start == 0) return cut_at(map, from);
        if (first >= blocks_count) return cut_past_volume(map, from, first);
        past_volume = count > blocks_count - first;
        if (past_volume) count = blocks_count - first;
    }
    const uint64_t room = room_left(walk, blocks_count);
    if (room == 0) return cut_volume_full(map, from, blocks_count);
    const bool full = count > room;
    if (full) count = room;
    if (unwritten) {
        if (!map.unwritten_from) map.unwritten_from = from;
    } else {
        map.runs.push_back({from, start + behind, count});
    }
    walk.blocks_placed += count;
    map.mapped_end = walk.blocks_reached = from + count;
    if (full) return cut_volume_full(map, from + count, blocks_count);
    if (past_volume) cut_past_volume(map, from + count, blocks_count);
}

// Appends data block `block` at the walk's place, extending the last run when it follows it both
// in the file and on the volume.
void append_block(ExtBlockMap& map, ExtMapWalk& walk, uint64_t blocks_count, uint64_t block) {
    if (room_left(walk, blocks_count) == 0) return cut_volume_full(map, walk.blocks_reached, blocks_count);
    ++walk.blocks_placed;
    const uint64_t logical = walk.blocks_reached++;
    map.mapped_end = walk.blocks_reached;
    if (!map.runs.empty()) {
        BlockRun& last = map.runs.back();
        if (last.logical + last.count == logical && last.start + last.count == block) {
            ++last.count;
            return;
        }
    }
    map.runs.push_back({logical, block, 1});
}

// The file blocks one pointer of `level` covers (0 a data block, 1 a single indirect block...).
uint64_t pointer_span(uint64_t per_block, unsigned level) {
    uint64_t span = 1;
    for (unsigned i = 0; i < level; ++i) span = saturating_mul(span, per_block);
    return span;
}

bool walk_over(const ExtMapWalk& walk, const ExtBlockMap& map) { return walk.satisfied() || map.cut(); }

// One pointer at the walk's place: a hole when zero, the end of what is known when the volume has
// no such block, else a data block or the blocks below an indirect block of `level`.
Result<void, CoreError> walk_pointer(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                     uint32_t word, unsigned level, ExtBlockMap& map, ExtMapWalk& walk);

Result<void, CoreError> walk_indirect(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                      uint64_t block, unsigned level, ExtBlockMap& map, ExtMapWalk& walk) {
    BCX_TRY(const auto bytes, read_map_block(source, block_size, block, walk, map));
    if (!bytes) return {};
    FieldReader f{ByteReader(*bytes)};
    for (size_t off = 0; off + 4 <= bytes->size() && !walk_over(walk, map); off += 4) {
        const uint32_t word = f.le32(off, "block pointer");
        if (!f.ok()) break;
        BCX_TRY_VOID(walk_pointer(source, block_size, blocks_count, word, level - 1, map, walk));
    }
    return {};
}

Result<void, CoreError> walk_pointer(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                     uint32_t word, unsigned level, ExtBlockMap& map, ExtMapWalk& walk) {
    if (word == 0) {
        walk.blocks_reached = saturating_add(walk.blocks_reached, pointer_span(block_size / 4, level));
        return {};
    }
    if (!on_volume(word, blocks_count)) {
        cut_past_volume(map, walk.blocks_reached, word);
        return {};
    }
    if (level == 0) {
        append_block(map, walk, blocks_count, word);
        return {};
    }
    return walk_indirect(source, block_size, blocks_count, word, level, map, walk);
}

Result<ExtBlockMap, CoreError> walk_block_pointers(const ScanSource& source, uint64_t block_size,
                                                   uint64_t blocks_count, const ExtInode& inode, ExtMapWalk& walk) {
    ExtBlockMap map;
    FieldReader f{ByteReader(std::span<const uint8_t>(inode.block_area))};
    for (size_t i = 0; i < kDirectPointers + 3 && !walk_over(walk, map); ++i) {
        const unsigned level = i < kDirectPointers ? 0 : static_cast<unsigned>(i - kDirectPointers + 1);
        const uint32_t word = f.le32(i * 4, "block pointer");
        if (!f.ok()) break;
        BCX_TRY_VOID(walk_pointer(source, block_size, blocks_count, word, level, map, walk));
    }
    return map;
}

// Why the runs stop before the size, after `placed` bytes.
std::string end_note(const ExtMapCut& end, uint64_t placed) {
    switch (end.why) {
    case ExtMapEnd::PastVolume:
        return fmt::format(fmt::runtime(kExtMapPastVolumeNote), end.at, placed);
    case ExtMapEnd::Loop:
        return fmt::format(fmt::runtime(kExtMapLoopNote), end.map_block, end.at, placed);
    case ExtMapEnd::Backwards:
        return fmt::format(fmt::runtime(kExtMapBackwardsNote), end.map_block, end.named, end.at, placed);
    case ExtMapEnd::AddsNothing:
        return fmt::format(fmt::runtime(kExtMapAddsNothingNote), end.map_block, end.at, placed);
    case ExtMapEnd::MoreThanVolume:
        return fmt::format(fmt::runtime(kExtMapMoreThanVolumeNote), end.volume_blocks, end.at, placed);
    }
    return {};
}

uint64_t blocks_for(uint64_t bytes, uint64_t block_size) {
    return bytes / block_size + (bytes % block_size != 0);
}

}  // namespace

uint64_t ext_addressable_blocks(uint64_t block_size, bool extents) {
    if (extents) return kFileBlocks;
    const uint64_t per_block = block_size / 4;
    uint64_t total = kDirectPointers;
    for (unsigned level = 1; level <= 3; ++level) total = saturating_add(total, pointer_span(per_block, level));
    return std::min(total, kFileBlocks);
}

Result<void, CoreError> ext_walk_extents(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                         std::span<const uint8_t> node, uint64_t depth, ExtMapWalk& walk,
                                         ExtBlockMap& map) {
    FieldReader f{ByteReader(node)};
    const uint16_t magic = f.le16(0, "extent magic");
    const uint16_t entries = f.le16(2, "extent entries");
    const uint16_t node_depth = f.le16(6, "extent depth");
    if (!f.ok() || depth >= kMaxExtentDepth || magic != kExtentMagic) return err(unsupported());

    for (size_t i = 0; i < entries && !walk_over(walk, map); ++i) {
        const size_t at = 12 + kExtentEntryBytes * i;
        if (at + kExtentEntryBytes > node.size()) break;
        FieldReader e{ByteReader(node.subspan(at, kExtentEntryBytes))};
        if (node_depth == 0) {
            const uint64_t logical = e.le32(0, "extent file block");
            const uint32_t raw_length = e.le16(4, "extent length");
            const uint64_t start = e.le16(6, "extent start high") * (uint64_t{1} << 32) + e.le32(8, "extent start low");
            if (!e.ok()) break;
            const bool unwritten = raw_length > kUninitialisedLength;
            const uint64_t length = unwritten ? raw_length - kUninitialisedLength : raw_length;
            if (length != 0) place_extent(map, walk, blocks_count, logical, start, length, unwritten);
        } else {
            const uint64_t named = e.le32(0, "index file block");
            const uint64_t child = e.le32(4, "index child low") + e.le16(8, "index child high") * (uint64_t{1} << 32);
            if (!e.ok()) break;
            // Index entries go up in file order: from the size on, none holds a block the file has.
            if (named >= walk.blocks_wanted) break;
            if (!on_volume(child, blocks_count)) {
                cut_off_volume(map, child, walk.blocks_reached);
                break;
            }
            // A child starts at the file block its entry names, past what the entries before it
            // hold: one that starts among those could only go back over them.
            if (named < walk.blocks_reached && !walk.read_blocks.count(child)) {
                cut_with(map, {ExtMapEnd::Backwards, walk.blocks_reached, child, named});
                break;
            }
            BCX_TRY(const auto bytes, read_map_block(source, block_size, child, walk, map));
            if (!bytes) break;
            const uint64_t before = walk.blocks_reached;
            BCX_TRY_VOID(ext_walk_extents(source, block_size, blocks_count, *bytes, depth + 1, walk, map));
            if (!walk_over(walk, map) && walk.blocks_reached == before) {
                cut_with(map, {ExtMapEnd::AddsNothing, before, child});
                break;
            }
        }
    }
    return {};
}

Result<ExtBlockMap, CoreError> ext_inode_map(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                             const ExtInode& inode, const StopFlag* stop) {
    const bool extents = (inode.flags & kExtExtentsFlag) != 0;
    const uint64_t addressable = ext_addressable_blocks(block_size, extents);
    ExtMapWalk walk;
    walk.stop = stop;
    if (block_size != 0) walk.blocks_wanted = std::min(blocks_for(inode.size, block_size), addressable);
    ExtBlockMap map;
    if (extents) {
        BCX_TRY_VOID(ext_walk_extents(source, block_size, blocks_count, inode.block_area, 0, walk, map));
    } else {
        BCX_TRY(map, walk_block_pointers(source, block_size, blocks_count, inode, walk));
    }
    // A whole map knows the file up to what its kind can address: no hole reaches past that.
    map.addressable_blocks = addressable;
    cut_at(map, addressable);
    return map;
}

Result<std::vector<BlockRun>, CoreError> ext_inode_blocks(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, const ExtInode& inode,
                                                          const StopFlag* stop) {
    BCX_TRY(ExtBlockMap map, ext_inode_map(source, block_size, blocks_count, inode, stop));
    return std::move(map.runs);
}

ExtFileRuns ext_runs_for_size(const ExtBlockMap& map, uint64_t block_size, uint64_t recorded) {
    ExtFileRuns out;
    if (block_size == 0) return out;
    // A size past what the map can address is a damaged field, not a file that long.
    const bool impossible = recorded > saturating_mul(map.addressable_blocks, block_size);
    const uint64_t size = impossible ? std::min(recorded, saturating_mul(map.mapped_end, block_size)) : recorded;
    uint64_t placed = 0;  // bytes of the file the runs so far give
    const auto hole_to = [&](uint64_t end) {
        if (end <= placed) return;
        DataRun hole;
        hole.vcn = placed / block_size;
        hole.byte_len = end - placed;
        hole.clusters = blocks_for(hole.byte_len, block_size);
        out.runs.push_back(hole);
        placed = end;
    };
    for (const BlockRun& b : map.runs) {
        const uint64_t from = saturating_mul(b.logical, block_size);
        if (from >= size) break;
        if (from < placed) continue;  // never met: the walks place runs forward only
        hole_to(from);
        DataRun run;
        run.vcn = b.logical;
        run.lcn = b.start;
        run.clusters = b.count;
        run.byte_offset = saturating_mul(b.start, block_size);
        run.byte_len = std::min(size - from, saturating_mul(b.count, block_size));
        placed = from + run.byte_len;
        out.runs.push_back(run);
    }
    // A map with no block at all was cleared; one with only unwritten blocks was never written to;
    // one whose first block lies past the volume's end is the file's all the same.
    const bool never_written = out.runs.empty() && map.unwritten_from &&
                               saturating_mul(*map.unwritten_from, block_size) < size;
    const bool cut_within_size = map.end && saturating_mul(map.end->at, block_size) < size;
    const bool past_volume = cut_within_size && map.end->why == ExtMapEnd::PastVolume;
    const bool placed_any = !out.runs.empty() || never_written;
    if (!placed_any && !past_volume) return out;
    // Without a block placed, the holes before the first block outside would be a file of zeros
    // alone, none of its data.
    if (placed_any) hole_to(std::min(size, saturating_mul(map.known_blocks, block_size)));
    out.size = size;
    if (impossible) out.notes.push_back(impossible_size_note(recorded, size));
    if (never_written) out.notes.emplace_back(kExtNeverWrittenNote);
    if (cut_within_size) out.notes.push_back(end_note(*map.end, placed));
    if (past_volume) out.past_volume_block = map.end->volume_block;
    return out;
}

Result<ExtFileRuns, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                              const ExtInode& inode, const StopFlag* stop) {
    BCX_TRY(const ExtBlockMap map, ext_inode_map(source, block_size, blocks_count, inode, stop));
    return ext_runs_for_size(map, block_size, inode.size);
}

uint64_t ext_believable_size(uint64_t size, uint64_t block_size, std::vector<std::string>& notes) {
    const uint64_t largest =
        std::max(ext_addressable_blocks(block_size, true), ext_addressable_blocks(block_size, false));
    if (block_size == 0 || size <= saturating_mul(largest, block_size)) return size;
    notes.push_back(impossible_size_note(size, 0));
    return 0;
}

}  // namespace bcx
