#include "ext/block_map.h"

#include <algorithm>

#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint64_t kMaxExtentDepth = 6;
constexpr size_t kExtentEntryBytes = 12;
constexpr uint32_t kUninitialisedLength = 32768;
constexpr size_t kDirectPointers = 12;
// An extent's first file block is 32 bits wide.
constexpr uint64_t kExtentFileBlocks = uint64_t{1} << 32;

CoreError unsupported() { return CoreError::read_only_scan_unsupported(); }

bool on_volume(uint64_t block, uint64_t blocks_count) { return block != 0 && block < blocks_count; }

// Nothing past `block` is known: the map named a block the volume does not have there.
void cut_at(ExtBlockMap& map, uint64_t block) { map.known_blocks = std::min(map.known_blocks, block); }

Result<std::vector<uint8_t>, CoreError> read_map_block(const ScanSource& source, uint64_t block_size, uint64_t block,
                                                       ExtMapBudget& budget) {
    --budget.reads_left;
    std::vector<uint8_t> bytes(static_cast<size_t>(block_size));
    BCX_TRY_VOID(read_at(source, saturating_mul(block, block_size), bytes));
    return bytes;
}

// An extent from its leaf entry: `unwritten` extents hold blocks whose bytes were never written,
// which the file reads as zeros, so they are holes however stale their blocks are.
void place_extent(ExtBlockMap& map, ExtMapBudget& budget, uint64_t blocks_count, uint64_t logical, uint64_t start,
                  uint64_t length, bool unwritten) {
    const uint64_t end = logical + length;  // at most 2^32 + 32768
    if (end <= budget.blocks_reached) return;
    const uint64_t behind = budget.blocks_reached > logical ? budget.blocks_reached - logical : 0;
    if (!unwritten) {
        if (!on_volume(start, blocks_count)) return cut_at(map, logical + behind);
        map.runs.push_back({logical + behind, start + behind, length - behind});
    }
    budget.blocks_reached = end;
}

// Appends data block `block` at the walk's place, extending the last run when it follows it both
// in the file and on the volume.
void append_block(ExtBlockMap& map, ExtMapBudget& budget, uint64_t block) {
    const uint64_t logical = budget.blocks_reached++;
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

// One pointer at the walk's place: a hole when zero, the end of what is known when the volume has
// no such block, else a data block or the blocks below an indirect block of `level`.
Result<void, CoreError> walk_pointer(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                     uint32_t word, unsigned level, ExtBlockMap& map, ExtMapBudget& budget);

Result<void, CoreError> walk_indirect(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                      uint64_t block, unsigned level, ExtBlockMap& map, ExtMapBudget& budget) {
    BCX_TRY(const auto bytes, read_map_block(source, block_size, block, budget));
    FieldReader f{ByteReader(bytes)};
    for (size_t off = 0; off + 4 <= bytes.size() && !budget.exhausted() && !map.cut(); off += 4) {
        const uint32_t word = f.le32(off, "block pointer");
        if (!f.ok()) break;
        BCX_TRY_VOID(walk_pointer(source, block_size, blocks_count, word, level - 1, map, budget));
    }
    return {};
}

Result<void, CoreError> walk_pointer(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                     uint32_t word, unsigned level, ExtBlockMap& map, ExtMapBudget& budget) {
    if (word == 0) {
        budget.blocks_reached = saturating_add(budget.blocks_reached, pointer_span(block_size / 4, level));
        return {};
    }
    if (!on_volume(word, blocks_count)) {
        cut_at(map, budget.blocks_reached);
        return {};
    }
    if (level == 0) {
        append_block(map, budget, word);
        return {};
    }
    return walk_indirect(source, block_size, blocks_count, word, level, map, budget);
}

Result<ExtBlockMap, CoreError> walk_block_pointers(const ScanSource& source, uint64_t block_size,
                                                   uint64_t blocks_count, const ExtInode& inode,
                                                   ExtMapBudget& budget) {
    ExtBlockMap map;
    FieldReader f{ByteReader(std::span<const uint8_t>(inode.block_area))};
    for (size_t i = 0; i < kDirectPointers + 3 && !budget.exhausted() && !map.cut(); ++i) {
        const unsigned level = i < kDirectPointers ? 0 : static_cast<unsigned>(i - kDirectPointers + 1);
        const uint32_t word = f.le32(i * 4, "block pointer");
        if (!f.ok()) break;
        BCX_TRY_VOID(walk_pointer(source, block_size, blocks_count, word, level, map, budget));
    }
    return map;
}

// The file blocks a block map can address: twelve direct pointers and three levels of indirect ones.
uint64_t block_pointer_file_blocks(uint64_t block_size) {
    const uint64_t per_block = block_size / 4;
    uint64_t total = kDirectPointers;
    for (unsigned level = 1; level <= 3; ++level) total = saturating_add(total, pointer_span(per_block, level));
    return total;
}

}  // namespace

