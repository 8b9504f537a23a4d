/*
 * Checks the parallel sorts and the radix sort against std::stable_sort on generated items whose
 * keys repeat often, so the tests cover the order of equal keys as well as the order of keys. Each
 * item's id is its starting index, so comparing whole items catches any reordering of ties.
 * Ordering by key and then id leaves only one correct result, so the unstable sort must match the
 * stable one exactly.
 */
#include "records/parallel_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bcx {
namespace {

// Equality compares key and id, so two sorted vectors match only if equal keys also keep the same
// relative order.
struct Item {
    uint64_t key = 0;
    uint32_t id = 0;  // where the item stood before sorting
    bool operator==(const Item&) const = default;
};

// Keys of `values` values (few: ties are common), shifted `shift` bits into higher bytes.
std::vector<Item> items_with_ties(size_t n, uint64_t values, int shift) {
    std::vector<Item> items(n);
    // Seeding from n gives each size its own repeatable sequence. The multiply-add wraps modulo
    // 2^64, and only the top 31 bits are used because the low bits of such a generator repeat
    // quickly.
    uint64_t state = n + 7;
    for (size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Example: values 2 and shift 63 give only the keys 0 and 1<<63, and values 200 with shift
        // 24 vary only bits 24 to 31.
        items[i] = {((state >> 33) % values) << shift, static_cast<uint32_t>(i)};
    }
    return items;
}

TEST(ParallelSort, EqualsOneSortOfTheWholeList) {
    const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    const auto by_key_then_id = [](const Item& a, const Item& b) {
        return a.key != b.key ? a.key < b.key : a.id < b.id;
    };
    // Small shares make several pieces and merges, including uneven ones, out of short lists.
    for (const size_t count : {0, 1, 2, 1001, 4099}) {
        for (const size_t min_per_share : {size_t{1}, size_t{300}, size_t{1} << 16}) {
            SCOPED_TRACE(testing::Message() << count << " items, at least " << min_per_share << " per share");
            const std::vector<Item> input = items_with_ties(count, 13, 0);

            std::vector<Item> expected = input;
            std::stable_sort(expected.begin(), expected.end(), by_key);

            std::vector<Item> stable = input;
            stable_sort_in_parallel(stable, by_key, min_per_share);
            EXPECT_EQ(stable, expected);

            // A total order has one answer, however the pieces fall.
            std::vector<Item> unstable = input;
            sort_in_parallel(unstable, by_key_then_id, min_per_share);
            EXPECT_EQ(unstable, expected);
        }
    }
}

TEST(RadixSort, SortsByKeyAndKeepsTiesInOrder) {
    const struct {
        const char* name;
        size_t items;
        uint64_t values;
        int shift;
    } cases[] = {
        {"empty", 0, 1, 0},
        {"one item", 1, 5, 0},
        {"every key equal: no pass", 50, 1, 0},
        {"low byte only", 500, 200, 0},
        {"a middle byte only", 500, 200, 24},
        {"the top bit", 500, 2, 63},
        {"wide keys", 2000, 1'000'000'007, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item> items = items_with_ties(c.items, c.values, c.shift);
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
        std::vector<Item> spare(items.size());
        const Item* sorted = radix_sort(items.data(), spare.data(), items.size());
        // ASSERT ends the whole test on failure, so the later cases are skipped instead of being
        // compared against the wrong buffer.
        ASSERT_TRUE(sorted == items.data() || sorted == spare.data());
        EXPECT_EQ(std::vector<Item>(sorted, sorted + c.items), expected);
    }
}

}  // namespace
}  // namespace bcx
