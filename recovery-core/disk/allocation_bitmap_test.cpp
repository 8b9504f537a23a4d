/*
 * Checks the allocation-bitmap helpers on small hand-built maps: construction and setting single
 * bits, free-range listing with its totals, and free_contiguous_bytes, mostly as tables of named
 * cases. A randomized test compares the byte-at-a-time walk with a plain unit-by-unit reference
 * over many small bitmaps.
 */
#include "disk/allocation_bitmap.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace bcx {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// 10 units of 4096 bytes: units 0-1 free, 2-7 in use, 8-15 free (10-15 are the spare bits).
AllocationBitmap sample_bitmap() {
    AllocationBitmap b = new_allocation_bitmap(10, 4096, 0, false);
    b.bits = {0b1111'1100, 0b0000'0000};
    return b;
}

// The same volume built the way FAT and ext readers do it: all set, then free units cleared.
AllocationBitmap sample_from_all_set() {
    AllocationBitmap b = new_allocation_bitmap(10, 4096, 0, true);
    // Clearing units 0, 1, 8 and 9 leaves units 10 to 15 set, so here the spare bits are in use,
    // unlike in sample_bitmap.
    for (uint64_t unit : {0, 1, 8, 9}) b.set_allocated(unit, false);
    return b;
}

TEST(AllocationBitmap, NewBitmapHasOneByteper8UnitsRoundedUp) {
    // Zero units give no bytes at all.
    EXPECT_TRUE(new_allocation_bitmap(0, 4096, 0, true).bits.empty());
    EXPECT_EQ(new_allocation_bitmap(1, 4096, 0, true).bits, std::vector<uint8_t>{0xFF});
    EXPECT_EQ(new_allocation_bitmap(16, 4096, 0, false).bits, (std::vector<uint8_t>{0, 0}));
    AllocationBitmap b = new_allocation_bitmap(17, 512, 0x4000, false);
    EXPECT_EQ(b.bits.size(), 3u);
    EXPECT_EQ(b.cluster_size, 512u);
    EXPECT_EQ(b.base_offset, 0x4000u);
}

TEST(AllocationBitmap, SetAllocatedChangesOneBitAndIgnoresUnitsPastTheVector) {
    AllocationBitmap b = new_allocation_bitmap(16, 4096, 0, false);
    b.set_allocated(9, true);
    // Unit 9 is bit 1 of byte 1, hence 0x02.
    EXPECT_EQ(b.bits, (std::vector<uint8_t>{0x00, 0x02}));
    b.set_allocated(9, false);
    EXPECT_EQ(b.bits, (std::vector<uint8_t>{0x00, 0x00}));
    b.set_allocated(16, false);
    b.set_allocated(1000, true);
    EXPECT_EQ(b.bits.size(), 2u);
    // Unit 16 lies past the two bytes, so it reads as in use although it was never set.
    EXPECT_TRUE(b.is_allocated(16));
    EXPECT_FALSE(b.is_allocated(15));
}

