// Block pointers and extent trees turned into block runs and data runs, and the walk's budget.
#include <gtest/gtest.h>

#include <atomic>

#include "ext/block_map.h"
#include "ext/test_image.h"

namespace bcx {
namespace {

using namespace ext_testing;

constexpr uint64_t kBs = 1024;
constexpr uint64_t kCount = 512;

ExtInode inode_with(std::vector<uint32_t> words, uint64_t size, uint32_t flags = 0) {
    ExtInode inode;
    inode.mode = kFileMode;
    inode.size = size;
    inode.flags = flags;
    for (size_t i = 0; i < words.size() && i < 15; ++i)
        for (int b = 0; b < 4; ++b) inode.block_area[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return inode;
}

struct RunCase {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t flags;
    std::vector<BlockRun> want;
};

class BlockRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(BlockRuns, FromTheInodeAlone) {
    const RunCase& c = GetParam();
    Image img;
    auto got = ext_inode_blocks(img.source(), kBs, kCount, inode_with(c.words, 1 << 30, c.flags));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockRuns,
    ::testing::Values(
        RunCase{"ZeroPointerEndsNothing", {100, 101, 102, 0, 200}, 0, {{100, 3}, {200, 1}}},
        RunCase{"OutOfOrderPointersStaySeparate", {100, 102, 101}, 0, {{100, 1}, {102, 1}, {101, 1}}},
        RunCase{"PointersPastTheVolumeDropped", {100, 600, 101}, 0, {{100, 2}}},
        RunCase{"FullLengthExtent", Image::extent_root({{100, 32768}}), kExtExtentsFlag, {{100, 32768}}},
        RunCase{"UninitialisedExtent", Image::extent_root({{100, 32769}}), kExtExtentsFlag, {{100, 1}}},
        RunCase{"AdjacentExtentsNotMerged", Image::extent_root({{100, 5}, {105, 5}}), kExtExtentsFlag,
                {{100, 5}, {105, 5}}},
        RunCase{"ZeroLengthAndBadStartSkipped", Image::extent_root({{100, 0}, {0, 3}, {900, 2}, {50, 2}}),
                kExtExtentsFlag, {{50, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockRuns, RootClaimingTenEntriesUsesTheFourThatFit) {
    auto words = Image::extent_root({{10, 1}, {20, 1}, {30, 1}, {40, 1}});
    words[0] = 0xF30A | (10u << 16);
    Image img;
    auto got = ext_inode_blocks(img.source(), kBs, kCount, inode_with(words, 1 << 20, kExtExtentsFlag));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), 4u);
}

TEST(BlockRuns, MalformedExtentNodesFailTheMap) {
    Image img;
    const auto source = img.source();
    auto bad_magic = Image::extent_root({{10, 1}});
    bad_magic[0] = 0xF30B | (1u << 16);
    auto got = ext_inode_blocks(source, kBs, kCount, inode_with(bad_magic, 1024, kExtExtentsFlag));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);

    // Every index node points at itself: the seventh level is refused.
    std::vector<uint8_t> node(kBs, 0);
    put16(node, 0, 0xF30A);
    put16(node, 2, 1);
    put16(node, 6, 1);
    put32(node, 12 + 4, 60);
    Image loop;
    std::copy(node.begin(), node.end(), loop.bytes.begin() + loop.block_at(60));
    ExtMapBudget budget;
    budget.reads_left = kCount;
    auto deep = ext_walk_extents(loop.source(), kBs, kCount, node, 0, budget);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(BlockRuns, IndexNodeChildrenInOrderAndBadChildrenSkipped) {
    Image img;
    // Root: index entries to 60, to 9999 (past the volume) and to 61.
    std::vector<uint32_t> root{0xF30A | (3u << 16), 4 | (1u << 16), 0, 0, 60, 0, 0, 9999, 0, 0, 61, 0};
    for (uint32_t leaf_block : {60u, 61u}) {
        const size_t at = img.block_at(leaf_block);
        put16(img.bytes, at, 0xF30A);
        put16(img.bytes, at + 2, 1);
        put16(img.bytes, at + 12 + 4, 2);
        put32(img.bytes, at + 12 + 8, leaf_block == 60 ? 200 : 100);
    }
    auto got = ext_inode_blocks(img.source(), kBs, kCount, inode_with(root, 1 << 20, kExtExtentsFlag));
    ASSERT_TRUE(got.ok());
    const std::vector<BlockRun> want{{200, 2}, {100, 2}};
    EXPECT_EQ(*got, want);
}

TEST(BlockRuns, IndirectLevelsAndTheirBlocksLeftOut) {
    Image img;
    // Single indirect 50 -> 300, 301; double 51 -> 52 -> 302; triple 53 -> 54 -> 55 -> 303.
    put32(img.bytes, img.block_at(50), 300);
    put32(img.bytes, img.block_at(50) + 4, 0);
    put32(img.bytes, img.block_at(50) + 8, 301);
    put32(img.bytes, img.block_at(51) + 12, 52);
    put32(img.bytes, img.block_at(52), 302);
    put32(img.bytes, img.block_at(53), 54);
    put32(img.bytes, img.block_at(54), 55);
    put32(img.bytes, img.block_at(55), 303);
    std::vector<uint32_t> words(15, 0);
    words[0] = 299;
    words[12] = 50, words[13] = 51, words[14] = 53;
    auto got = ext_inode_blocks(img.source(), kBs, kCount, inode_with(words, 5 * kBs));
    ASSERT_TRUE(got.ok());
    const std::vector<BlockRun> want{{299, 5}};
    EXPECT_EQ(*got, want);
}

TEST(BlockRuns, UnreadableIndirectBlockFailsTheMap) {
    Image img;
    std::vector<uint32_t> words(15, 0);
    words[12] = 50;
    auto device = std::make_shared<FaultyDevice>(img.bytes, std::vector<FaultyDevice::Range>{{50 * kBs, 1}});
    auto source = make_scan_source(VolumeInfo{}, device);
    auto got = ext_inode_blocks(source, kBs, kCount, inode_with(words, 1 << 20));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::Io);
}

// Counts the reads that reach the medium.
class CountingDevice : public MemoryDevice {
public:
    using MemoryDevice::MemoryDevice;
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        ++reads;
        return MemoryDevice::read_exact(offset, out);
    }
    mutable std::atomic<uint64_t> reads{0};
};

TEST(BlockRuns, ReusedMapBlocksCannotMultiplyTheReads) {
    // A triple-indirect block whose every word names itself: 256^2 reads without a budget.
    Image img;
    for (size_t w = 0; w < kBs / 4; ++w) put32(img.bytes, img.block_at(70) + 4 * w, 70);
    std::vector<uint32_t> words(15, 0);
    words[14] = 70;
    auto device = std::make_shared<CountingDevice>(img.bytes);
    auto source = make_scan_source(VolumeInfo{}, device);
    auto got = ext_inode_blocks(source, kBs, kCount, inode_with(words, 1ull << 40));
    ASSERT_TRUE(got.ok());
    EXPECT_LE(device->reads.load(), kCount);
}

TEST(BlockRuns, WalkStopsOnceTheSizeIsCovered) {
    Image img;
    for (size_t w = 0; w < kBs / 4; ++w) put32(img.bytes, img.block_at(70) + 4 * w, static_cast<uint32_t>(100 + w));
    std::vector<uint32_t> words(15, 0);
    words[0] = 90;
    words[12] = 70;
    words[13] = 71;  // never read: the size is covered before it
    auto device = std::make_shared<CountingDevice>(img.bytes);
    auto source = make_scan_source(VolumeInfo{}, device);
    auto got = ext_inode_runs(source, kBs, kCount, inode_with(words, 3 * kBs));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1].lcn, 100u);
    EXPECT_EQ((*got)[1].byte_len, 2 * kBs);
    EXPECT_EQ(device->reads.load(), 1u);
}

TEST(DataRuns, CutAtTheSize) {
    const std::vector<BlockRun> runs{{300, 4}, {500, 2}};
    const auto got = ext_runs_for_size(runs, 4096, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vcn, 0u);
    EXPECT_EQ(got[0].lcn, 300u);
    EXPECT_EQ(got[0].clusters, 4u);
    EXPECT_EQ(got[0].byte_offset, 300u * 4096);
    EXPECT_EQ(got[0].byte_len, 5000u);

    const auto two = ext_runs_for_size(runs, 4096, 4 * 4096 + 10);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].vcn, 4u);
    EXPECT_EQ(two[1].byte_len, 10u);
    EXPECT_TRUE(ext_runs_for_size(runs, 4096, 0).empty());
}

}  // namespace
}  // namespace bcx
