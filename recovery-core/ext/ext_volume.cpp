/*
 * Reads an ext volume's superblock, group descriptors and inodes from a scan source, and gathers
 * the blocks taken by inode tables into a merged range set. parse_ext_superblock checks the raw
 * fields and derives the block size, descriptor size and layout flags. ext_group_descriptor_offset
 * uses those to place a group's descriptor, either in the contiguous table after the superblock or
 * in the first block of its meta group. ext_locate_inode and ext_read_inode chain a descriptor
 * read with its inode table pointer to find and decode one record. ExtBlockRanges keeps half-open
 * spans sorted and disjoint for ext_inode_table_blocks.
 */
#include "ext/ext_volume.h"

#include <algorithm>
#include <array>
#include <string>

#include "partitions/boot_sector_probe.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

// The primary superblock sits 1024 bytes into the volume whatever the block size.
constexpr uint64_t kSuperblockOffset = 1024;
// 64 KiB is the largest block any ext driver writes; a larger shift is a corrupt superblock and
// would size buffers and loops by it.
constexpr uint32_t kMaxLogBlockSize = 6;
// Feature bits, each tested alone with a bitwise and against the superblock's incompat, compat or
// ro_compat mask.
constexpr uint32_t kIncompat64Bit = 0x80;
constexpr uint32_t kIncompatMetaBg = 0x10;
constexpr uint32_t kCompatHasJournal = 0x4;
constexpr uint32_t kCompatSparseSuper2 = 0x200;
constexpr uint32_t kRoCompatSparseSuper = 0x1;
constexpr uint32_t kRoCompatBigalloc = 0x200;
// The descriptor sizes a 64-bit volume may have: a power of two within these.
constexpr uint64_t kMinDescBytes64Bit = 64;
constexpr uint64_t kMaxDescBytes = 1024;
// A zero or smaller s_inode_size is raised to this, and decode_ext_inode rejects shorter records.
constexpr size_t kMinInodeBytes = 128;

CoreError unsupported() { return CoreError::read_only_scan_unsupported(); }

CoreError unsupported_desc_size(uint64_t bytes) {
    return CoreError::message("The ext group descriptor size of " + std::to_string(bytes) + " bytes is not supported");
}

// A size no driver mounts with would place every descriptor wrongly.
bool desc_size_usable(uint64_t desc_size, bool is_64bit, bool meta_bg, uint64_t block_size) {
    // The raw field is checked, before it is raised to 32. The power-of-two test uses n & (n - 1):
    // 64 & 63 is 0 and passes, while 96 & 95 is 64 and fails. A 64-bit volume with 0 fails, but a
    // 32-bit meta_bg volume with 0 passes.
    if (is_64bit)
        return desc_size >= kMinDescBytes64Bit && desc_size <= kMaxDescBytes && (desc_size & (desc_size - 1)) == 0;
    // Older volumes take the field as it stands; meta_bg still needs a whole descriptor per block.
    return !meta_bg || desc_size <= block_size;
}

// True when `n` is a power (first or higher) of `base`.
bool is_power_of(uint64_t n, uint64_t base) {
    // Values below base, including 0 and 1, are rejected. 49 with base 7 reduces to 7, then 1, and
    // is true. 21 with base 3 reduces to 7 and is false.
    if (n < base) return false;
    while (n % base == 0) n /= base;
    return n == 1;
}

// True when group `group` begins with a copy of the superblock.
bool has_superblock_copy(const ExtSuperblock& sb, uint64_t group) {
    if (group == 0) return true;
    // Group 0 was already answered, so a zero entry in backup_groups adds no group.
    if (sb.sparse_super2) return group == sb.backup_groups[0] || group == sb.backup_groups[1];
    // Without sparse_super every group has a copy. With it, group 1 and powers of 3, 5 and 7 do,
    // so group 25 has one and group 15 does not.
    if (group == 1 || !sb.sparse_super) return true;
    return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

}  // namespace

