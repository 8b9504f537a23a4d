// ext2/3/4: the superblock summary, group descriptors, inode records and the blocks that hold the
// inode tables. Every read goes to the medium afresh; nothing here is cached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "disk/scan_source.h"
#include "records/byte_reader.h"
#include "records/errors.h"
#include "records/stop_flag.h"

namespace bcx {

struct ExtSuperblock {
    uint64_t block_size = 0;
    uint64_t blocks_count = 0;
    uint64_t blocks_per_group = 0;
    uint64_t inodes_per_group = 0;
    uint64_t inode_size = 0;
    uint64_t desc_size = 0;
    uint64_t gdt_offset = 0;
    // Block of group 0's first bit, as the block size fixes it: 1 on volumes of 1 KiB blocks, where
    // block 0 holds the boot area, unless bigalloc starts group 0 at block 0; else 0.
    uint64_t first_data_block = 0;
    // s_first_data_block as stored, when it is not that: a damaged field, warned of and not followed.
    std::optional<uint64_t> stored_first_data_block;
    // As stored; with bigalloc a block bitmap holds one bit per cluster of 2^(log_cluster_size -
    // log_block_size) blocks and each group has `clusters_per_group` of them.
    bool bigalloc = false;
    uint32_t log_block_size = 0;
    uint32_t log_cluster_size = 0;
    uint64_t clusters_per_group = 0;
    // Where descriptors lie past the first table: with meta_bg, the descriptors of meta group m
    // (one block's worth) from `first_meta_bg` on sit in m's first group, after its superblock copy.
    bool meta_bg = false;
    uint64_t first_meta_bg = 0;
    // Which groups hold a superblock copy: all, or with sparse_super groups 0, 1 and the powers of
    // 3, 5 and 7, or with sparse_super2 group 0 and the two groups named.
    bool sparse_super = false;
    bool sparse_super2 = false;
    std::array<uint64_t, 2> backup_groups{};
    // has_journal: the volume keeps a journal, in inode 8 or on another device.
    bool has_journal = false;

    bool operator==(const ExtSuperblock&) const = default;
};

inline constexpr uint32_t kExtExtentsFlag = 0x80000;
inline constexpr uint16_t kExtKindMask = 0xF000;
inline constexpr uint16_t kExtRegularFile = 0x8000;
inline constexpr uint16_t kExtDirectory = 0x4000;
inline constexpr size_t kExtBlockAreaBytes = 60;

struct ExtInode {
    uint64_t size = 0;
    uint32_t flags = 0;
    std::array<uint8_t, kExtBlockAreaBytes> block_area{};
    uint16_t mode = 0;
    uint16_t link_count = 0;
    uint32_t deletion_time = 0;
    // New with each life of the inode: a reused inode number is told apart by it.
    uint32_t generation = 0;

    bool is_regular() const { return (mode & kExtKindMask) == kExtRegularFile; }
    bool is_directory() const { return (mode & kExtKindMask) == kExtDirectory; }
    // Freed inodes carry a deletion time or no links; a reused one has neither.
    bool in_use() const { return link_count != 0 && deletion_time == 0; }
    bool operator==(const ExtInode&) const = default;
};

// A set of block numbers kept as sorted, disjoint half-open ranges [first, end).
class ExtBlockRanges {
public:
    using Span = std::pair<uint64_t, uint64_t>;
    // The set of `spans`, sorted once and merged: R log R in any order, where adding them one by
    // one costs R² when they come high to low. Stopped when `stop` is heard.
    static Result<ExtBlockRanges, CoreError> of(std::vector<Span> spans, const StopFlag* stop);
    void add(uint64_t first, uint64_t end);
    bool contains(uint64_t block) const;
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges() const { return m_ranges; }

private:
    std::vector<std::pair<uint64_t, uint64_t>> m_ranges;
};

// Groups looked at by every loop over the descriptors.
inline constexpr uint64_t kExtMaxGroups = 0x100000;

// Parses the 1024 bytes of the superblock.
Result<ExtSuperblock, CoreError> parse_ext_superblock(ByteReader bytes);
Result<ExtSuperblock, CoreError> ext_read_superblock(const ScanSource& source);

// The inode record's fields; nothing for a record shorter than 128 bytes.
std::optional<ExtInode> decode_ext_inode(std::span<const uint8_t> record);

// First block of a group's inode table, from the descriptor's bytes (0 when they are too short).
uint64_t ext_descriptor_inode_table(std::span<const uint8_t> descriptor, uint64_t desc_size);
// Block of a group's block bitmap, from the descriptor's bytes.
uint64_t ext_descriptor_block_bitmap(std::span<const uint8_t> descriptor, uint64_t desc_size);
// Byte offset of group `group`'s descriptor on the volume.
uint64_t ext_group_descriptor_offset(const ExtSuperblock& sb, uint64_t group);
// The raw descriptor of group `group`.
Result<std::vector<uint8_t>, CoreError> ext_read_group_descriptor(const ScanSource& source, const ExtSuperblock& sb,
                                                                  uint64_t group);

// Where inode n lies: its inode-table block and the byte offset inside that block.
struct ExtInodeLocation {
    uint64_t block = 0;
    uint64_t offset_in_block = 0;
    uint64_t byte_offset = 0;
};
Result<ExtInodeLocation, CoreError> ext_locate_inode(const ScanSource& source, const ExtSuperblock& sb, uint32_t n);

Result<ExtInode, CoreError> ext_read_inode(const ScanSource& source, const ExtSuperblock& sb, uint32_t n);

// The blocks of every group's inode table, clipped to the volume. A failed descriptor read ends
// the set where it is.
ExtBlockRanges ext_inode_table_blocks(const ScanSource& source, const ExtSuperblock& sb);

// Number of groups the descriptor loops look at.
uint64_t ext_group_count(const ExtSuperblock& sb);

// The end of the blocks a file's map may place: the superblock's count, or the partition's whole
// blocks when it ends first. Groups, descriptors and bitmaps keep the superblock's count.
uint64_t ext_end_block(const ScanSource& source, const ExtSuperblock& sb);

}  // namespace bcx
