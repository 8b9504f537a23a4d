// Block pointers and extent trees turned into block runs and data runs, and the walk's budget.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "ext/block_map.h"
#include "ext/test_image.h"
#include "records/size_bounds.h"
#include "records/stop_flag.h"

namespace bcx {
namespace {

using namespace ext_testing;

// Blocks of 1 KiB hold 256 four-byte pointers each, so the single-indirect level covers file
// blocks 12 to 267 and the double-indirect level starts at file block 268.
constexpr uint64_t kBs = 1024;
// The volume has 512 blocks, so any block number of 512 or more lies past its end and cuts the map
// there.
constexpr uint64_t kCount = 512;

// Lays up to 15 words, low byte first, into the 60-byte block area and drops any past the
// fifteenth; `flags` decides whether the walk reads them as block pointers or as an extent root.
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

// A recorded size of 1 GiB lies past every case's blocks, so nothing is cut at the size. The image
// is all zeros, so each case's runs come from the inode's own words.
TEST_P(BlockRuns, FromTheInodeAlone) {
    const RunCase& c = GetParam();
    Image img;
    auto got = ext_inode_blocks(img.source(), kBs, kCount, inode_with(c.words, 1 << 30, c.flags));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
}

// Pointers 100, 101 and 102 join one run because their starts follow each other, while 102 then
// 101 stay apart. 600 lies past the 512 blocks, so the map ends there and the later 101 is
// dropped. An extent of 32768 from block 100 keeps 512 - 100 = 412 blocks. A raw length of 32769
// marks an extent unwritten, and it gives no data run. Adjacent extents stay separate. A
// zero-length extent is skipped, and a start of 0 ends the map before {60, 2}.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockRuns,
    ::testing::Values(
        RunCase{"ZeroPointerLeavesAHole", {100, 101, 102, 0, 200}, 0, {{0, 100, 3}, {4, 200, 1}}},
        RunCase{"OutOfOrderPointersStaySeparate", {100, 102, 101}, 0, {{0, 100, 1}, {1, 102, 1}, {2, 101, 1}}},
        RunCase{"PointerPastTheVolumeEndsTheMap", {100, 600, 101}, 0, {{0, 100, 1}}},
        // 32768 is a written extent's longest; this one runs past the volume's 512 blocks.
        RunCase{"FullLengthExtentStopsAtTheVolumesEnd", Image::extent_root({{100, 32768}}), kExtExtentsFlag,
                {{0, 100, 412}}},
        RunCase{"UnwrittenExtentHoldsNoData", Image::extent_root({{100, 32769}}), kExtExtentsFlag, {}},
        RunCase{"AdjacentExtentsNotMerged", Image::extent_root({{100, 5}, {105, 5}}), kExtExtentsFlag,
                {{0, 100, 5}, {5, 105, 5}}},
        RunCase{"ZeroLengthSkippedAndBadStartEndsTheMap", Image::extent_root({{100, 0}, {50, 2}, {0, 3}, {60, 2}}),
                kExtExtentsFlag, {{0, 50, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The header claims 10 entries in the upper half of word 0. The inode's 60 bytes hold only the
// 12-byte header and four 12-byte entries, so the walk uses those four and reads nothing past the
// area.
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
    // 0xF30B is not the node magic 0xF30A that every other node here carries, and the map fails
    // with ReadOnlyScanUnsupported instead of giving runs.
    bad_magic[0] = 0xF30B | (1u << 16);
    auto got = ext_inode_blocks(source, kBs, kCount, inode_with(bad_magic, 1024, kExtExtentsFlag));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);

    // Each index node leads to the next block's: the seventh level is refused.
    Image chain;
    std::vector<uint8_t> node(kBs, 0);
    // Blocks 60 to 69 each hold one index entry: count at offset 2, depth 1 at offset 6, and the
    // next block as child at offset 16. Following them never reaches a leaf. The buffer is cleared
    // for each block before it is copied in.
    for (uint32_t b = 60; b < 70; ++b) {
        std::fill(node.begin(), node.end(), 0);
        put16(node, 0, 0xF30A);
        put16(node, 2, 1);
        put16(node, 6, 1);
        put32(node, 12 + 4, b + 1);
        std::copy(node.begin(), node.end(), chain.bytes.begin() + chain.block_at(b));
    }
    ExtMapWalk walk;
    ExtBlockMap map;
    // The walk starts at block 60's bytes as if they were the inode's root at depth 0, and must
    // fail rather than follow the whole chain.
    auto deep = ext_walk_extents(chain.source(), kBs, kCount,
                                 std::span<const uint8_t>(chain.bytes).subspan(chain.block_at(60), kBs), 0, walk, map);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(BlockRuns, IndexChildPastTheVolumeEndsWhatIsKnown) {
    Image img;
    // Root: index entries to 60, to 9999 (past the volume) and to 61.
    std::vector<uint32_t> root{0xF30A | (3u << 16), 4 | (1u << 16), 0, 0, 60, 0, 2, 9999, 0, 4, 61, 0};
    // Each leaf holds one extent of 2 blocks: leaf 60 at file block 0 from block 200, and leaf 61
    // at file block 4 from block 100.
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
    // The second entry's child 9999 lies past the volume. What is known therefore ends at file
    // block 2, where leaf 60 left off, and leaf 61's extent is never placed.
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
    // Direct pointers 200 to 211 join one run. The zero word in block 50 leaves file block 13 a
    // hole. The fourth slot of double-indirect 51 follows three slots of 256 blocks each, so 302
    // lands at 12 + 256 + 768 = 1036. The map blocks 50 to 55 appear in no run.
    EXPECT_EQ(*got, want);
}

TEST(BlockRuns, UnreadableIndirectBlockFailsTheMap) {
    Image img;
    std::vector<uint32_t> words(15, 0);
    words[12] = 50;
    // Only the byte at block 50's offset fails. Reading the single-indirect block therefore fails,
    // and the map returns the Io error rather than a map with a hole there.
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
    // Counts each read_exact call before it reaches the bytes. A map block read twice would show
    // up here as one more read.
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        ++reads;
        return MemoryDevice::read_exact(offset, out);
    }
    // Mutable and atomic because reads go through a const method.
    mutable std::atomic<uint64_t> reads{0};
};

// Each map block is read once: a map that leads back to one ends there, after one read of it.
TEST(BlockRuns, AMapBlockMetAgainEndsTheWalkAfterOneRead) {
    struct Case {
        const char* name;
        bool extents;
        uint64_t loop_at;  // the file block the walk had reached
    };
    // In the block-map case, triple-indirect block 70 names itself in every word. The walk meets
    // 70 again on its first descent, before placing any block of the triple level, and that level
    // begins at file block 12 + 256 + 65536, where the cut lands.
    for (const Case& c : {Case{"triple indirect block listing itself in every word", false, 12 + 256 + 65536},
                          Case{"index nodes that all lead to one leaf", true, 1}}) {
        SCOPED_TRACE(c.name);
        Image img;
        std::vector<uint32_t> words(15, 0);
        if (c.extents) {
            // Root: depth 2, two entries to index node 60; node 60: 255 entries all to leaf 61.
            words = {0xF30Au | (2u << 16), 4u | (2u << 16), 0, 0, 60, 0, 1, 60, 0};
            // Node 60 holds 84 entries; entry e names file block e and leads to leaf 61, which
            // places file block 0 from block 100. Entry 0 reads leaf 61. Entry 1 names block 1 and
            // leads to 61 again, so the walk ends with Loop at file block 1 after reading 60 and
            // 61.
            const size_t node = img.block_at(60);
            put16(img.bytes, node, 0xF30A);
            put16(img.bytes, node + 2, 84);
            put16(img.bytes, node + 6, 1);
            for (size_t e = 0; e < 84; ++e) {
                put32(img.bytes, node + 12 + 12 * e, static_cast<uint32_t>(e));
                put32(img.bytes, node + 12 + 12 * e + 4, 61);
            }
            const size_t leaf = img.block_at(61);
            put16(img.bytes, leaf, 0xF30A);
            put16(img.bytes, leaf + 2, 1);
            put16(img.bytes, leaf + 12 + 4, 1);
            put32(img.bytes, leaf + 12 + 8, 100);
        } else {
            for (size_t w = 0; w < kBs / 4; ++w) put32(img.bytes, img.block_at(70) + 4 * w, 70);
            words[0] = 100;
            words[14] = 70;
        }
        auto device = std::make_shared<CountingDevice>(img.bytes);
        auto source = make_scan_source(VolumeInfo{}, device);
        // 2^62 bytes lie beyond what either map kind addresses at 1 KiB blocks: 2^32 blocks, or
        // 2^42 bytes, for extents, and about 16 GiB for block maps.
        ExtInode inode = inode_with(words, uint64_t{1} << 62, c.extents ? kExtExtentsFlag : 0);
        auto map = ext_inode_map(source, kBs, kCount, inode);
        ASSERT_TRUE(map.ok());
        // One read of block 70 in the block-map case, and one each of 60 and 61 in the extent
        // case; the block met again is never read twice.
        EXPECT_EQ(device->reads.load(), c.extents ? 2u : 1u);
        EXPECT_EQ(map->runs, (std::vector<BlockRun>{{0, 100, 1}}));
        EXPECT_EQ(map->known_blocks, c.loop_at);
        ASSERT_TRUE(map->end);
        EXPECT_EQ(map->end->why, ExtMapEnd::Loop);
        EXPECT_EQ(map->end->at, c.loop_at);
        // The size no such map can address is not believed: the row ends with the block it gave.
        const ExtFileRuns row = ext_runs_for_size(*map, kBs, inode.size);
        ASSERT_EQ(row.runs.size(), 1u);
        EXPECT_EQ(row.size, kBs);
        // A believable size is shown as recorded. This holds even in the extent case, where 4
        // blocks reach past file block 1, the point where the map stopped being known.
        inode.size = 4 * kBs;
        const ExtFileRuns small = ext_runs_for_size(*map, kBs, inode.size);
        EXPECT_EQ(small.size, 4 * kBs);
    }
}

// Stop is heard before the next map block is read.
TEST(BlockRuns, StopEndsTheWalkAtTheNextMapBlock) {
    const StopFlag stop = new_stop_flag();
    // Sets the flag on every read it serves, so the flag is already set when the walk returns from
    // reading block 70.
    class StoppingDevice : public MemoryDevice {
    public:
        StoppingDevice(std::vector<uint8_t> bytes, StopFlag stop) : MemoryDevice(std::move(bytes)), m_stop(stop) {}
        Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
            ++reads;
            m_stop.request_stop();
            return MemoryDevice::read_exact(offset, out);
        }
        mutable std::atomic<uint64_t> reads{0};

    private:
        StopFlag m_stop;
    };
    // A double-indirect block naming 256 single-indirect blocks full of holes.
    Image img;
    // Block 70 names blocks 100 to 355 as single-indirect blocks, all zeros in the image. The walk
    // hears the stop before reading block 100, so the device sees one read and the map fails with
    // Stopped instead of returning holes.
    for (size_t w = 0; w < kBs / 4; ++w) put32(img.bytes, img.block_at(70) + 4 * w, static_cast<uint32_t>(100 + w));
    std::vector<uint32_t> words(15, 0);
    words[13] = 70;
    auto device = std::make_shared<StoppingDevice>(img.bytes, stop);
    auto source = make_scan_source(VolumeInfo{}, device);
    auto got = ext_inode_map(source, kBs, kCount, inode_with(words, uint64_t{1} << 30), &stop);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreErrorKind::Stopped);
    EXPECT_EQ(device->reads.load(), 1u);
}

TEST(BlockRuns, WalkStopsOnceTheSizeIsCovered) {
    Image img;
    // Block 70 names 100 to 355 in order, so its words would give one contiguous run.
    for (size_t w = 0; w < kBs / 4; ++w) put32(img.bytes, img.block_at(70) + 4 * w, static_cast<uint32_t>(100 + w));
    std::vector<uint32_t> words(15, 0);
    for (uint32_t i = 0; i < 12; ++i) words[i] = 80 + i;
    words[12] = 70;
    words[13] = 71;  // never read: the size is covered before it
    auto device = std::make_shared<CountingDevice>(img.bytes);
    auto source = make_scan_source(VolumeInfo{}, device);
    // 14 blocks need only file blocks 12 and 13 from the single-indirect level. The walk stops
    // there, so block 70 is its one read. The second data run starts at file block 12 from block
    // 100 and is cut to 2 blocks at the size.
    auto got = ext_inode_runs(source, kBs, kCount, inode_with(words, 14 * kBs));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->runs.size(), 2u);
    EXPECT_EQ(got->runs[1].vcn, 12u);
    EXPECT_EQ(got->runs[1].lcn, 100u);
    EXPECT_EQ(got->runs[1].byte_len, 2 * kBs);
    EXPECT_EQ(device->reads.load(), 1u);
}

// Extent-tree nodes written into an image: an index node of depth 1 of (file block, child)
// entries, and a leaf of (file block, start, length) extents.
void put_index(Image& img, uint64_t block, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    // Header: magic, entry count at offset 2, and a maximum of 84 at offset 4, since (1024 - 12) /
    // 12 = 84 entries fit after the header in 1 KiB. Depth 1 sits at offset 6. Each entry puts its
    // first file block at +0 and its child at +4.
    const size_t at = img.block_at(block);
    put16(img.bytes, at, 0xF30A);
    put16(img.bytes, at + 2, static_cast<uint16_t>(entries.size()));
    put16(img.bytes, at + 4, 84);
    put16(img.bytes, at + 6, 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        put32(img.bytes, at + 12 + 12 * i, entries[i].first);
        put32(img.bytes, at + 12 + 12 * i + 4, entries[i].second);
    }
}
void put_leaf(Image& img, uint64_t block, const std::vector<std::array<uint32_t, 3>>& extents) {
    // Depth stays 0 from the zeroed image. Each extent puts its file block at +0, a 16-bit length
    // at +4 and its start at +8, so the {file block, start, length} order of the array is
    // rearranged here.
    const size_t at = img.block_at(block);
    put16(img.bytes, at, 0xF30A);
    put16(img.bytes, at + 2, static_cast<uint16_t>(extents.size()));
    put16(img.bytes, at + 4, 84);
    for (size_t i = 0; i < extents.size(); ++i) {
        put32(img.bytes, at + 12 + 12 * i, extents[i][0]);
        put16(img.bytes, at + 12 + 12 * i + 4, static_cast<uint16_t>(extents[i][2]));
        put32(img.bytes, at + 12 + 12 * i + 8, extents[i][1]);
    }
}

// An extent root of depth 2 whose one entry leads to index node 59, whose 84 entries lead to
// leaves 60 to 143: `named(i)` the file block entry i names, `leaf(i)` leaf 60 + i's extents.
void two_level_tree(Image& img, const std::function<uint32_t(uint32_t)>& named,
                    const std::function<std::vector<std::array<uint32_t, 3>>(uint32_t)>& leaf) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (uint32_t i = 0; i < 84; ++i) {
        entries.emplace_back(named(i), 60 + i);
        put_leaf(img, 60 + i, leaf(i));
    }
    put_index(img, 59, entries);
}
// Root words: one entry, at most 4, depth 2. The entry names file block 0 and child 59; the rest
// of the inode's area stays zero.
const std::vector<uint32_t> kTwoLevelRoot{0xF30Au | (1u << 16), 4u | (2u << 16), 0, 0, 59, 0};