// Spans are half-open. Empty or reversed spans are dropped and the rest are sorted and merged.
// {(5,8),(1,3),(3,4),(9,9)} becomes (1,3),(3,4),(5,8) and then (1,4),(5,8), because touching spans
// merge. The stop flag is checked at entry and once per 65536 spans.
Result<ExtBlockRanges, CoreError> ExtBlockRanges::of(std::vector<Span> spans, const StopFlag* stop) {
    constexpr size_t kSpansPerStopTest = 65536;
    if (stop_requested(stop)) return err(CoreError::stopped());
    std::erase_if(spans, [](const Span& s) { return s.first >= s.second; });
    // Pairs order by start, then end. Already ordered input skips the sort.
    if (!std::is_sorted(spans.begin(), spans.end())) std::sort(spans.begin(), spans.end());
    // Merged in place: `kept` spans stay at the front.
    size_t kept = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i % kSpansPerStopTest == kSpansPerStopTest - 1 && stop_requested(stop)) return err(CoreError::stopped());
        // A span merges into the last kept one when it starts at or before that span's end. kept
        // != 0 guards the first span.
        if (kept != 0 && spans[i].first <= spans[kept - 1].second)
            spans[kept - 1].second = std::max(spans[kept - 1].second, spans[i].second);
        else
            spans[kept++] = spans[i];
    }
    // Slots past kept hold stale copies left by the in-place merge.
    spans.resize(kept);
    ExtBlockRanges set;
    set.m_ranges = std::move(spans);
    return set;
}

// Inserts [first, end) and keeps the vector sorted and disjoint, joining every range it touches or
// overlaps. An empty range changes nothing.
void ExtBlockRanges::add(uint64_t first, uint64_t end) {
    if (first >= end) return;
    auto it = std::lower_bound(m_ranges.begin(), m_ranges.end(), std::make_pair(first, uint64_t{0}));
    // Merge with the range in front when they touch or overlap.
    if (it != m_ranges.begin() && std::prev(it)->second >= first) --it;
    // Only a range starting strictly after end stays separate. One starting exactly at end is
    // merged.
    if (it == m_ranges.end() || it->first > end) {
        m_ranges.insert(it, {first, end});
        return;
    }
    it->first = std::min(it->first, first);
    it->second = std::max(it->second, end);
    auto next = std::next(it);
    // Continuing that trace with (8,9) present, (1,2) widens to (1,8), then swallows (4,6) and
    // (8,9), leaving (1,9).
    while (next != m_ranges.end() && next->first <= it->second) {
        it->second = std::max(it->second, next->second);
        next = m_ranges.erase(next);
    }
}

bool ExtBlockRanges::contains(uint64_t block) const {
    // upper_bound finds the first range starting after block, so only the range before it can hold
    // block. With {(1,4)}, 3 is inside and 4 is not.
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), block,
                               [](uint64_t b, const std::pair<uint64_t, uint64_t>& r) { return b < r.first; });
    if (it == m_ranges.begin()) return false;
    return block < std::prev(it)->second;
}

