// Block pointers and extent trees turned into block runs and data runs, and the walk's budget.
#include <gtest/gtest.h>

#include <array>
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
    std::vector<BlockRun> want;  // {file block, start, count}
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
        RunCase{"ZeroPointerLeavesAHole", {100, 101, 102, 0, 200}, 0, {{0, 100, 3}, {4, 200, 1}}},
        RunCase{"OutOfOrderPointersStaySeparate", {100, 102, 101}, 0, {{0, 100, 1}, {1, 102, 1}, {2, 101, 1}}},
        RunCase{"PointerPastTheVolumeEndsTheMap", {100, 600, 101}, 0, {{0, 100, 1}}},
        RunCase{"FullLengthExtent", Image::extent_root({{100, 32768}}), kExtExtentsFlag, {{0, 100, 32768}}},
        RunCase{"UnwrittenExtentHoldsNoData", Image::extent_root({{100, 32769}}), kExtExtentsFlag, {}},
        RunCase{"AdjacentExtentsNotMerged", Image::extent_root({{100, 5}, {105, 5}}), kExtExtentsFlag,
                {{0, 100, 5}, {5, 105, 5}}},
        RunCase{"ZeroLengthSkippedAndBadStartEndsTheMap", Image::extent_root({{100, 0}, {50, 2}, {0, 3}, {60, 2}}),
                kExtExtentsFlag, {{0, 50, 2}}}),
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
    ExtBlockMap map;
    auto deep = ext_walk_extents(loop.source(), kBs, kCount, node, 0, budget, map);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(BlockRuns, IndexChildPastTheVolumeEndsWhatIsKnown) {
    Image img;
    // Root: index entries to 60, to 9999 (past the volume) and to 61.
    std::vector<uint32_t> root{0xF30A | (3u << 16), 4 | (1u << 16), 0, 0, 60, 0, 2, 9999, 0, 4, 61, 0};
    for (uint32_t leaf_block : {60u, 61u}) {
        const size_t at = img.block_at(leaf_block);
        put16(img.bytes, at, 0xF30A);
        put16(img.bytes, at + 2, 1);
        put32(img.bytes, at + 12, leaf_block == 60 ? 0 : 4);
        put16(img.bytes, at + 12 + 4, 2);
        put32(img.bytes, at + 12 + 8, leaf_block == 60 ? 200 : 100);
    }
    auto got = ext_inode_map(img.source(), kBs, kCount, inode_with(root, 1 << 20, kExtExtentsFlag));
    ASSERT_TRUE(got.ok());
    const std::vector<BlockRun> want{{0, 200, 2}};
    EXPECT_EQ(got->runs, want);
    EXPECT_EQ(got->known_blocks, 2u);
}

TEST(BlockRuns, IndirectLevelsPlacedAtTheirFileBlocksAndTheirOwnBlocksLeftOut) {
    Image img;
    // Single indirect 50 -> 300, 0, 301; double 51 -> (fourth slot) 52 -> 302; triple 53 -> 54 -> 55 -> 303.
    put32(img.bytes, img.block_at(50), 300);
    put32(img.bytes, img.block_at(50) + 4, 0);
    put32(img.bytes, img.block_at(50) + 8, 301);
    put32(img.bytes, img.block_at(51) + 12, 52);
    put32(img.bytes, img.block_at(52), 302);
    put32(img.bytes, img.block_at(53), 54);
    put32(img.bytes, img.block_at(54), 55);
    put32(img.bytes, img.block_at(55), 303);
    std::vector<uint32_t> words(15, 0);
    for (uint32_t i = 0; i < 12; ++i) words[i] = 200 + i;
    words[12] = 50, words[13] = 51, words[14] = 53;
    auto got = ext_inode_blocks(img.source(), kBs, kCount, inode_with(words, 1 << 30));
    ASSERT_TRUE(got.ok());
    // 256 pointers a block: the double level starts at 12 + 256, the triple at 12 + 256 + 256^2.
    const std::vector<BlockRun> want{
        {0, 200, 12}, {12, 300, 1}, {14, 301, 1}, {12 + 256 + 3 * 256, 302, 1}, {12 + 256 + 256 * 256, 303, 1}};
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
    for (uint32_t i = 0; i < 12; ++i) words[i] = 80 + i;
    words[12] = 70;
    words[13] = 71;  // never read: the size is covered before it
    auto device = std::make_shared<CountingDevice>(img.bytes);
    auto source = make_scan_source(VolumeInfo{}, device);
    auto got = ext_inode_runs(source, kBs, kCount, inode_with(words, 14 * kBs));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1].vcn, 12u);
    EXPECT_EQ((*got)[1].lcn, 100u);
    EXPECT_EQ((*got)[1].byte_len, 2 * kBs);
    EXPECT_EQ(device->reads.load(), 1u);
}