// Map blocks walked with the reads counted: the walk reads what the size and the volume let a file
// hold, however many more map blocks the map names, and says where and why it stopped short.
TEST(BlockRuns, MapBlocksReadAreWhatTheFileCanHold) {
    struct Case {
        const char* name;
        std::function<void(Image&)> build;
        std::vector<uint32_t> words;
        uint32_t flags;
        uint64_t size_blocks;
        uint64_t reads;
        size_t runs;
        std::optional<ExtMapEnd> end;
        uint64_t end_at = 0;
    };
    // Writes all 256 words of a 1 KiB block, word w taking `word(w)`.
    const auto fill = [](Image& img, uint64_t block, const std::function<uint32_t(uint32_t)>& word) {
        for (uint32_t w = 0; w < kBs / 4; ++w) put32(img.bytes, img.block_at(block) + 4 * w, word(w));
    };
    // Direct pointers 100 to 111, then single-indirect 50 and double-indirect 51, with no
    // triple-indirect pointer.
    std::vector<uint32_t> direct_then_indirect;
    for (uint32_t i = 0; i < 12; ++i) direct_then_indirect.push_back(100 + i);
    direct_then_indirect.push_back(50);
    direct_then_indirect.push_back(51);
    const auto one_block = [](uint32_t logical, uint32_t start) {
        return std::vector<std::array<uint32_t, 3>>{{logical, start, 1}};
    };
    const std::vector<Case> cases{
        {"LeavesAfterTheFirstAddNothing",
         [&](Image& img) {
             // Entry i names file block i, but every leaf places file block 0 again. Leaf 60
             // places it. Entry 1 names block 1, which is not yet covered, so leaf 61 is read,
             // adds nothing, and ends what is known at file block 1, after reads of 59, 60 and 61.
             two_level_tree(img, [](uint32_t i) { return i; }, [&](uint32_t) { return one_block(0, 300); });
         },
         kTwoLevelRoot, kExtExtentsFlag, uint64_t{1} << 30, 3, 1, ExtMapEnd::AddsNothing, 1},
        {"EntriesNamingBlocksAlreadyCovered",
         [&](Image& img) {
             // Every entry names file block 0. Once leaf 60 has placed block 0, entry 1's block is
             // already covered, so leaf 61 is never read and the walk ends Backwards at file block
             // 1, after reading 59 and 60.
             two_level_tree(img, [](uint32_t) { return 0; }, [&](uint32_t) { return one_block(0, 300); });
         },
         kTwoLevelRoot, kExtExtentsFlag, uint64_t{1} << 30, 2, 1, ExtMapEnd::Backwards, 1},
        // Leaf i holds file blocks 4i and 4i + 1: the third entry names block 8, past a size of 7.
        {"EntriesFromTheSizeOnAreNotRead",
         [&](Image& img) {
             // With 7 blocks, leaves 60 and 61 give file blocks 0-1 from 200 and 4-5 from 202, two
             // runs with a hole at 2-3. Entry 2 names block 8, at or past 7, so its leaf is not
             // read: three reads and no end.
             two_level_tree(img, [](uint32_t i) { return 4 * i; },
                            [](uint32_t i) { return std::vector<std::array<uint32_t, 3>>{{4 * i, 200 + 2 * i, 2}}; });
         },
         kTwoLevelRoot, kExtExtentsFlag, 7, 3, 2, std::nullopt},
        // A tree may hold one extent a leaf: each leaf that adds a block is read.
        {"ATreeOfOneBlockALeafIsReadWhole",
         [&](Image& img) {
             // Each of the 84 leaves adds one new block, and their starts lie two apart, so
             // nothing merges. A size of 84 blocks needs them all: node 59 plus 84 leaves makes 85
             // reads and 84 runs.
             two_level_tree(img, [](uint32_t i) { return i; }, [&](uint32_t i) { return one_block(i, 200 + 2 * i); });
         },
         kTwoLevelRoot, kExtExtentsFlag, 84, 85, 84, std::nullopt},
        {"ExtentsNamingMoreBlocksThanTheVolumeHas",
         [&](Image& img) {
             // Each leaf places 84 blocks, all from block 300, each its own run. Six leaves give
             // 504 blocks, and the seventh adds 8 to reach the volume's 512. That makes node 59
             // plus seven leaves, 8 reads, 512 runs, and the cut at file block 512.
             two_level_tree(img, [](uint32_t i) { return 84 * i; }, [](uint32_t i) {
                 std::vector<std::array<uint32_t, 3>> extents;
                 for (uint32_t j = 0; j < 84; ++j) extents.push_back({84 * i + j, 300, 1});
                 return extents;
             });
         },
         kTwoLevelRoot, kExtExtentsFlag, uint64_t{1} << 30, 8, kCount, ExtMapEnd::MoreThanVolume, kCount},
        // Twelve direct blocks, a whole single-indirect block, then one block under the double.
        {"IndirectBlocksTheSizeNeeds",
         [&](Image& img) {
             // Block 50 names 200 to 455, one run after the direct one. Block 51 names 52 onward
             // as single-indirect blocks, and 52 names 460 throughout. A size of 269 blocks ends
             // with file block 268, the first under the double level, so only 50, 51 and 52 are
             // read and three runs come out.
             fill(img, 50, [](uint32_t w) { return 200 + w; });
             fill(img, 51, [](uint32_t w) { return 52 + w; });
             fill(img, 52, [](uint32_t) { return 460; });
         },
         direct_then_indirect, 0, 12 + 256 + 1, 3, 3, std::nullopt},
        // Every indirect word names block 300: 12 + 3 x 256 blocks named, 512 placed.
        {"IndirectBlocksNamingMoreBlocksThanTheVolumeHas",
         [&](Image& img) {
             // The direct blocks make one run, and the 256 words of block 50 each name 300, giving
             // 256 runs. Block 52 can add only 512 - 268 = 244 before the volume's count is
             // reached at file block 512, so block 53 is never read.
             fill(img, 50, [](uint32_t) { return 300; });
             fill(img, 51, [](uint32_t w) { return w < 2 ? 52 + w : 0; });
             fill(img, 52, [](uint32_t) { return 300; });
             fill(img, 53, [](uint32_t) { return 300; });
         },
         direct_then_indirect, 0, uint64_t{1} << 30, 3, 1 + 256 + 244, ExtMapEnd::MoreThanVolume, kCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img;
        c.build(img);
        auto device = std::make_shared<CountingDevice>(img.bytes);
        auto source = make_scan_source(VolumeInfo{}, device);
        auto map = ext_inode_map(source, kBs, kCount, inode_with(c.words, c.size_blocks * kBs, c.flags));
        ASSERT_TRUE(map.ok());
        EXPECT_EQ(device->reads.load(), c.reads);
        EXPECT_EQ(map->runs.size(), c.runs);
        ASSERT_EQ(map->end.has_value(), c.end.has_value());
        if (!c.end) continue;
        EXPECT_EQ(map->end->why, *c.end);
        EXPECT_EQ(map->end->at, c.end_at);
        EXPECT_EQ(map->known_blocks, c.end_at);
        // Summing the runs' blocks checks that, in every case that is cut, the blocks placed never
        // pass the volume's 512.
        uint64_t placed = 0;
        for (const BlockRun& r : map->runs) placed += r.count;
        EXPECT_LE(placed, kCount);
    }
}

TEST(DataRuns, CutAtTheSize) {
    ExtBlockMap map;
    map.runs = {{0, 300, 4}, {4, 500, 2}};
    map.mapped_end = 6;
    // At 4096-byte blocks, 5000 bytes end inside the first run, so only that run comes out. Its
    // byte length is cut to 5000, while it keeps its 4 blocks and its byte offset of 300 × 4096.
    const auto got = ext_runs_for_size(map, 4096, 5000).runs;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vcn, 0u);
    EXPECT_EQ(got[0].lcn, 300u);
    EXPECT_EQ(got[0].clusters, 4u);
    EXPECT_EQ(got[0].byte_offset, 300u * 4096);
    EXPECT_EQ(got[0].byte_len, 5000u);

    // 4 × 4096 + 10 bytes reach 10 bytes into file block 4, so the second run appears holding just
    // those 10 bytes.
    const auto two = ext_runs_for_size(map, 4096, 4 * 4096 + 10).runs;
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].vcn, 4u);
    EXPECT_EQ(two[1].byte_len, 10u);
    // A size of zero holds no byte, so no run comes out.
    EXPECT_TRUE(ext_runs_for_size(map, 4096, 0).runs.empty());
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
    // A hole has neither a volume block nor a byte offset; a data run's offset is its volume block
    // times 1 KiB.
    if (w.lcn == kHole) return DataRun{w.vcn, std::nullopt, w.clusters, std::nullopt, w.bytes};
    const auto lcn = static_cast<uint64_t>(w.lcn);
    return DataRun{w.vcn, lcn, w.clusters, lcn * kBs, w.bytes};
}