Result<ExtSuperblock, CoreError> parse_ext_superblock(ByteReader bytes) {
    // Read where the partition probe reads it, so the two never disagree on where the volume ends.
    const std::optional<ExtSuperblockSize> size = read_ext_superblock_size(bytes.bytes());
    if (!size) return err(unsupported());
    FieldReader f(bytes);
    const uint32_t first_data_block = f.le32(0x14, "s_first_data_block");
    const uint32_t log_cluster_size = f.le32(0x1C, "s_log_cluster_size");
    const uint32_t blocks_per_group = f.le32(0x20, "s_blocks_per_group");
    const uint32_t clusters_per_group = f.le32(0x24, "s_clusters_per_group");
    const uint32_t inodes_per_group = f.le32(0x28, "s_inodes_per_group");
    const uint16_t inode_size = f.le16(0x58, "s_inode_size");
    const uint32_t incompat = f.le32(0x60, "s_feature_incompat");
    const uint32_t ro_compat = f.le32(0x64, "s_feature_ro_compat");
    const uint16_t desc_size = f.le16(0xFE, "s_desc_size");
    const uint32_t compat = f.le32(0x5C, "s_feature_compat");
    const uint32_t first_meta_bg = f.le32(0x104, "s_first_meta_bg");
    const uint32_t backup_bg0 = f.le32(0x24C, "s_backup_bgs[0]");
    const uint32_t backup_bg1 = f.le32(0x250, "s_backup_bgs[1]");
    // A field past the buffer fails the whole parse. The check is done once after all reads.
    if (!f.ok()) return err(unsupported());
    const uint32_t log_block_size = size->log_block_size;
    if (log_block_size > kMaxLogBlockSize) return err(unsupported());

    ExtSuperblock sb;
    sb.blocks_count = size->blocks_count;
    // These counts are later used as divisors and group strides.
    if (sb.blocks_count == 0 || blocks_per_group == 0 || inodes_per_group == 0) return err(unsupported());
    // For example, log_block_size 2 gives 4096.
    sb.block_size = uint64_t{1024} << log_block_size;
    sb.blocks_per_group = blocks_per_group;
    sb.inodes_per_group = inodes_per_group;
    // With 1 KiB blocks the superblock fills block 1, so the table starts at block 2, byte 2048.
    // Larger blocks hold the superblock inside block 0, so the table starts at block 1.
    sb.gdt_offset = log_block_size == 0 ? 2048 : sb.block_size;
    sb.inode_size = std::max<uint64_t>(kMinInodeBytes, inode_size);
    // An unset field on a 32-bit volume means the 32-byte descriptor.
    sb.desc_size = std::max<uint64_t>(32, desc_size);
    sb.meta_bg = (incompat & kIncompatMetaBg) != 0;
    if (!desc_size_usable(desc_size, (incompat & kIncompat64Bit) != 0, sb.meta_bg, sb.block_size))
        return err(unsupported_desc_size(desc_size));
    sb.first_meta_bg = first_meta_bg;
    sb.sparse_super = (ro_compat & kRoCompatSparseSuper) != 0;
    sb.sparse_super2 = (compat & kCompatSparseSuper2) != 0;
    sb.has_journal = (compat & kCompatHasJournal) != 0;
    sb.backup_groups = {backup_bg0, backup_bg1};
    sb.bigalloc = (ro_compat & kRoCompatBigalloc) != 0;
    // Volumes are made with the field set from the block size: another value is damage, and
    // following it would look for every group's descriptors and bitmap bits elsewhere.
    sb.first_data_block = log_block_size == 0 && !sb.bigalloc ? 1 : 0;
    // The stored value is kept only when it differs, and the derived value alone drives layout.
    if (first_data_block != sb.first_data_block) sb.stored_first_data_block = first_data_block;
    sb.log_block_size = log_block_size;
    sb.log_cluster_size = log_cluster_size;
    sb.clusters_per_group = clusters_per_group;
    return sb;
}

Result<ExtSuperblock, CoreError> ext_read_superblock(const ScanSource& source) {
    // A failed read returns its error before any parsing.
    std::array<uint8_t, kExtSuperblockBytes> bytes{};
    BCX_TRY_VOID(read_at(source, kSuperblockOffset, bytes));
    return parse_ext_superblock(ByteReader(std::span<const uint8_t>(bytes)));
}

