// Inode records, extent nodes, journal descriptor blocks and whole small ext volumes from arbitrary
// bytes: nothing may crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ext/block_bitmap.h"
#include "ext/block_map.h"
#include "ext/ext_scan.h"
#include "ext/journal_copies.h"

namespace {

bcx::ScanSource source_over(const uint8_t* data, size_t size) {
    bcx::VolumeInfo v;
    v.id = "fuzz.img";
    return bcx::make_scan_source(v, std::make_shared<bcx::MemoryDevice>(std::vector<uint8_t>(data, data + size)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const bcx::ScanSource source = source_over(data, size);

    // One inode record and its map, with the input also standing for the volume its map points into.
    if (auto inode = bcx::decode_ext_inode(bytes)) {
        (void)bcx::ext_inode_runs(source, 1024, size / 1024 + 1, *inode);
        inode->flags ^= bcx::kExtExtentsFlag;
        (void)bcx::ext_inode_runs(source, 1024, size / 1024 + 1, *inode);
    }
    bcx::ExtMapWalk walk;
    bcx::ExtBlockMap map;
    (void)bcx::ext_walk_extents(source, 1024, size / 1024 + 1, bytes, 0, walk, map);
    (void)bcx::ext_runs_for_size(map, 1024, UINT64_MAX);

    // Descriptor tags under every tag size.
    for (int variant = 0; variant < 4; ++variant)
        (void)bcx::ext_parse_journal_tags(bytes, (variant & 1) != 0, (variant & 2) != 0);

    // The input as a whole volume: superblock, the pass with its journal copies, and the bitmaps.
    (void)bcx::ext_scan_volume(source, 2000);
    (void)bcx::ext_read_block_bitmaps(source, true, size);
    (void)bcx::ext_read_blocks_in_use(source, {{0, UINT64_MAX / 2}}, nullptr);
    if (auto sb = bcx::ext_read_superblock(source); sb.ok()) {
        bcx::JournalCopyMap map;
        std::vector<std::string> warnings;
        bcx::ext_build_journal_copy_map(source, *sb, map, warnings);
        for (uint32_t n : {2u, 11u, 12u}) (void)bcx::ext_journal_inode_lookup(source, *sb, map, n, warnings);
        (void)bcx::ext_inode_table_blocks(source, *sb);
    }
    return 0;
}