TEST(DataRuns, CutAtTheSize) {
    ExtBlockMap map;
    map.runs = {{0, 300, 4}, {4, 500, 2}};
    const auto got = ext_runs_for_size(map, 4096, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vcn, 0u);
    EXPECT_EQ(got[0].lcn, 300u);
    EXPECT_EQ(got[0].clusters, 4u);
    EXPECT_EQ(got[0].byte_offset, 300u * 4096);
    EXPECT_EQ(got[0].byte_len, 5000u);

    const auto two = ext_runs_for_size(map, 4096, 4 * 4096 + 10);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].vcn, 4u);
    EXPECT_EQ(two[1].byte_len, 10u);
    EXPECT_TRUE(ext_runs_for_size(map, 4096, 0).empty());
}

// Data runs as the table writes them: a hole has no volume block.
constexpr int64_t kHole = -1;
struct RunWant {
    uint64_t vcn;
    int64_t lcn;
    uint64_t clusters;
    uint64_t bytes;
};

DataRun want_run(const RunWant& w) {
    if (w.lcn == kHole) return DataRun{w.vcn, std::nullopt, w.clusters, std::nullopt, w.bytes};
    const auto lcn = static_cast<uint64_t>(w.lcn);
    return DataRun{w.vcn, lcn, w.clusters, lcn * kBs, w.bytes};
}

// The words of an extent root whose leaves name their own file blocks: (file block, start, raw length).
std::vector<uint32_t> placed_extents(const std::vector<std::array<uint32_t, 3>>& leaves) {
    std::vector<uint32_t> w{0xF30Au | (static_cast<uint32_t>(leaves.size()) << 16), 4, 0};
    for (const auto& [logical, start, length] : leaves) {
        w.push_back(logical);
        w.push_back(length);
        w.push_back(start);
    }
    return w;
}

struct Poke {
    uint64_t block;
    size_t word;
    uint32_t value;
};

struct PlacedCase {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t flags;
    uint64_t size;
    std::vector<Poke> pokes;  // words of indirect blocks
    std::vector<RunWant> want;
};

class PlacedRuns : public ::testing::TestWithParam<PlacedCase> {};

// Concatenated, the runs give the file: every piece at its own place and every hole as zeros.
TEST_P(PlacedRuns, EachPieceKeepsItsPlaceInTheFile) {
    const PlacedCase& c = GetParam();
    Image img;
    for (const Poke& p : c.pokes) put32(img.bytes, img.block_at(p.block) + 4 * p.word, p.value);
    auto got = ext_inode_runs(img.source(), kBs, kCount, inode_with(c.words, c.size, c.flags));
    ASSERT_TRUE(got.ok());
    std::vector<DataRun> want;
    for (const RunWant& w : c.want) want.push_back(want_run(w));
    EXPECT_EQ(*got, want);
}