std::optional<ExtInode> decode_ext_inode(std::span<const uint8_t> record) {
    if (record.size() < kMinInodeBytes) return std::nullopt;
    FieldReader f{ByteReader(record)};
    ExtInode inode;
    inode.mode = f.le16(0x00, "i_mode");
    const uint32_t size_lo = f.le32(0x04, "i_size_lo");
    inode.deletion_time = f.le32(0x14, "i_dtime");
    inode.link_count = f.le16(0x1A, "i_links_count");
    inode.flags = f.le32(0x20, "i_flags");
    const auto area = f.bytes(0x28, kExtBlockAreaBytes, "i_block");
    inode.generation = f.le32(0x64, "i_generation");
    const uint32_t size_hi = f.le32(0x6C, "i_size_high");
    if (!f.ok()) return std::nullopt;
    std::copy(area.begin(), area.end(), inode.block_area.begin());
    inode.size = size_lo;
    // i_size_high extends the size only for regular files. size_lo 0x10 with size_hi 1 gives
    // 0x100000010.
    if (inode.is_regular()) inode.size |= uint64_t{size_hi} << 32;
    return inode;
}

// The high half is read only for descriptors of 64 bytes or more. A descriptor too short for the
// fields yields 0, which callers treat as no table.
uint64_t ext_descriptor_inode_table(std::span<const uint8_t> descriptor, uint64_t desc_size) {
    FieldReader f{ByteReader(descriptor)};
    uint64_t block = f.le32(0x08, "bg_inode_table_lo");
    if (desc_size >= 64) block |= uint64_t{f.le32(0x28, "bg_inode_table_hi")} << 32;
    return f.ok() ? block : 0;
}

uint64_t ext_descriptor_block_bitmap(std::span<const uint8_t> descriptor, uint64_t desc_size) {
    FieldReader f{ByteReader(descriptor)};
    uint64_t block = f.le32(0x00, "bg_block_bitmap_lo");
    if (desc_size >= 64) block |= uint64_t{f.le32(0x20, "bg_block_bitmap_hi")} << 32;
    return f.ok() ? block : 0;
}

// Without meta_bg, or below first_meta_bg, descriptors are contiguous: with 32-byte descriptors,
// group 300 lies at 4096 + 300 * 32 = 13696 for 4 KiB blocks. Otherwise each meta group of
// block_size / desc_size groups keeps its descriptors in one block at the start of its first
// group. With 128 per block, group 300 is entry 44 of meta group 2, whose first group is 256.
uint64_t ext_group_descriptor_offset(const ExtSuperblock& sb, uint64_t group) {
    const uint64_t per_block = sb.desc_size == 0 ? 0 : sb.block_size / sb.desc_size;
    const uint64_t meta_group = per_block == 0 ? 0 : group / per_block;
    if (!sb.meta_bg || per_block == 0 || meta_group < sb.first_meta_bg)
        return saturating_add(sb.gdt_offset, saturating_mul(group, sb.desc_size));
    const uint64_t first_group = meta_group * per_block;
    uint64_t block = saturating_add(sb.first_data_block, saturating_mul(first_group, sb.blocks_per_group));
    // The descriptor block follows the superblock backup when the group holds one.
    if (has_superblock_copy(sb, first_group)) block = saturating_add(block, 1);
    // With 1 KiB blocks the superblock is block 1 even when group 0 starts at block 0 (bigalloc).
    if (meta_group == 0 && sb.block_size == 1024 && sb.first_data_block == 0) block = saturating_add(block, 1);
    return saturating_add(saturating_mul(block, sb.block_size), (group % per_block) * sb.desc_size);
}

Result<std::vector<uint8_t>, CoreError> ext_read_group_descriptor(const ScanSource& source, const ExtSuperblock& sb,
                                                                  uint64_t group) {
    // The buffer is exactly one descriptor, so the offset helpers read only this group's fields.
    std::vector<uint8_t> bytes(static_cast<size_t>(sb.desc_size));
    BCX_TRY_VOID(read_at(source, ext_group_descriptor_offset(sb, group), bytes));
    return bytes;
}

