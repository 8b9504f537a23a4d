// Small ext volumes built byte by byte in memory, for the tests of this directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"

namespace bcx::ext_testing {

// Writes v little-endian, low byte first, as the ext superblock and inode fields are stored; off +
// 1 must lie inside b.
inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Big-endian, as the journal's fields are: 0xC03B3998 lands as C0 3B 39 98.
inline void put32be(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// The bytes are moved into a memory device, so later changes to the image do not reach a source
// already made.
inline ScanSource source_over(std::vector<uint8_t> bytes) {
    VolumeInfo v;
    v.id = "test.img";
    v.fs_type = "ext4";
    return make_scan_source(v, std::make_shared<MemoryDevice>(std::move(bytes)));
}

// One group of 1 KiB blocks unless told otherwise: superblock at 1024, descriptors at 2048,
// block bitmap in block 3, inode table (32 inodes of 128 bytes) in blocks 4 to 7.
struct Layout {
    uint32_t log_block_size = 0;
    uint32_t blocks_count = 512;
    uint32_t blocks_per_group = 8192;
    uint32_t inodes_per_group = 32;
    uint16_t inode_size = 128;
    uint16_t desc_size = 0;
    uint32_t first_data_block = 1;
    uint32_t bitmap_block = 3;
    uint32_t inode_table = 4;
    uint32_t image_blocks = 0;  // bytes held, in blocks; 0: the whole volume
};

class Image {
public:
    // Zeroed bytes for image_blocks blocks, or for blocks_count when it is 0, then the superblock
    // fields at 1024 plus their offsets, the ext magic 0xEF53 included, and group 0's descriptor.
    explicit Image(Layout layout = {}) : l(layout) {
        bytes.assign(static_cast<size_t>(block_size()) * (l.image_blocks ? l.image_blocks : l.blocks_count), 0);
        put32(bytes, 1024 + 0x04, l.blocks_count);
        put32(bytes, 1024 + 0x14, l.first_data_block);
        put32(bytes, 1024 + 0x18, l.log_block_size);
        put32(bytes, 1024 + 0x20, l.blocks_per_group);
        put32(bytes, 1024 + 0x28, l.inodes_per_group);
        put16(bytes, 1024 + 0x38, 0xEF53);
        put16(bytes, 1024 + 0x58, l.inode_size);
        put16(bytes, 1024 + 0xFE, l.desc_size);
        descriptor(0, l.bitmap_block, l.inode_table);
    }

    // 1024 shifted by the log, e.g. log 2 gives 4096.
    uint64_t block_size() const { return uint64_t{1024} << l.log_block_size; }
    // With 1 KiB blocks the superblock fills block 1, so the descriptors start in block 2 at 2048;
    // with larger blocks they start in block 1, at one block size.
    uint64_t gdt() const { return l.log_block_size == 0 ? 2048 : block_size(); }
    // A descriptor size of 0 reads as 32, as does anything smaller.
    uint64_t desc_size() const { return std::max<uint64_t>(32, l.desc_size); }
    uint64_t inode_size() const { return std::max<uint64_t>(128, l.inode_size); }
    size_t block_at(uint64_t block) const { return static_cast<size_t>(block * block_size()); }

    void descriptor(uint64_t group, uint32_t bitmap, uint32_t table) {
        const size_t at = static_cast<size_t>(gdt() + group * desc_size());
        put32(bytes, at, bitmap);
        put32(bytes, at + 8, table);
    }

    // Inodes count from 1 and only group 0's table is used: inode 8 with 128-byte inodes and the
    // table at block 4 lies at 4096 + 7 * 128 = 4992.
    size_t inode_at(uint32_t n) const { return block_at(l.inode_table) + (n - 1) * inode_size(); }
    // An inode of one group: mode, size, link count and up to 15 block words.
    void inode(uint32_t n, uint16_t mode, uint32_t size, uint16_t links, std::vector<uint32_t> words = {},
               uint32_t flags = 0) {
        inode_into(bytes, inode_at(n), mode, size, links, words, flags);
    }
    // Also used on a lone block buffer to make a journal copy of a table block; missing words are
    // written as 0 and words past the fifteenth are dropped.
    static void inode_into(std::vector<uint8_t>& b, size_t at, uint16_t mode, uint32_t size, uint16_t links,
                           const std::vector<uint32_t>& words, uint32_t flags) {
        put16(b, at, mode);
        put32(b, at + 4, size);
        put16(b, at + 0x1A, links);
        put32(b, at + 0x20, flags);
        for (size_t i = 0; i < 15; ++i) put32(b, at + 0x28 + 4 * i, i < words.size() ? words[i] : 0);
    }
    // The block words of an extent root: header, then (start, length) leaves.
    static std::vector<uint32_t> extent_root(const std::vector<std::pair<uint32_t, uint16_t>>& leaves) {
        // The header word carries the 0xF30A magic with the leaf count in its high half, then a
        // maximum of 4 and depth 0. Each leaf takes three words and starts where the one before
        // ended: leaves (300, 2) and (400, 1) get logical starts 0 and 2.
        std::vector<uint32_t> w{0xF30Au | (static_cast<uint32_t>(leaves.size()) << 16), 4, 0};
        uint32_t logical = 0;
        for (auto [start, len] : leaves) {
            w.push_back(logical);
            w.push_back(static_cast<uint32_t>(len) /* high start 0 */);
            w.push_back(start);
            logical += len;
        }
        return w;
    }

    // Writes one directory record; returns the offset after it.
    static size_t record(std::vector<uint8_t>& b, size_t at, uint32_t inode, uint16_t rec_len, std::string_view name,
                         uint8_t type) {
        // The next record starts rec_len bytes on, whatever the name's length.
        put32(b, at, inode);
        put16(b, at + 4, rec_len);
        b[at + 6] = static_cast<uint8_t>(name.size());
        b[at + 7] = type;
        std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
        return at + rec_len;
    }
    // Same record, with `at` and the result measured from the start of the given block.
    size_t record(uint64_t block, size_t at, uint32_t inode, uint16_t rec_len, std::string_view name, uint8_t type) {
        return record(bytes, block_at(block) + at, inode, rec_len, name, type) - block_at(block);
    }

    ScanSource source() const { return source_over(bytes); }

    Layout l;
    std::vector<uint8_t> bytes;
};

// Directory 0755, regular file 0644 and symbolic link 0777, type bits included.
inline constexpr uint16_t kDirMode = 0x41ED;
inline constexpr uint16_t kFileMode = 0x81A4;
inline constexpr uint16_t kLinkMode = 0xA1FF;

}  // namespace bcx::ext_testing