constexpr uint64_t kBig = uint64_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacedRuns,
    ::testing::Values(
        PlacedCase{"ExtentsWithGaps",
                   placed_extents({{0, 100, 2}, {5, 200, 1}, {9, 300, 2}}),
                   kExtExtentsFlag,
                   11 * kBs,
                   {},
                   {{0, 100, 2, 2 * kBs}, {2, kHole, 3, 3 * kBs}, {5, 200, 1, kBs}, {6, kHole, 3, 3 * kBs},
                    {9, 300, 2, 2 * kBs}}},
        PlacedCase{"LeadingHole", placed_extents({{3, 100, 1}}), kExtExtentsFlag, 4 * kBs, {},
                   {{0, kHole, 3, 3 * kBs}, {3, 100, 1, kBs}}},
        PlacedCase{"UnwrittenExtentIsAHoleOverItsStaleBlocks",
                   placed_extents({{0, 100, 1}, {1, 101, 32768 + 3}}),
                   kExtExtentsFlag,
                   4 * kBs,
                   {},
                   {{0, 100, 1, kBs}, {1, kHole, 3, 3 * kBs}}},
        PlacedCase{"OnlyUnwrittenExtentsGiveNoRuns", placed_extents({{0, 100, 32768 + 4}}), kExtExtentsFlag,
                   4 * kBs, {}, {}},
        PlacedCase{"TrailingHoleUpToTheSize", placed_extents({{0, 100, 2}}), kExtExtentsFlag, 5 * kBs + 100, {},
                   {{0, 100, 2, 2 * kBs}, {2, kHole, 4, 3 * kBs + 100}}},
        PlacedCase{"ExtentsOutOfOrderNeverGoBack",
                   placed_extents({{5, 100, 2}, {0, 200, 2}, {6, 300, 3}}),
                   kExtExtentsFlag,
                   9 * kBs,
                   {},
                   {{0, kHole, 5, 5 * kBs}, {5, 100, 2, 2 * kBs}, {7, 301, 2, 2 * kBs}}},
        PlacedCase{"ExtentPastTheVolumeEndsWhatIsKnown",
                   placed_extents({{0, 100, 2}, {4, 900, 2}, {8, 300, 1}}),
                   kExtExtentsFlag,
                   9 * kBs,
                   {},
                   {{0, 100, 2, 2 * kBs}, {2, kHole, 2, 2 * kBs}}},
        // A forged far file block and a forged size: one run for the hole, none past what extents address.
        PlacedCase{"ForgedFarFileBlockIsOneHole",
                   placed_extents({{0, 100, 1}, {0xFFFFFFF0u, 200, 1}}),
                   kExtExtentsFlag,
                   uint64_t{1} << 62,
                   {},
                   {{0, 100, 1, kBs},
                    {1, kHole, 0xFFFFFFEFu, (0xFFFFFFF0ull - 1) * kBs},
                    {0xFFFFFFF0u, 200, 1, kBs},
                    {0xFFFFFFF1u, kHole, 15, 15 * kBs}}},
        PlacedCase{"HugeSizeIsOneTrailingHole", placed_extents({{0, 100, 1}}), kExtExtentsFlag, kBig, {},
                   {{0, 100, 1, kBs}, {1, kHole, kBig / kBs - 1, kBig - kBs}}},
        PlacedCase{"ZeroDirectPointersAreHoles", {100, 0, 0, 103}, 0, 4 * kBs, {},
                   {{0, 100, 1, kBs}, {1, kHole, 2, 2 * kBs}, {3, 103, 1, kBs}}},
        PlacedCase{"ZeroPointerInAnIndirectBlock",
                   {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 50},
                   0,
                   16 * kBs,
                   {{50, 0, 300}, {50, 2, 302}},
                   {{0, 100, 12, 12 * kBs}, {12, 300, 1, kBs}, {13, kHole, 1, kBs}, {14, 302, 1, kBs},
                    {15, kHole, 1, kBs}}},
        PlacedCase{"ZeroIndirectPointerIsAHoleOfAllItCovers",
                   {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51},
                   0,
                   (12 + 256 + 1) * kBs,
                   {{51, 0, 52}, {52, 0, 400}},
                   {{0, 100, 1, kBs}, {1, kHole, 11 + 256, (11 + 256) * kBs}, {12 + 256, 400, 1, kBs}}},
        PlacedCase{"PointerPastTheVolumeEndsWhatIsKnown", {100, 600, 101}, 0, 3 * kBs, {}, {{0, 100, 1, kBs}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bcx
