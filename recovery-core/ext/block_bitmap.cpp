#include "ext/block_bitmap.h"

#include <algorithm>

#include "ext/ext_volume.h"

namespace bcx {

Result<std::optional<AllocationBitmap>, CoreError> ext_read_block_bitmaps(const ScanSource& source, bool limit_applies,
                                                                          uint64_t limit_bytes) {
    BCX_TRY(const ExtSuperblock sb, ext_read_superblock(source));
    if (sb.block_size == 0 || sb.blocks_count == 0) return std::optional<AllocationBitmap>{};
    uint64_t bytes = saturating_mul(sb.block_size, sb.blocks_count);
    if (limit_applies) bytes = std::min(bytes, limit_bytes);
    const uint64_t covered = std::min(bytes / sb.block_size + (bytes % sb.block_size != 0), sb.blocks_count);
    if (covered == 0) return std::optional<AllocationBitmap>{};

    AllocationBitmap bitmap = new_allocation_bitmap(covered, sb.block_size, 0, true);
    // Group 0 starts at s_first_data_block (1 with 1 KiB blocks, where block 0 stays in use).
    const uint64_t first = sb.first_data_block;
    if (first >= covered) return std::optional<AllocationBitmap>{std::move(bitmap)};
    const uint64_t span = covered - first;
    const uint64_t groups = std::min(span / sb.blocks_per_group + (span % sb.blocks_per_group != 0), kExtMaxGroups);
    const uint64_t bits_in_block = sb.block_size * 8;
    std::vector<uint8_t> group_bits(static_cast<size_t>(sb.block_size));
    for (uint64_t g = 0; g < groups; ++g) {
        BCX_TRY(const auto descriptor, ext_read_group_descriptor(source, sb, g));
        const uint64_t bitmap_block = ext_descriptor_block_bitmap(descriptor, sb.desc_size);
        if (bitmap_block == 0) return std::optional<AllocationBitmap>{};
        BCX_TRY_VOID(read_at(source, saturating_mul(bitmap_block, sb.block_size), group_bits));
        const uint64_t start = first + g * sb.blocks_per_group;
        const uint64_t end = std::min(start + sb.blocks_per_group, covered);
        const uint64_t copied = std::min(end - start, bits_in_block);  // bits past one block stay in use
        for (uint64_t j = 0; j < copied; ++j)
            bitmap.set_allocated(start + j, ((group_bits[static_cast<size_t>(j / 8)] >> (j % 8)) & 1) != 0);
    }
    return std::optional<AllocationBitmap>{std::move(bitmap)};
}

}  // namespace bcx
