#include "ext/block_bitmap.h"

#include <algorithm>

#include "ext/ext_volume.h"

namespace bcx {

namespace {

// Largest bigalloc cluster, in blocks, that the map is read for (mke2fs caps clusters far lower).
constexpr uint32_t kMaxLogBlocksPerCluster = 16;

// What one bit of a group's block bitmap stands for: a block, or with bigalloc a cluster of
// blocks. Unit u begins at byte u × unit_bytes; group g's bit j is unit first_unit + g × per_group + j.
struct BitmapLayout {
    uint64_t unit_bytes = 0;
    uint64_t per_group = 0;
    uint64_t first_unit = 0;
    uint64_t units = 0;  // the volume's, as the superblock claims
};

Result<BitmapLayout, CoreError> bitmap_layout(const ExtSuperblock& sb) {
    if (!sb.bigalloc) return BitmapLayout{sb.block_size, sb.blocks_per_group, sb.first_data_block, sb.blocks_count};
    // A cluster smaller than a block or a group that is not a whole number of clusters is a layout
    // no driver writes: better no map than a misread one.
    if (sb.log_cluster_size < sb.log_block_size || sb.log_cluster_size - sb.log_block_size > kMaxLogBlocksPerCluster ||
        sb.clusters_per_group == 0)
        return err(CoreError::message("The ext bigalloc cluster layout is not supported"));
    const uint32_t shift = sb.log_cluster_size - sb.log_block_size;
    if ((sb.clusters_per_group << shift) != sb.blocks_per_group)
        return err(CoreError::message("The ext bigalloc cluster layout is not supported"));
    const uint64_t ratio = uint64_t{1} << shift;
    return BitmapLayout{sb.block_size << shift, sb.clusters_per_group, 0,
                        sb.blocks_count / ratio + (sb.blocks_count % ratio != 0)};
}

// The group of a unit the map knows; the boot block goes with group 0.
uint64_t group_of(const BitmapLayout& layout, uint64_t unit) {
    return unit < layout.first_unit ? 0 : (unit - layout.first_unit) / layout.per_group;
}

// Units that begin on the medium: no read past it can succeed.
uint64_t units_on_medium(const ScanSource& source, const BitmapLayout& layout) {
    const std::optional<uint64_t> bytes = readable_length(source);
    if (!bytes) return layout.units;
    return std::min(layout.units, *bytes / layout.unit_bytes + (*bytes % layout.unit_bytes != 0));
}

uint64_t groups_below(const BitmapLayout& layout, uint64_t end_unit) {
    if (end_unit <= layout.first_unit) return 0;
    const uint64_t span = end_unit - layout.first_unit;
    return std::min(span / layout.per_group + (span % layout.per_group != 0), kExtMaxGroups);
}

enum class GroupBits { Read, NoBitmap, Unreadable };

// Group g's bitmap block, read into `bits`. A descriptor or bitmap block that fails to read or lies
// at or past `end_block`, where the volume ends, is one damaged group: Unreadable. Past the end
// lie another file system's bytes, or none.
GroupBits read_group_bits(const ScanSource& source, const ExtSuperblock& sb, uint64_t end_block, uint64_t g,
                          std::vector<uint8_t>& bits) {
    const uint64_t volume_bytes = saturating_mul(end_block, sb.block_size);
    if (saturating_add(ext_group_descriptor_offset(sb, g), sb.desc_size) > volume_bytes) return GroupBits::Unreadable;
    auto descriptor = ext_read_group_descriptor(source, sb, g);
    if (!descriptor.ok()) return GroupBits::Unreadable;
    const uint64_t block = ext_descriptor_block_bitmap(*descriptor, sb.desc_size);
    if (block == 0) return GroupBits::NoBitmap;
    if (block >= end_block || !read_at(source, block * sb.block_size, bits).ok()) return GroupBits::Unreadable;
    return GroupBits::Read;
}

// Copies group g's bits for units below `end_unit` into `map`, whose unit 0 is unit `map_first`;
// bits past one bitmap block are left as they are.
void copy_group_bits(const std::vector<uint8_t>& group_bits, const BitmapLayout& layout, uint64_t g,
                     uint64_t end_unit, uint64_t map_first, AllocationBitmap& map) {
    const uint64_t start = layout.first_unit + g * layout.per_group;
    const uint64_t end = std::min(start + layout.per_group, end_unit);
    const uint64_t copied = std::min(end - start, uint64_t{group_bits.size()} * 8);
    for (uint64_t j = 0; j < copied; ++j)
        map.set_allocated(start - map_first + j, ((group_bits[static_cast<size_t>(j / 8)] >> (j % 8)) & 1) != 0);
}

// True when units below `covered` lie past the first `groups` groups, or past the bits one bitmap
// block holds in a group (a corrupt group size): they stay in use, unread.
bool leaves_units_unread(const BitmapLayout& layout, uint64_t bits_per_block, uint64_t groups, uint64_t covered) {
    if (layout.first_unit + groups * layout.per_group < covered) return true;
    return layout.per_group > bits_per_block && layout.first_unit + bits_per_block < covered;
}

// The groups `ranges` fall in, below `end_unit`, as sorted disjoint spans [first, end).
Result<ExtBlockRanges, CoreError> touched_groups(const std::vector<ByteRange>& ranges, const BitmapLayout& layout,
                                                 uint64_t end_unit, const StopFlag* stop) {
    std::vector<ExtBlockRanges::Span> spans;
    spans.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        if (r.length == 0) continue;
        const uint64_t first = r.offset / layout.unit_bytes;
        const uint64_t last = std::min(saturating_add(r.offset, r.length - 1) / layout.unit_bytes, end_unit - 1);
        if (first > last) continue;
        spans.emplace_back(group_of(layout, first), group_of(layout, last) + 1);
    }
    return ExtBlockRanges::of(std::move(spans), stop);
}

}  // namespace

