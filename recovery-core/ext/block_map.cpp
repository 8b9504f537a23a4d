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

CoreError unsupported() { return CoreError::read_only_scan_unsupported(); }

void hold(ExtMapBudget& budget, uint64_t blocks) { budget.blocks_held = saturating_add(budget.blocks_held, blocks); }

Result<std::vector<uint8_t>, CoreError> read_map_block(const ScanSource& source, uint64_t block_size, uint64_t block,
                                                       ExtMapBudget& budget) {
    --budget.reads_left;
    std::vector<uint8_t> bytes(static_cast<size_t>(block_size));
    BCX_TRY_VOID(read_at(source, saturating_mul(block, block_size), bytes));
    return bytes;
}

}  // namespace

ExtMapBudget ext_map_budget(uint64_t block_size, uint64_t blocks_count, const ExtInode& inode) {
    ExtMapBudget budget;
    budget.reads_left = blocks_count;
    if (block_size != 0) budget.blocks_wanted = inode.size / block_size + (inode.size % block_size != 0);
    return budget;
}

void ext_append_block(std::vector<BlockRun>& runs, uint64_t block) {
    if (!runs.empty() && runs.back().start + runs.back().count == block) {
        ++runs.back().count;
        return;
    }
    runs.push_back({block, 1});
}

Result<std::vector<BlockRun>, CoreError> ext_walk_extents(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, std::span<const uint8_t> node,
                                                          uint64_t depth, ExtMapBudget& budget) {
    FieldReader f{ByteReader(node)};
    const uint16_t magic = f.le16(0, "extent magic");
    const uint16_t entries = f.le16(2, "extent entries");
    const uint16_t node_depth = f.le16(6, "extent depth");
    if (!f.ok() || depth >= kMaxExtentDepth || magic != kExtentMagic) return err(unsupported());

    std::vector<BlockRun> runs;
    for (size_t i = 0; i < entries && !budget.exhausted(); ++i) {
        const size_t at = 12 + kExtentEntryBytes * i;
        if (at + kExtentEntryBytes > node.size()) break;
        FieldReader e{ByteReader(node.subspan(at, kExtentEntryBytes))};
        if (node_depth == 0) {
            const uint32_t raw_length = e.le16(4, "extent length");
            const uint64_t start = e.le16(6, "extent start high") * (uint64_t{1} << 32) + e.le32(8, "extent start low");
            if (!e.ok()) break;
            const uint64_t length = raw_length <= kUninitialisedLength ? raw_length : raw_length - kUninitialisedLength;
            if (length == 0 || start == 0 || start >= blocks_count) continue;
            runs.push_back({start, length});
            hold(budget, length);
        } else {
            const uint64_t child = e.le32(4, "index child low") + e.le16(8, "index child high") * (uint64_t{1} << 32);
            if (!e.ok()) break;
            if (child == 0 || child >= blocks_count) continue;
            BCX_TRY(const auto bytes, read_map_block(source, block_size, child, budget));
            BCX_TRY(auto below, ext_walk_extents(source, block_size, blocks_count, bytes, depth + 1, budget));
            runs.insert(runs.end(), below.begin(), below.end());
        }
    }
    return runs;
}

Result<void, CoreError> ext_walk_indirect(const ScanSource& source, uint64_t block_size, uint64_t blocks_count,
                                          uint64_t block, unsigned level, std::vector<BlockRun>& runs,
                                          ExtMapBudget& budget) {
    if (block == 0 || block >= blocks_count || budget.exhausted()) return {};
    BCX_TRY(const auto bytes, read_map_block(source, block_size, block, budget));
    FieldReader f{ByteReader(bytes)};
    for (size_t off = 0; off + 4 <= bytes.size() && !budget.exhausted(); off += 4) {
        const uint32_t word = f.le32(off, "block pointer");
        if (!f.ok()) break;
        if (word == 0 || word >= blocks_count) continue;
        if (level == 0) {
            ext_append_block(runs, word);
            hold(budget, 1);
        } else {
            BCX_TRY_VOID(ext_walk_indirect(source, block_size, blocks_count, word, level - 1, runs, budget));
        }
    }
    return {};
}

Result<std::vector<BlockRun>, CoreError> ext_inode_blocks(const ScanSource& source, uint64_t block_size,
                                                          uint64_t blocks_count, const ExtInode& inode) {
    ExtMapBudget budget = ext_map_budget(block_size, blocks_count, inode);
    if (inode.flags & kExtExtentsFlag)
        return ext_walk_extents(source, block_size, blocks_count, inode.block_area, 0, budget);

    std::vector<BlockRun> runs;
    FieldReader f{ByteReader(std::span<const uint8_t>(inode.block_area))};
    for (size_t i = 0; i < kDirectPointers && !budget.satisfied(); ++i) {
        const uint32_t word = f.le32(i * 4, "direct block");
        if (word == 0 || word >= blocks_count) continue;
        ext_append_block(runs, word);
        hold(budget, 1);
    }
    for (unsigned level = 0; level < 3; ++level) {
        const uint32_t word = f.le32((kDirectPointers + level) * 4, "indirect block");
        BCX_TRY_VOID(ext_walk_indirect(source, block_size, blocks_count, word, level, runs, budget));
    }
    return runs;
}

std::vector<DataRun> ext_runs_for_size(const std::vector<BlockRun>& blocks, uint64_t block_size, uint64_t size) {
    std::vector<DataRun> out;
    uint64_t remaining = size;
    uint64_t vcn = 0;
    for (const BlockRun& b : blocks) {
        if (remaining == 0) break;
        DataRun run;
        run.vcn = vcn;
        run.lcn = b.start;
        run.clusters = b.count;
        run.byte_offset = saturating_mul(b.start, block_size);
        run.byte_len = std::min(remaining, saturating_mul(b.count, block_size));
        remaining -= run.byte_len;
        vcn = saturating_add(vcn, b.count);
        out.push_back(run);
    }
    return out;
}

Result<std::vector<DataRun>, CoreError> ext_inode_runs(const ScanSource& source, uint64_t block_size,
                                                       uint64_t blocks_count, const ExtInode& inode) {
    BCX_TRY(const auto blocks, ext_inode_blocks(source, block_size, blocks_count, inode));
    return ext_runs_for_size(blocks, block_size, inode.size);
}

}  // namespace bcx