Result<ExtInodeLocation, CoreError> ext_locate_inode(const ScanSource& source, const ExtSuperblock& sb, uint32_t n) {
    // Inodes are numbered from 1. With 8192 per group, inode 8193 is index 0 of group 1.
    if (n == 0 || sb.inodes_per_group == 0 || sb.block_size == 0) return err(unsupported());
    const uint64_t group = (uint64_t{n} - 1) / sb.inodes_per_group;
    const uint64_t index = (uint64_t{n} - 1) % sb.inodes_per_group;
    BCX_TRY(const auto descriptor, ext_read_group_descriptor(source, sb, group));
    const uint64_t table = ext_descriptor_inode_table(descriptor, sb.desc_size);
    if (table == 0) return err(unsupported());
    // With 256-byte inodes and 4 KiB blocks, index 17 gives within 4352, which is block table + 1
    // at offset 256.
    const uint64_t within = index * sb.inode_size;  // both below 2^32 and 2^16: no overflow
    ExtInodeLocation loc;
    loc.block = saturating_add(table, within / sb.block_size);
    loc.offset_in_block = within % sb.block_size;
    loc.byte_offset = saturating_add(saturating_mul(table, sb.block_size), within);
    return loc;
}

Result<ExtInode, CoreError> ext_read_inode(const ScanSource& source, const ExtSuperblock& sb, uint32_t n) {
    BCX_TRY(const ExtInodeLocation loc, ext_locate_inode(source, sb, n));
    // The whole on-disk record is read, while decode_ext_inode looks only at its first fields.
    std::vector<uint8_t> record(static_cast<size_t>(sb.inode_size));
    BCX_TRY_VOID(read_at(source, loc.byte_offset, record));
    auto inode = decode_ext_inode(record);
    if (!inode) return err(unsupported());
    return *inode;
}

uint64_t ext_group_count(const ExtSuperblock& sb) {
    if (sb.blocks_per_group == 0) return 0;
    // This is ceiling division: 100000 blocks at 32768 per group give 3 full groups plus 1
    // partial, so 4.
    const uint64_t groups = sb.blocks_count / sb.blocks_per_group + (sb.blocks_count % sb.blocks_per_group != 0);
    return std::min(groups, kExtMaxGroups);
}

uint64_t ext_end_block(const ScanSource& source, const ExtSuperblock& sb) {
    if (sb.block_size == 0) return sb.blocks_count;
    // The byte end is divided back into whole blocks, dropping a partial tail block.
    return volume_end(source, saturating_mul(sb.blocks_count, sb.block_size)) / sb.block_size;
}

ExtBlockRanges ext_inode_table_blocks(const ScanSource& source, const ExtSuperblock& sb) {
    if (sb.block_size == 0) return {};
    const uint64_t table_bytes = saturating_mul(sb.inode_size, sb.inodes_per_group);
    // Each table spans ceil(inode_size * inodes_per_group / block_size) blocks. 256 * 8192 bytes
    // over 4096 gives 512.
    const uint64_t per_table = table_bytes / sb.block_size + (table_bytes % sb.block_size != 0);
    const uint64_t groups = ext_group_count(sb);
    // Gathered, then sorted once: descriptors may name their tables in any order.
    std::vector<ExtBlockRanges::Span> tables;
    for (uint64_t g = 0; g < groups; ++g) {
        auto descriptor = ext_read_group_descriptor(source, sb, g);
        // The first failed descriptor read ends the walk, so later groups add no tables.
        if (!descriptor.ok()) break;
        const uint64_t t = ext_descriptor_inode_table(*descriptor, sb.desc_size);
        // Zero or out-of-volume table pointers are skipped, and each span is clipped to
        // blocks_count.
        if (t == 0 || t >= sb.blocks_count) continue;
        tables.emplace_back(t, std::min(saturating_add(t, per_table), sb.blocks_count));
    }
    // Without a stop flag it cannot fail.
    return *ExtBlockRanges::of(std::move(tables), nullptr);
}

}  // namespace bcx