ExtMapBudget ext_map_budget(uint64_t block_size, uint64_t blocks_count, const ExtInode& inode) {
    ExtMapBudget budget;
    budget.reads_left = blocks_count;
    if (block_size != 0) budget.blocks_wanted = inode.size / block_size + (inode.size % block_size != 0);
    return budget;
}

Result<void, CoreError> ext_walk_extents(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                         std::span<const uint8_t> node, uint64_t depth, ExtMapBudget& budget,
                                         ExtBlockMap& map) {
    FieldReader f{ByteReader(node)};
    const uint16_t magic = f.le16(0, "extent magic");
    const uint16_t entries = f.le16(2, "extent entries");
    const uint16_t node_depth = f.le16(6, "extent depth");
    if (!f.ok() || depth >= kMaxExtentDepth || magic != kExtentMagic) return err(unsupported());

    for (size_t i = 0; i < entries && !budget.exhausted() && !map.cut(); ++i) {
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
            if (length != 0) place_extent(map, budget, blocks_count, logical, start, length, unwritten);
        } else {
            const uint64_t child = e.le32(4, "index child low") + e.le16(8, "index child high") * (uint64_t{1} << 32);
            if (!e.ok()) break;
            if (!on_volume(child, blocks_count)) {
                cut_at(map, budget.blocks_reached);
                break;
            }
            BCX_TRY(const auto bytes, read_map_block(source, block_size, child, budget));
            BCX_TRY_VOID(ext_walk_extents(source, block_size, blocks_count, bytes, depth + 1, budget, map));
        }
    }
    return {};
}

Result<ExtBlockMap, CoreError> ext_inode_map(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                             const ExtInode& inode) {
    ExtMapBudget budget = ext_map_budget(block_size, blocks_count, inode);
    ExtBlockMap map;
    uint64_t addressable = kExtentFileBlocks;
    if (inode.flags & kExtExtentsFlag) {
        BCX_TRY_VOID(ext_walk_extents(source, block_size, blocks_count, inode.block_area, 0, budget, map));
    } else {
        BCX_TRY(map, walk_block_pointers(source, block_size, blocks_count, inode, budget));
        addressable = block_pointer_file_blocks(block_size);
    }
    // A walk that ran out of reads knows only what it reached; a whole one knows the file up to
    // what its map can address, so a size no map can reach gets no hole of that size.
    if (!budget.satisfied() && budget.reads_left == 0) cut_at(map, budget.blocks_reached);
    cut_at(map, addressable);
    return map;
}

Result<std::vector<BlockRun>, CoreError> ext_inode_blocks(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, const ExtInode& inode) {
    BCX_TRY(ExtBlockMap map, ext_inode_map(source, block_size, blocks_count, inode));
    return std::move(map.runs);
}

std::vector<DataRun> ext_runs_for_size(const ExtBlockMap& map, uint64_t block_size, uint64_t size) {
    std::vector<DataRun> out;
    if (block_size == 0) return out;
    uint64_t placed = 0;  // bytes of the file the runs so far give
    const auto hole_to = [&](uint64_t end) {
        if (end <= placed) return;
        DataRun hole;
        hole.vcn = placed / block_size;
        hole.byte_len = end - placed;
        hole.clusters = hole.byte_len / block_size + (hole.byte_len % block_size != 0);
        out.push_back(hole);
        placed = end;
    };
    bool any_data = false;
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
        any_data = true;
        out.push_back(run);
    }
    if (!any_data) return {};
    hole_to(std::min(size, saturating_mul(map.known_blocks, block_size)));
    return out;
}

Result<std::vector<DataRun>, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size,
                                                       uint64_t blocks_count, const ExtInode& inode) {
    BCX_TRY(const ExtBlockMap map, ext_inode_map(source, block_size, blocks_count, inode));
    return ext_runs_for_size(map, block_size, inode.size);
}

}  // namespace bcx