TEST(AllocationBitmap, FreeRanges) {
    AllocationBitmap fat = new_allocation_bitmap(8, 512, 0x4000, false);
    fat.bits = {0b0000'0110};
    AllocationBitmap no_cluster = sample_bitmap();
    no_cluster.cluster_size = 0;
    AllocationBitmap based = sample_bitmap();
    based.base_offset = 1048576;
    // Two units so large that the second one's end saturates at the top of the address space.
    AllocationBitmap huge = new_allocation_bitmap(8, uint64_t{1} << 63, 0, false);

    struct Case {
        const char* name;
        AllocationBitmap bitmap;
        uint64_t limit;
        std::vector<ByteRange> expected;
    };
    // Worked: the limit 36,000 ends inside the run that starts at unit 8 (32,768), leaving 3,232
    // bytes. With fat, unit 0 is free, units 1 and 2 are set, and units 3 to 7 give 2,560 bytes
    // from 0x4000 + 1536.
    const Case cases[] = {
        {"limit at the last real unit", sample_bitmap(), 40960, {{0, 8192}, {32768, 8192}}},
        {"limit inside a unit cuts the last run", sample_bitmap(), 36000, {{0, 8192}, {32768, 3232}}},
        {"clear spare bits count as free", sample_bitmap(), 10'000'000, {{0, 8192}, {32768, 32768}}},
        {"set spare bits stay allocated", sample_from_all_set(), 10'000'000, {{0, 8192}, {32768, 8192}}},
        {"limit equal to base offset", based, 1048576, {}},
        {"limit below base offset", based, 4096, {}},
        {"zero cluster size", no_cluster, 10'000'000, {}},
        {"units placed from the base offset", fat, kMax, {{0x4000, 512}, {0x4000 + 1536, 2560}}},
        {"limit inside the first unit", sample_bitmap(), 100, {{0, 100}}},
        {"saturating unit ends", huge, kMax, {{0, kMax}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(free_ranges_from_bitmap(c.bitmap, c.limit), c.expected);
        // The total is checked against the sum of the listed lengths, so both collectors over the
        // walk agree.
        uint64_t sum = 0;
        for (const ByteRange& r : c.expected) sum += r.length;
        EXPECT_EQ(total_free_bytes(c.bitmap, c.limit), sum);
    }
}

TEST(AllocationBitmap, TotalFreeBytesOfUniformBitmaps) {
    EXPECT_EQ(total_free_bytes(new_allocation_bitmap(10, 4096, 0, true), kMax), 0u);
    // All clear: min(limit - base, 8 * ceil(n / 8) * cluster_size).
    EXPECT_EQ(total_free_bytes(new_allocation_bitmap(10, 4096, 0, false), 10'000'000), 65536u);
    EXPECT_EQ(total_free_bytes(new_allocation_bitmap(10, 4096, 0, false), 50'000), 50'000u);
    // A base of 4,096 leaves 50,000 - 4,096 = 45,904 bytes below the limit.
    EXPECT_EQ(total_free_bytes(new_allocation_bitmap(10, 4096, 4096, false), 50'000), 45'904u);
}

// Straight unit-by-unit walk, to check the byte-at-a-time shortcuts against.
std::vector<ByteRange> reference_free_ranges(const AllocationBitmap& b, uint64_t limit) {
    std::vector<ByteRange> out;
    // The same early exits as the walk under test.
    if (b.cluster_size == 0 || limit <= b.base_offset) return out;
    bool open = false;
    uint64_t start = 0, end = 0;
    for (uint64_t i = 0; i < b.bits.size() * 8; ++i) {
        // No saturation is needed here: with at most 11 bytes, clusters up to 5,000 and bases
        // below 100,000, no start comes near overflow.
        uint64_t s = b.base_offset + i * b.cluster_size;
        if (s >= limit) break;
        if (!b.is_allocated(i)) {
            if (!open) start = s;
            open = true;
            end = std::min(limit, s + b.cluster_size);
        } else if (open) {
            out.push_back({start, end - start});
            open = false;
        }
    }
    if (open) out.push_back({start, end - start});
    return out;
}

TEST(AllocationBitmap, FreeRangesMatchUnitByUnitWalk) {
    // A fixed seed makes every run draw the same bitmaps.
    std::mt19937_64 rng(20240611);
    // Whole-byte values take the 0x00 and 0xFF shortcuts, while the mixed ones go bit by bit.
    const uint8_t kBytes[] = {0x00, 0xFF, 0x0F, 0xF0, 0x81, 0x7E};
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        AllocationBitmap b;
        // From 0 to 11 bytes, cluster sizes 1 to 5,000, a base of 0 in about a third of the
        // rounds, and limits that may fall at or below the base.
        b.bits.resize(rng() % 12);
        for (auto& v : b.bits) v = (rng() % 2) ? kBytes[rng() % 6] : static_cast<uint8_t>(rng());
        b.cluster_size = 1 + rng() % 5000;
        b.base_offset = rng() % 3 == 0 ? 0 : rng() % 100'000;
        uint64_t limit = rng() % 600'000;
        EXPECT_EQ(free_ranges_from_bitmap(b, limit), reference_free_ranges(b, limit));
    }
}

TEST(AllocationBitmap, FreeContiguousBytes) {
    AllocationBitmap based = sample_bitmap();
    based.base_offset = 8192;
    AllocationBitmap no_cluster = sample_bitmap();
    no_cluster.cluster_size = 0;
    struct Case {
        const char* name;
        AllocationBitmap bitmap;
        uint64_t offset;
        uint64_t max;
        uint64_t expected;
    };
    // 'cap across a unit boundary' takes 96 bytes of unit 0 from 4,000 and 104 of unit 1. 'from
    // the base offset' takes 4,086 + 4,096 = 8,182. An offset at the top of the address space
    // lands far past the vector and gives 0.
    const Case cases[] = {
        {"rest of unit 0 and all of unit 1", sample_bitmap(), 100, 1'000'000, 8092},
        {"allocated unit", sample_bitmap(), 8192, 1'000'000, 0},
        {"capped by the maximum", sample_bitmap(), 100, 50, 50},
        {"cap across a unit boundary", sample_bitmap(), 4000, 200, 200},
        {"runs to the end of the vector, no byte limit", sample_bitmap(), 32768, kMax, 32768},
        {"past the vector", sample_bitmap(), 65536, kMax, 0},
        {"below the base offset", based, 100, 1'000'000, 0},
        {"from the base offset", based, 8192 + 10, 1'000'000, 8182},
        {"zero maximum", sample_bitmap(), 0, 0, 0},
        {"zero cluster size", no_cluster, 0, 1'000'000, 0},
        {"offset at the top of the address space", sample_bitmap(), kMax, kMax, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(free_contiguous_bytes(c.bitmap, c.offset, c.max), c.expected);
    }
}

}  // namespace
}  // namespace bcx