// The words of an extent root whose leaves name their own file blocks: (file block, start, raw length).
std::vector<uint32_t> placed_extents(const std::vector<std::array<uint32_t, 3>>& leaves) {
    // Header: entry count in the upper half of word 0, with at most 4 entries and depth 0 in word
    // 1. Each extent's second word is the raw 16-bit length with zero above it, so a length past
    // 32768 marks the extent unwritten, counting length - 32768 blocks. Only four extents fit in
    // 15 words.
    std::vector<uint32_t> w{0xF30Au | (static_cast<uint32_t>(leaves.size()) << 16), 4, 0};
    for (const auto& [logical, start, length] : leaves) {
        w.push_back(logical);
        w.push_back(length);
        w.push_back(start);
    }
    return w;
}

// One 32-bit word written into an image block, `word` counting four-byte words from the block's
// start.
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
    uint64_t shown = 0;  // the size the row shows; 0: the recorded one
    std::vector<std::string> notes = {};
    std::optional<uint64_t> past_block = {};  // the first block past the volume's end, within the size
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
    EXPECT_EQ(got->runs, want);
    // A map past the volume's end from its first block on is listed all the same, with its size.
    EXPECT_EQ(got->listable(), !want.empty() || c.past_block.has_value());
    // A listed row shows the recorded size unless the case names another, as when the size is more
    // than the map kind addresses.
    if (got->listable()) EXPECT_EQ(got->size, c.shown != 0 ? c.shown : c.size);
    EXPECT_EQ(got->notes, c.notes);
    EXPECT_EQ(got->past_volume_block, c.past_block);
}

