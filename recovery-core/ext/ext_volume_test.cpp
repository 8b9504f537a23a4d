// Superblock summary, inode records and their location, and the inode-table block set.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ext/block_bitmap.h"
#include "ext/ext_volume.h"
#include "ext/test_image.h"

namespace bcx {
namespace {

using namespace ext_testing;

// One parse case: the raw block-size shift, inode size, descriptor size, incompat bits and high
// block-count half written into the superblock, and the summary values they must yield.
struct SuperCase {
    const char* name;
    uint32_t log_block_size;
    uint16_t inode_size;
    uint16_t desc_size;
    uint32_t incompat;
    uint32_t blocks_hi;
    uint64_t want_block_size, want_gdt, want_inode_size, want_desc_size, want_blocks;
};

class SuperblockFields : public ::testing::TestWithParam<SuperCase> {};

// The block count of 5000 and the 8192 blocks and 128 inodes per group stay fixed so each case is
// a valid volume. Offsets count from the superblock's own start, so the buffer goes to the parser
// without an image.
TEST_P(SuperblockFields, SummaryFollowsTheFields) {
    const SuperCase& c = GetParam();
    std::vector<uint8_t> sb(1024, 0);
    put32(sb, 0x04, 5000);
    put32(sb, 0x18, c.log_block_size);
    put32(sb, 0x20, 8192);
    put32(sb, 0x28, 128);
    put16(sb, 0x38, 0xEF53);
    put16(sb, 0x58, c.inode_size);
    put32(sb, 0x60, c.incompat);
    put16(sb, 0xFE, c.desc_size);
    put32(sb, 0x150, c.blocks_hi);
    auto got = parse_ext_superblock(ByteReader(sb));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->block_size, c.want_block_size);
    EXPECT_EQ(got->gdt_offset, c.want_gdt);
    EXPECT_EQ(got->inode_size, c.want_inode_size);
    EXPECT_EQ(got->desc_size, c.want_desc_size);
    EXPECT_EQ(got->blocks_count, c.want_blocks);
}

// Shift 0 gives 1024-byte blocks and the table at byte 2048, block 2, after the boot block and the
// superblock's block; shift 2 gives 4096 with the table at block 1. An inode size of 0 or 100
// reads as 128, a descriptor size of 0 as 32. A nonzero descriptor size stands even without the
// 64bit bit 0x80, but the high count half counts only with it: 1 gives 2^32 + 5000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuperblockFields,
    ::testing::Values(SuperCase{"OneKiB", 0, 256, 0, 0, 0, 1024, 2048, 256, 32, 5000},
                      SuperCase{"FourKiB", 2, 256, 64, 0x80, 0, 4096, 4096, 256, 64, 5000},
                      SuperCase{"SmallInodeSize", 2, 100, 0, 0, 0, 4096, 4096, 128, 32, 5000},
                      SuperCase{"ZeroInodeSize", 2, 0, 0, 0, 0, 4096, 4096, 128, 32, 5000},
                      SuperCase{"DescSizeWithout64Bit", 2, 128, 64, 0, 0, 4096, 4096, 128, 64, 5000},
                      SuperCase{"HighHalfIgnoredWithout64Bit", 2, 128, 0, 0, 1, 4096, 4096, 128, 32, 5000},
                      SuperCase{"HighHalfWith64Bit", 2, 128, 64, 0x80, 1, 4096, 4096, 128, 64, (1ull << 32) + 5000},
                      SuperCase{"LargestBlock", 6, 128, 0, 0, 0, 65536, 65536, 128, 32, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case damages one field of an otherwise valid image and must be refused as a volume this
// scan cannot read, not as an I/O failure.
TEST(Superblock, RefusesWhatCannotBeAVolume) {
    struct Case {
        const char* what;
        size_t off;
        uint32_t value;
        int width;
    };
    // Shift 7 would mean 128 KiB blocks; shift 63 would push 1024 past 64 bits.
    const Case cases[] = {{"magic", 0x38, 0xEF54, 2},           {"block size shift past 64 KiB", 0x18, 7, 4},
                          {"block size shift 63", 0x18, 63, 4}, {"zero blocks", 0x04, 0, 4},
                          {"zero blocks per group", 0x20, 0, 4}, {"zero inodes per group", 0x28, 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image img;
        // Fields go at 1024 plus their offset, because the superblock starts at byte 1024 of the
        // volume.
        if (c.width == 2)
            put16(img.bytes, 1024 + c.off, static_cast<uint16_t>(c.value));
        else
            put32(img.bytes, 1024 + c.off, c.value);
        auto got = ext_read_superblock(img.source());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
    }
    // 1500 bytes end before the superblock's last byte at 2048, so the read itself fails and the
    // error is Io, not a refusal.
    auto short_source = source_over(std::vector<uint8_t>(1500, 0));
    auto got = ext_read_superblock(short_source);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::Io);
}

TEST(Superblock, HasJournalIsItsOwnCompatibleFeatureBit) {
    // Bit 0x4 alone decides: 0x200 without it gives false, and ~0x4, every other bit set, still
    // gives false.
    for (const uint32_t compat : {0x0u, 0x4u, 0x200u, 0x204u, ~0x4u}) {
        SCOPED_TRACE(compat);
        Image img;
        put32(img.bytes, 1024 + 0x5C, compat);
        auto got = ext_read_superblock(img.source());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->has_journal, (compat & 0x4) != 0);
    }
}

// The superblock fields that place descriptors, with everything else a plain volume's.
struct DescriptorVolume {
    uint32_t log_block_size = 0;
    uint32_t first_data_block = 1;
    uint32_t blocks_per_group = 8192;
    uint16_t desc_size = 64;
    uint32_t compat = 0;
    uint32_t incompat = 0x80 | 0x10;  // 64bit, meta_bg
    uint32_t ro_compat = 0x1;         // sparse_super
    uint32_t first_meta_bg = 0;
    uint32_t backup_bgs[2] = {0, 0};
};

std::vector<uint8_t> superblock_bytes(const DescriptorVolume& v) {
    std::vector<uint8_t> sb(1024, 0);
    // A block count large enough to hold every group the cases below place.
    put32(sb, 0x04, 0x10000000);
    put32(sb, 0x14, v.first_data_block);
    put32(sb, 0x18, v.log_block_size);
    put32(sb, 0x20, v.blocks_per_group);
    put32(sb, 0x28, 128);
    put16(sb, 0x38, 0xEF53);
    put32(sb, 0x5C, v.compat);
    put32(sb, 0x60, v.incompat);
    put32(sb, 0x64, v.ro_compat);
    put16(sb, 0xFE, v.desc_size);
    // s_first_meta_bg, then at 0x24C and 0x250 the two groups sparse_super2 names.
    put32(sb, 0x104, v.first_meta_bg);
    put32(sb, 0x24C, v.backup_bgs[0]);
    put32(sb, 0x250, v.backup_bgs[1]);
    return sb;
}

// Each case gives where a group's descriptor must start as a block plus a byte offset within it,
// checked as block times block size plus that offset.
TEST(GroupDescriptors, EachMetaGroupKeepsItsOwnInItsFirstGroup) {
    struct Case {
        const char* name;
        DescriptorVolume v;
        uint64_t group;
        uint64_t want_block;
        uint64_t want_within;
    };
    DescriptorVolume k1{};  // 1 KiB blocks, 16 descriptors a block
    // Group g then starts at block 1 + 1024g, and meta group m holds groups 16m to 16m + 15.
    k1.blocks_per_group = 1024;
    DescriptorVolume k1_later = k1;
    k1_later.first_meta_bg = 2;  // two blocks of the old table come first
    DescriptorVolume k1_all_copies = k1;
    k1_all_copies.ro_compat = 0;
    DescriptorVolume k1_one_per_block = k1;  // every group is a meta group
    k1_one_per_block.desc_size = 1024;
    k1_one_per_block.blocks_per_group = 256;
    DescriptorVolume k1_sparse2 = k1_one_per_block;
    // 0x200 in the compatible bits is sparse_super2: copies lie only in group 0 and the named
    // groups 2 and 9, so groups 1 and 3 have none.
    k1_sparse2.compat = 0x200;
    k1_sparse2.backup_bgs[0] = 2;
    k1_sparse2.backup_bgs[1] = 9;
    DescriptorVolume k1_bigalloc = k1;  // group 0 from block 0, the superblock in block 1
    k1_bigalloc.first_data_block = 0;
    k1_bigalloc.ro_compat |= 0x200;
    DescriptorVolume k4_32{};  // 4 KiB blocks without 64bit: 128 descriptors a block
    k4_32.log_block_size = 2;
    // With 4 KiB blocks the superblock shares block 0 with the boot area, so the first descriptor
    // block is block 1.
    k4_32.first_data_block = 0;
    k4_32.blocks_per_group = 32768;
    k4_32.desc_size = 0;
    k4_32.incompat = 0x10;
    DescriptorVolume k1_plain = k1;
    k1_plain.incompat = 0x80;
    // For k1, group 17 lies in meta group 1, whose first group 16 starts at 1 + 16 · 1024 = 16385
    // with no copy, as 16 is no power of 3, 5 or 7; it is one descriptor in, 64 bytes. Group 53
    // lies in the meta group from group 48, block 49153, five descriptors in: 320. With every
    // group holding a copy, group 16's block moves on to 16386. For k4_32, group 130 lies in the
    // meta group from group 128, at block 128 · 32768, two descriptors in.
    const Case cases[] = {
        {"group 0 follows the superblock", k1, 0, 2, 0},
        {"last of the first meta group", k1, 15, 2, 960},
        {"second meta group's first group", k1, 16, 16385, 0},
        {"in the second meta group", k1, 17, 16385, 64},
        {"fourth meta group", k1, 53, 49153, 320},
        {"before first_meta_bg: the old table", k1_later, 31, 3, 960},
        {"from first_meta_bg on: its own group", k1_later, 32, 32769, 0},
        {"every group with a superblock copy", k1_all_copies, 16, 16386, 0},
        {"one a block: group 2 has no copy", k1_one_per_block, 2, 513, 0},
        {"one a block: group 3 has a copy", k1_one_per_block, 3, 770, 0},
        {"one a block: group 25 has a copy", k1_one_per_block, 25, 6402, 0},
        {"one a block: group 1 has a copy", k1_one_per_block, 1, 258, 0},
        {"sparse_super2: a named group", k1_sparse2, 9, 2306, 0},
        {"sparse_super2: group 3 unnamed", k1_sparse2, 3, 769, 0},
        {"sparse_super2: group 1 unnamed", k1_sparse2, 1, 257, 0},
        {"1 KiB bigalloc: group 0", k1_bigalloc, 3, 2, 192},
        {"1 KiB bigalloc: second meta group", k1_bigalloc, 16, 16 * 1024, 0},
        {"4 KiB: group 0", k4_32, 127, 1, 127 * 32},
        {"4 KiB: second meta group", k4_32, 130, 128 * 32768, 2 * 32},
        {"no meta_bg: one table", k1_plain, 100, 2, 100 * 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sb = parse_ext_superblock(ByteReader(superblock_bytes(c.v)));
        ASSERT_TRUE(sb.ok()) << core_error_display(sb.error());
        const uint64_t block_size = uint64_t{1024} << c.v.log_block_size;
        EXPECT_EQ(ext_group_descriptor_offset(*sb, c.group), c.want_block * block_size + c.want_within);
    }
}

// s_first_data_block follows from the block size: 1 with 1 KiB blocks (block 0 is the boot area)
// unless bigalloc starts group 0 at block 0, else 0. Another value is a damaged field: it is kept
// to be warned of, and the groups are placed where the block size puts them.
TEST(GroupDescriptors, FirstDataBlockIsTheOneTheBlockSizeAllows) {
    struct Case {
        const char* name;
        uint32_t log_block_size;
        bool bigalloc;
        uint32_t stored;
        uint64_t want;
        uint64_t want_group0_block;  // where group 0's descriptor lies
    };
    // A stored 0 with 1 KiB blocks still gives 1, and the 0 is kept as damaged; a stored 1 with 4
    // KiB blocks gives 0. Group 0's descriptors stay at block 2 with 1 KiB blocks, bigalloc or
    // not, because the superblock fills block 1 either way.
    const Case cases[] = {
        {"1 KiB", 0, false, 1, 1, 2},
        {"1 KiB, 0", 0, false, 0, 1, 2},
        {"1 KiB, past the medium", 0, false, 0x7FFFFFFF, 1, 2},
        {"1 KiB, all ones", 0, false, 0xFFFFFFFF, 1, 2},
        {"1 KiB bigalloc", 0, true, 0, 0, 2},
        {"1 KiB bigalloc, 1", 0, true, 1, 0, 2},
        {"4 KiB", 2, false, 0, 0, 1},
        {"4 KiB, 1", 2, false, 1, 0, 1},
        {"4 KiB, past the medium", 2, false, 0x7FFFFFFF, 0, 1},
        {"4 KiB bigalloc", 2, true, 0, 0, 1},
        {"4 KiB bigalloc, 1", 2, true, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorVolume v;  // 64-byte descriptors, meta_bg from the first group on
        v.log_block_size = c.log_block_size;
        v.blocks_per_group = c.log_block_size == 0 ? 1024 : 32768;
        v.first_data_block = c.stored;
        if (c.bigalloc) v.ro_compat |= 0x200;
        auto sb = parse_ext_superblock(ByteReader(superblock_bytes(v)));
        ASSERT_TRUE(sb.ok()) << core_error_display(sb.error());
        EXPECT_EQ(sb->first_data_block, c.want);
        // A stored value equal to the derived one is not reported as damaged.
        EXPECT_EQ(sb->stored_first_data_block, c.stored == c.want ? std::nullopt : std::optional<uint64_t>(c.stored));
        const uint64_t block_size = uint64_t{1024} << c.log_block_size;
        const uint64_t per_block = block_size / 64;  // the first group of the second meta group
        EXPECT_EQ(ext_group_descriptor_offset(*sb, 0), c.want_group0_block * block_size);
        // per_block is 16 for 1 KiB and 64 for 4 KiB, neither a power of 3, 5 or 7, so that group
        // has no copy and its descriptors open its first block: for 1 KiB, (1 + 16 · 1024) · 1024.
        EXPECT_EQ(ext_group_descriptor_offset(*sb, per_block), (c.want + per_block * v.blocks_per_group) * block_size);
    }
}

// One descriptor a block makes every group a meta group: its descriptor block is the group's first
// block, or the second when the group holds a superblock copy.
TEST(GroupDescriptors, ASuperblockCopyMovesTheDescriptorsOnOneBlock) {
    struct Case {
        uint32_t ro_compat, compat;
        uint64_t group;
        bool copy;
    };
    // With sparse_super, ro_compat 1, groups 0, 1, 3, 5, 7, 9, 49 and 343 have copies and 2, 15,
    // 21 and 45 do not. With ro_compat 0 every group does. With sparse_super2, compat 0x200, only
    // group 0 and the named 4 and 500 do, so group 1 loses its copy though sparse_super is also
    // set.
    const Case cases[] = {{1, 0, 0, true},     {1, 0, 1, true},       {1, 0, 2, false},     {1, 0, 3, true},
                          {1, 0, 5, true},     {1, 0, 7, true},       {1, 0, 9, true},      {1, 0, 15, false},
                          {1, 0, 21, false},   {1, 0, 49, true},      {1, 0, 343, true},    {1, 0, 3 * 3 * 5, false},
                          {0, 0, 2, true},     {0, 0, 100, true},     {1, 0x200, 1, false}, {1, 0x200, 0, true},
                          {1, 0x200, 4, true}, {1, 0x200, 500, true}, {1, 0x200, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ro_compat " << c.ro_compat << " compat " << c.compat << " group "
                                          << c.group);
        DescriptorVolume v;
        v.desc_size = 1024;
        v.blocks_per_group = 256;
        v.ro_compat = c.ro_compat;
        v.compat = c.compat;
        v.backup_bgs[0] = 4;
        v.backup_bgs[1] = 500;
        auto sb = parse_ext_superblock(ByteReader(superblock_bytes(v)));
        ASSERT_TRUE(sb.ok());
        // Group g starts at block 1 + 256g, and a copy pushes its one descriptor block on by one:
        // group 3 gives (1 + 768 + 1) · 1024.
        EXPECT_EQ(ext_group_descriptor_offset(*sb, c.group), (1 + c.group * 256 + (c.copy ? 1 : 0)) * 1024);
    }
}

TEST(GroupDescriptors, RefusesASizeNoDriverMounts) {
    struct Case {
        const char* what;
        uint32_t incompat;
        uint16_t desc_size;
        bool refused;
    };
    // With 64bit, 64, 128 and 1024 (the block size here) pass and 0, 32, 48, 96, 2048 and 65535
    // are refused. With meta_bg alone, a size past the block is refused while 0 passes. With
    // neither bit, even 2048 passes.
    const Case cases[] = {
        {"64bit, 0", 0x80, 0, true},           {"64bit, 32", 0x80, 32, true},
        {"64bit, 48", 0x80, 48, true},         {"64bit, 96", 0x80, 96, true},
        {"64bit, 2048", 0x80, 2048, true},     {"64bit, 65535", 0x80, 65535, true},
        {"64bit, 64", 0x80, 64, false},        {"64bit, 128", 0x80, 128, false},
        {"64bit, 1024", 0x80, 1024, false},    {"meta_bg, a block and more", 0x10, 1025, true},
        {"meta_bg, 0", 0x10, 0, false},        {"neither, 2048", 0, 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DescriptorVolume v;
        v.incompat = c.incompat;
        v.desc_size = c.desc_size;
        auto sb = parse_ext_superblock(ByteReader(superblock_bytes(v)));
        if (!c.refused) {
            EXPECT_TRUE(sb.ok());
            continue;
        }
        ASSERT_FALSE(sb.ok());
        EXPECT_EQ(sb.error().kind, CoreErrorKind::Message);
        EXPECT_EQ(core_error_display(sb.error()),
                  "The ext group descriptor size of " + std::to_string(c.desc_size) + " bytes is not supported");
    }
}

// Thirty-two groups of 64 blocks, 16 descriptors a block: group 17's descriptor lies in block 1026,
// after the superblock copy that group 16 holds (no sparse_super), not in the first table.
TEST(GroupDescriptors, InodesAndBlockMapOfALaterMetaGroup) {
    Layout l;
    l.blocks_count = 2048;
    l.blocks_per_group = 64;
    l.inodes_per_group = 8;
    l.desc_size = 64;
    Image img(l);
    // Turns on 64bit and meta_bg in the image's superblock, over a layout of 64-byte descriptors.
    put32(img.bytes, 1024 + 0x60, 0x80 | 0x10);
    for (uint32_t g = 1; g < 16; ++g) img.descriptor(g, 3, 4);
    // Group 16 starts at block 1 + 16 · 64 = 1025, which holds its superblock copy, so group 17's
    // descriptor is the second in block 1026.
    const size_t descriptor = img.block_at(1026) + 64;
    put32(img.bytes, descriptor, 1100);      // block bitmap
    put32(img.bytes, descriptor + 8, 1110);  // inode table
    // Inode 17 · 8 + 3 = 139 is in group (139 − 1) / 8 = 17 at index 138 mod 8 = 2, hence 2 · 128
    // bytes into its table.
    Image::inode_into(img.bytes, img.block_at(1110) + 2 * 128, kFileMode, 4321, 1, {}, 0);
    img.bytes[img.block_at(1100)] = 0x05;  // blocks 1 + 17 * 64 and the one two after it in use
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());

    auto inode = ext_read_inode(source, *sb, 17 * 8 + 3);
    ASSERT_TRUE(inode.ok()) << core_error_display(inode.error());
    EXPECT_EQ(inode->size, 4321u);
    // Block 1110 is named only in meta group 1's descriptor, so the table set must follow meta
    // groups too.
    EXPECT_TRUE(ext_inode_table_blocks(source, *sb).contains(1110));

    // Four blocks from group 17's first block, 1089; bits 0 and 2 of the bitmap's first byte stand
    // for blocks 1089 and 1091.
    const std::vector<ByteRange> group_17{{(1 + 17 * 64) * 1024, 4 * 1024}};
    auto pieces = ext_read_blocks_in_use(source, group_17, nullptr);
    ASSERT_TRUE(pieces.ok()) << core_error_display(pieces.error());
    ASSERT_TRUE(pieces->has_value());
    ASSERT_EQ((*pieces)->pieces.size(), 1u);
    const AllocationBitmap& map = (*pieces)->pieces[0];
    // The piece may begin before block 1089; its base offset in blocks turns 1089 into an index
    // within it.
    const uint64_t first = 1 + 17 * 64 - map.base_offset / 1024;
    EXPECT_TRUE(map.is_allocated(first));
    EXPECT_FALSE(map.is_allocated(first + 1));
    EXPECT_TRUE(map.is_allocated(first + 2));
    EXPECT_FALSE(map.is_allocated(first + 3));
}

TEST(Inode, SizeHighCountsOnlyForRegularFiles) {
    std::vector<uint8_t> rec(128, 0);
    put32(rec, 4, 10);
    // The size's high half at 0x6C counts for a regular file and not for a directory.
    put32(rec, 0x6C, 1);
    put16(rec, 0, kDirMode);
    EXPECT_EQ(decode_ext_inode(rec)->size, 10u);
    put16(rec, 0, kFileMode);
    EXPECT_EQ(decode_ext_inode(rec)->size, (1ull << 32) + 10);
    // Link count at 0x1A, flags at 0x20, and the 60-byte block area from 0x28, whose first byte is
    // the low byte of the little-endian value written there.
    put16(rec, 0x1A, 3);
    put32(rec, 0x20, kExtExtentsFlag);
    put32(rec, 0x28, 0xF30A);
    const auto inode = decode_ext_inode(rec);
    EXPECT_EQ(inode->link_count, 3);
    EXPECT_EQ(inode->flags, kExtExtentsFlag);
    EXPECT_EQ(inode->block_area[0], 0x0A);
    // One byte short of the smallest record decoded.
    rec.resize(127);
    EXPECT_FALSE(decode_ext_inode(rec).has_value());
}

TEST(Inode, NumbersMapToGroupAndIndex) {
    Layout l;
    l.blocks_per_group = 256;
    l.inodes_per_group = 16;  // 2 blocks of table per group
    Image img(l);
    // Group 1's descriptor names block 310 as its inode table.
    img.descriptor(1, 300, 310);
    img.inode(1, kFileMode, 111, 1);
    Image::inode_into(img.bytes, img.block_at(310), kFileMode, 222, 1, {}, 0);
    Image::inode_into(img.bytes, img.block_at(310) + 128, kDirMode, 333, 2, {}, 0);
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    EXPECT_EQ(ext_read_inode(source, *sb, 1)->size, 111u);
    // With 16 inodes a group, inode 17 is group (17 − 1) / 16 = 1, index 0, so it opens block 310.
    EXPECT_EQ(ext_read_inode(source, *sb, 17)->size, 222u);
    EXPECT_EQ(ext_read_inode(source, *sb, 18)->size, 333u);
    auto loc = ext_locate_inode(source, *sb, 26);  // group 1, index 9: second table block, offset 128
    ASSERT_TRUE(loc.ok());
    // Inode 26 is index 9 of group 1: 9 · 128 = 1152 bytes, one 1024-byte block plus 128.
    EXPECT_EQ(loc->block, 311u);
    EXPECT_EQ(loc->offset_in_block, 128u);
    // Inode numbers start at 1, so 0 names no record and is refused.
    auto zero = ext_read_inode(source, *sb, 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
    // Group 2 names no inode table.
    auto none = ext_read_inode(source, *sb, 33);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(Inode, HighHalvesOfDescriptorsCountFrom64Bytes) {
    std::vector<uint8_t> d(64, 0);
    // Low halves: block bitmap at 0, inode table at 8; their high halves sit at 0x20 and 0x28.
    put32(d, 0, 7);
    put32(d, 8, 9);
    put32(d, 0x20, 1);
    put32(d, 0x28, 2);
    EXPECT_EQ(ext_descriptor_inode_table(d, 64), (2ull << 32) + 9);
    EXPECT_EQ(ext_descriptor_block_bitmap(d, 64), (1ull << 32) + 7);
    // At 32 bytes the high halves lie past the descriptor and are left out, though the buffer
    // holds them.
    EXPECT_EQ(ext_descriptor_inode_table(d, 32), 9u);
    EXPECT_EQ(ext_descriptor_block_bitmap(d, 32), 7u);
}

TEST(InodeTableBlocks, RangesClippedToTheVolume) {
    Layout l;
    l.blocks_per_group = 128;  // four groups of 512 blocks
    l.inodes_per_group = 16;   // two blocks per table
    Image img(l);
    img.descriptor(1, 0, 200);
    img.descriptor(2, 0, 0);     // no table: nothing
    img.descriptor(3, 0, 5000);  // beyond the volume: nothing
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    const ExtBlockRanges set = ext_inode_table_blocks(source, *sb);
    // Group 0's table at block 4 and group 1's at 200, two blocks each; half-open, so block 6 is
    // outside.
    const std::vector<std::pair<uint64_t, uint64_t>> want{{4, 6}, {200, 202}};
    EXPECT_EQ(set.ranges(), want);
    EXPECT_TRUE(set.contains(5));
    EXPECT_FALSE(set.contains(6));
    EXPECT_FALSE(set.contains(0));
}

TEST(InodeTableBlocks, ForgedInodesPerGroupStaysARange) {
    Layout l;
    l.inodes_per_group = 0xFFFFFFFF;  // a table of billions of blocks
    Image img(l);
    const auto source = img.source();
    auto sb = ext_read_superblock(source);
    ASSERT_TRUE(sb.ok());
    const ExtBlockRanges set = ext_inode_table_blocks(source, *sb);
    // The table from block 4 is cut at block 512, the volume's end, and stays one range.
    const std::vector<std::pair<uint64_t, uint64_t>> want{{4, 512}};
    EXPECT_EQ(set.ranges(), want);
}

TEST(InodeTableBlocks, OverlappingRangesMerge) {
    ExtBlockRanges r;
    r.add(10, 20);
    r.add(30, 40);
    // 15..35 overlaps both earlier ranges and joins them into 10..40.
    r.add(15, 35);
    // An empty range adds nothing.
    r.add(50, 50);
    const std::vector<std::pair<uint64_t, uint64_t>> want{{10, 40}};
    EXPECT_EQ(r.ranges(), want);
}

// Spans in any order come out as adding them one by one gives: sorted, touching and overlapping
// ones merged, empty ones dropped. A stop asked for before the gathering ends it.
TEST(BlockRanges, SpansInAnyOrderGatherAsAddingThemDoes) {
    using Spans = std::vector<ExtBlockRanges::Span>;
    Spans spans = {{30, 40}, {10, 20}, {15, 35}, {50, 50}, {40, 45}, {60, 61}, {150, 160}, {100, 200}, {7, 8}};
    for (uint64_t i = 0; i < 3000; ++i) spans.emplace_back(1000 + 2 * i, 1001 + 2 * i);  // low to high, gaps
    ExtBlockRanges added;
    for (const auto& [first, end] : spans) added.add(first, end);
    // Below 1000 four ranges are left: 7..8; then 10..20, 15..35, 30..40 and 40..45 joined into
    // 10..45, since touching ranges merge; 60..61; and 100..200, which swallows 150..160. The 3000
    // one-block spans each leave a block's gap, so none merge.
    ASSERT_EQ(added.ranges().size(), 3004u);
    EXPECT_EQ(Spans(added.ranges().begin(), added.ranges().begin() + 4),
              (Spans{{7, 8}, {10, 45}, {60, 61}, {100, 200}}));
    Spans reversed(spans.rbegin(), spans.rend());
    Spans sorted = spans;
    std::sort(sorted.begin(), sorted.end());
    const StopFlag stop = new_stop_flag();
    // Given order, high to low and sorted must all give the same set as adding one by one.
    for (const Spans& order : {spans, reversed, sorted}) {
        auto got = ExtBlockRanges::of(order, &stop);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->ranges(), added.ranges());
    }
    stop.request_stop();
    auto stopped = ExtBlockRanges::of(reversed, &stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is_stopped());
}

}  // namespace
}  // namespace bcx