Result<std::optional<AllocationBitmap>, CoreError> ext_read_block_bitmaps(const ScanSource& source, bool limit_applies,
                                                                          uint64_t limit_bytes) {
    BCX_TRY(const ExtSuperblock sb, ext_read_superblock(source));
    if (sb.block_size == 0 || sb.blocks_count == 0 || sb.blocks_per_group == 0) return std::optional<AllocationBitmap>{};
    BCX_TRY(const BitmapLayout layout, bitmap_layout(sb));
    uint64_t bytes = saturating_mul(layout.unit_bytes, layout.units);
    if (limit_applies) bytes = std::min(bytes, limit_bytes);
    const uint64_t covered =
        std::min(bytes / layout.unit_bytes + (bytes % layout.unit_bytes != 0), units_on_medium(source, layout));
    if (covered == 0) return std::optional<AllocationBitmap>{};

    AllocationBitmap bitmap = new_allocation_bitmap(covered, layout.unit_bytes, 0, true);
    // Group 0 starts at the first data block (1 with 1 KiB blocks, where block 0 stays in use).
    const uint64_t groups = groups_below(layout, covered);
    bitmap.partial = leaves_units_unread(layout, sb.block_size * 8, groups, covered);
    const uint64_t end_block = ext_end_block(source, sb);
    std::vector<uint8_t> group_bits(static_cast<size_t>(sb.block_size));
    uint64_t groups_read = 0;
    for (uint64_t g = 0; g < groups; ++g) {
        switch (read_group_bits(source, sb, end_block, g, group_bits)) {
            case GroupBits::NoBitmap: return std::optional<AllocationBitmap>{};
            // One damaged group stays in use: carving goes on in the others.
            case GroupBits::Unreadable: bitmap.partial = true; break;
            case GroupBits::Read:
                copy_group_bits(group_bits, layout, g, covered, 0, bitmap);
                ++groups_read;
                break;
        }
    }
    // A map of no group read is no part of the volume's: the scan says the whole map failed.
    if (groups != 0 && groups_read == 0) return err(CoreError::message("no block group's bitmap could be read"));
    return std::optional<AllocationBitmap>{std::move(bitmap)};
}

Result<std::optional<AllocationPieces>, CoreError> ext_read_blocks_in_use(const ScanSource& source,
                                                                          const std::vector<ByteRange>& ranges,
                                                                          const StopFlag* stop) {
    BCX_TRY(const ExtSuperblock sb, ext_read_superblock(source));
    if (sb.block_size == 0 || sb.blocks_count == 0 || sb.blocks_per_group == 0) return std::optional<AllocationPieces>{};
    BCX_TRY(const BitmapLayout layout, bitmap_layout(sb));
    // Units past the medium or past the last group the loops look at are unknown.
    const uint64_t on_medium = units_on_medium(source, layout);
    const uint64_t end_unit = std::min(on_medium, layout.first_unit + groups_below(layout, on_medium) * layout.per_group);

    AllocationPieces map;
    // None past `end_unit` is read: unknown.
    map.partial = reaches_outside(ranges, 0, saturating_mul(end_unit, layout.unit_bytes));
    if (end_unit <= layout.first_unit) return std::optional<AllocationPieces>{std::move(map)};
    BCX_TRY(const auto groups, touched_groups(ranges, layout, end_unit, stop));
    const uint64_t end_block = ext_end_block(source, sb);
    std::vector<uint8_t> group_bits(static_cast<size_t>(sb.block_size));
    for (const auto& [first_group, end_group] : groups.ranges()) {
        // Group 0 also takes the boot block before it on 1 KiB blocks (group 0 from block 1).
        const uint64_t first = first_group == 0 ? 0 : layout.first_unit + first_group * layout.per_group;
        const uint64_t end = std::min(layout.first_unit + end_group * layout.per_group, end_unit);
        // Cleared: a unit whose group cannot be read stays unknown, not in use.
        AllocationBitmap piece = new_allocation_bitmap(end - first, layout.unit_bytes, first * layout.unit_bytes, false);
        if (first < layout.first_unit) piece.set_allocated(0, true);  // the boot block
        for (uint64_t g = first_group; g < end_group; ++g) {
            if (stop_requested(stop)) return err(CoreError::stopped());
            if (read_group_bits(source, sb, end_block, g, group_bits) != GroupBits::Read) {
                map.partial = true;
                continue;
            }
            // Bits one bitmap block cannot hold (a corrupt group size) stay unknown too.
            if (layout.per_group > group_bits.size() * 8) map.partial = true;
            copy_group_bits(group_bits, layout, g, end, first, piece);
        }
        map.pieces.push_back(std::move(piece));
    }
    return std::optional<AllocationPieces>{std::move(map)};
}

}  // namespace bcx