// The second field is the bytes known before the cut. An extent from block 900 at file block 4
// gives 4 × 1024. One at file block 3 with nothing placed before it gives 0, since no hole stands
// in for unknown bytes.
std::string past_volume(uint64_t file_block, uint64_t bytes) {
    return fmt::format(fmt::runtime(kExtMapPastVolumeNote), file_block, bytes);
}
// Double-indirect block 70 naming itself as its first child meets 70 again at file block 268,
// where the double level begins. The note says 268 × 1024 bytes, and the hole from file block 1 to
// 267 is kept.
std::string loop_note(uint64_t map_block, uint64_t file_block, uint64_t bytes) {
    return fmt::format(fmt::runtime(kExtMapLoopNote), map_block, file_block, bytes);
}
// Fields are the map block, the file block its entry named, the file block reached, and the bytes.
// Leaf 60 places file blocks 0 and 1, so an entry naming block 1 for leaf 61 gives (61, 1, 2,
// 2048).
std::string backwards_note(uint64_t map_block, uint64_t named, uint64_t file_block, uint64_t bytes) {
    return fmt::format(fmt::runtime(kExtMapBackwardsNote), map_block, named, file_block, bytes);
}
// With one-block leaves all at file block 0, leaf 61 is read for file block 1 but places nothing
// past block 0, giving (61, 1, 1024).
std::string adds_nothing_note(uint64_t map_block, uint64_t file_block, uint64_t bytes) {
    return fmt::format(fmt::runtime(kExtMapAddsNothingNote), map_block, file_block, bytes);
}
// Extents of 400 and 400 more blocks give 400 + 112 and reach 512 at file block 512. Unwritten
// blocks count as well, so 500 unwritten blocks then 12 written ones stop at the same place.
std::string more_than_volume(uint64_t file_block, uint64_t bytes) {
    return fmt::format(fmt::runtime(kExtMapMoreThanVolumeNote), kCount, file_block, bytes);
}

// An extent root of depth 1 whose entries lead to the given blocks, each entry's first file block its index.
std::vector<uint32_t> index_root(const std::vector<uint32_t>& children) {
    // Header with depth 1 and at most 4 entries. Entry i names file block i and its child, with
    // zero in its third word.
    std::vector<uint32_t> w{0xF30Au | (static_cast<uint32_t>(children.size()) << 16), 4u | (1u << 16), 0};
    for (size_t i = 0; i < children.size(); ++i) {
        w.push_back(static_cast<uint32_t>(i));
        w.push_back(children[i]);
        w.push_back(0);
    }
    return w;
}

// The words of a leaf of one extent at file block 0, or of an index node of depth 1 with one entry.
std::vector<Poke> leaf_at(uint64_t block, uint32_t start, uint16_t length) {
    // Word 1 holds the maximum of 84 with depth 0. Word 3, the extent's file block, stays zero.
    // Word 4's low half is the length and word 5 is the start.
    return {{block, 0, 0xF30Au | (1u << 16)}, {block, 1, 84}, {block, 4, length}, {block, 5, start}};
}
std::vector<Poke> index_at(uint64_t block, uint32_t child, uint32_t file_block = 0) {
    // The same header with depth 1 in word 1's upper half. Word 3 is the entry's first file block
    // and word 4 its child.
    return {{block, 0, 0xF30Au | (1u << 16)}, {block, 1, 84u | (1u << 16)}, {block, 3, file_block}, {block, 4, child}};
}
std::vector<Poke> joined(std::vector<Poke> a, const std::vector<Poke>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 2^40 bytes are 2^30 blocks of 1 KiB, below the 2^32 an extent map addresses, so a size this
// large is believed.
constexpr uint64_t kBig = uint64_t{1} << 40;

// For out-of-order extents, {5, 100, 2} places 5 and 6. {0, 200, 2} lies wholly before them and is
// dropped, and {6, 300, 3} keeps only 7 and 8, from block 301. An extent of 1000 from block 502
// keeps 10 blocks before block 512, the first past the end. For a forged extent at file block
// 0xFFFFFFF0, the size shown ends with its block: 0xFFFFFFF1 blocks. A block map at 1 KiB
// addresses exactly 16843020 blocks, so that size is believed.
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
        PlacedCase{"OnlyUnwrittenExtentsAreOneHoleNeverWritten", placed_extents({{0, 100, 32768 + 4}}),
                   kExtExtentsFlag, 6 * kBs, {}, {{0, kHole, 6, 6 * kBs}}, 0,
                   {std::string(kExtNeverWrittenNote)}},
        PlacedCase{"UnwrittenExtentPastTheSizeGivesNoRuns", placed_extents({{8, 100, 32768 + 4}}), kExtExtentsFlag,
                   4 * kBs, {}, {}},
        PlacedCase{"AClearedMapGivesNoRuns", placed_extents({}), kExtExtentsFlag, 4 * kBs, {}, {}},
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
                   {{0, 100, 2, 2 * kBs}, {2, kHole, 2, 2 * kBs}},
                   0,
                   {past_volume(4, 4 * kBs)},
                   900},
        // The bytes before an extent outside are unknown: no run, and no hole stands in for them;
        // the extents inside after it are not placed, since their bytes would land at the wrong place.
        PlacedCase{"FirstExtentPastTheVolumeGivesNoRunsButTheFile",
                   placed_extents({{0, 900, 2}, {2, 100, 2}}), kExtExtentsFlag, 4 * kBs, {}, {}, 0,
                   {past_volume(0, 0)}, 900},
        PlacedCase{"HoleThenAnExtentPastTheVolumeGivesNoRuns", placed_extents({{3, 900, 1}, {4, 100, 1}}),
                   kExtExtentsFlag, 5 * kBs, {}, {}, 0, {past_volume(3, 0)}, 900},
        PlacedCase{"FirstPointerPastTheVolumeGivesNoRunsButTheFile", {600, 100}, 0, 2 * kBs, {}, {}, 0,
                   {past_volume(0, 0)}, 600},
        // 512 blocks: an extent from block 502 holds ten of them.
        PlacedCase{"ExtentLongerThanTheVolumeStopsAtItsLastBlock", placed_extents({{0, 502, 1000}}), kExtExtentsFlag,
                   1000 * kBs, {}, {{0, 502, 10, 10 * kBs}}, 0, {past_volume(10, 10 * kBs)}, kCount},
        PlacedCase{"ExtentEndingAtTheVolumesLastBlockIsWhole", placed_extents({{0, 502, 10}}), kExtExtentsFlag,
                   10 * kBs, {}, {{0, 502, 10, 10 * kBs}}},
        PlacedCase{"CutPastTheSizeSaysNothing", placed_extents({{0, 100, 2}, {4, 900, 2}}), kExtExtentsFlag,
                   3 * kBs, {}, {{0, 100, 2, 2 * kBs}, {2, kHole, 1, kBs}}},
        PlacedCase{"IndexChildPastTheVolume", index_root({60, 9999}), kExtExtentsFlag, 8 * kBs, leaf_at(60, 200, 2),
                   {{0, 200, 2, 2 * kBs}}, 0, {past_volume(2, 2 * kBs)}, 9999},
        PlacedCase{"FirstIndexChildPastTheVolumeGivesNoRunsButTheFile", index_root({9999, 60}), kExtExtentsFlag,
                   8 * kBs, leaf_at(60, 200, 2), {}, 0, {past_volume(0, 0)}, 9999},
        PlacedCase{"IndexNodesLeadingBackToALeaf", index_root({61, 60}), kExtExtentsFlag, 8 * kBs,
                   joined(leaf_at(61, 200, 1), index_at(60, 61, 1)), {{0, 200, 1, kBs}}, 0, {loop_note(61, 1, kBs)}},
        // Leaf 61 is named for file block 1, which leaf 60 already gave.
        PlacedCase{"IndexEntryGoingBackEndsWhatIsKnown", index_root({60, 61}), kExtExtentsFlag, 8 * kBs,
                   joined(leaf_at(60, 200, 2), leaf_at(61, 300, 2)), {{0, 200, 2, 2 * kBs}}, 0,
                   {backwards_note(61, 1, 2, 2 * kBs)}},
        PlacedCase{"SecondLeafAddingNothingEndsWhatIsKnown", index_root({60, 61, 62}), kExtExtentsFlag, 8 * kBs,
                   joined(joined(leaf_at(60, 200, 1), leaf_at(61, 300, 1)), leaf_at(62, 400, 1)),
                   {{0, 200, 1, kBs}}, 0, {adds_nothing_note(61, 1, kBs)}},
        // 512 blocks: one extent of 400 and one of 400 more name 288 blocks the volume does not have.
        PlacedCase{"MoreBlocksThanTheVolumeHas", placed_extents({{0, 100, 400}, {400, 100, 400}}), kExtExtentsFlag,
                   800 * kBs, {}, {{0, 100, 400, 400 * kBs}, {400, 100, 112, 112 * kBs}}, 0,
                   {more_than_volume(512, 512 * kBs)}},
        PlacedCase{"UnwrittenBlocksCountTowardsTheVolume",
                   placed_extents({{0, 100, 32768 + 500}, {500, 100, 400}}), kExtExtentsFlag, 900 * kBs, {},
                   {{0, kHole, 500, 500 * kBs}, {500, 100, 12, 12 * kBs}}, 0, {more_than_volume(512, 512 * kBs)}},
        PlacedCase{"DoubleIndirectBlockListingItself", {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 70}, 0,
                   (12 + 256 + 4) * kBs, {{70, 0, 70}, {70, 1, 300}}, {{0, 100, 1, kBs}, {1, kHole, 267, 267 * kBs}},
                   0, {loop_note(70, 268, 268 * kBs)}},
        PlacedCase{"ImpossibleSizeEndsWithTheLastExtent", placed_extents({{0, 100, 4}}), kExtExtentsFlag,
                   uint64_t{1} << 62, {}, {{0, 100, 4, 4 * kBs}}, 4 * kBs,
                   {impossible_size_note(uint64_t{1} << 62, 4 * kBs)}},
        PlacedCase{"ImpossibleSizeEndsWithTheLastBlockOfABlockMap", {100, 101}, 0, uint64_t{1} << 35, {},
                   {{0, 100, 2, 2 * kBs}}, 2 * kBs, {impossible_size_note(uint64_t{1} << 35, 2 * kBs)}},
        PlacedCase{"ImpossibleSizeOfOnlyUnwrittenBlocks", placed_extents({{0, 100, 32768 + 3}}), kExtExtentsFlag,
                   uint64_t{1} << 62, {}, {{0, kHole, 3, 3 * kBs}}, 3 * kBs,
                   {impossible_size_note(uint64_t{1} << 62, 3 * kBs), std::string(kExtNeverWrittenNote)}},
        // A forged far file block and a forged size: one run for the hole, none past what extents address.
        PlacedCase{"ForgedFarFileBlockIsOneHole",
                   placed_extents({{0, 100, 1}, {0xFFFFFFF0u, 200, 1}}),
                   kExtExtentsFlag,
                   uint64_t{1} << 62,
                   {},
                   {{0, 100, 1, kBs},
                    {1, kHole, 0xFFFFFFEFu, (0xFFFFFFF0ull - 1) * kBs},
                    {0xFFFFFFF0u, 200, 1, kBs}},
                   0xFFFFFFF1ull * kBs,
                   {impossible_size_note(uint64_t{1} << 62, 0xFFFFFFF1ull * kBs)}},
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
        PlacedCase{"PointerPastTheVolumeEndsWhatIsKnown", {100, 600, 101}, 0, 3 * kBs, {}, {{0, 100, 1, kBs}}, 0,
                   {past_volume(1, kBs)}, 600},
        // 12 + 256 + 256^2 + 256^3 blocks of 1 KiB: a little over 16 GiB is a file a block map can hold.
        PlacedCase{"LargestSizeABlockMapHoldsKeepsItsHole", {100}, 0, (12 + 256 + 65536 + 16777216ull) * kBs, {},
                   {{0, 100, 1, kBs},
                    {1, kHole, 12 + 256 + 65536 + 16777215ull, (12 + 256 + 65536 + 16777215ull) * kBs}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The blocks per file of the ext4 layout's tables: extents 2^32 at every block size, block maps
// 12 + P + P^2 + P^3 up to 2^32.
TEST(AddressableBlocks, AsTheFormatHoldsThem) {
    struct Case {
        uint64_t block_size;
        bool extents;
        uint64_t blocks;
    };
    // With P = block_size / 4, 1024 gives 12 + 256 + 65536 + 16777216 = 16843020. 2048 gives 12 +
    // 512 + 262144 + 134217728 = 134480396. 4096 gives 12 + 1024 + 1048576 + 1073741824 =
    // 1074791436. At 65536, P = 16384 and P^3 alone passes 2^32, so 2^32 holds.
    for (const Case& c : {Case{1024, true, uint64_t{1} << 32}, Case{65536, true, uint64_t{1} << 32},
                          Case{1024, false, 16843020}, Case{2048, false, 134480396}, Case{4096, false, 1074791436},
                          Case{65536, false, uint64_t{1} << 32}}) {
        SCOPED_TRACE(std::to_string(c.block_size) + (c.extents ? " extents" : " block map"));
        EXPECT_EQ(ext_addressable_blocks(c.block_size, c.extents), c.blocks);
    }
}

}  // namespace
}  // namespace bcx
