// Sorts of big arrays on a few threads, and a radix sort of numeric keys.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "records/thread_shares.h"

namespace bcx {

namespace parallel_sort_detail {

// How many of the merged output's first `k` items come from `a` when `a` and `b` are merged, ties
// taking `a`'s first (as std::merge does).
template <class T, class Less>
size_t taken_from_first(const T* a, size_t na, const T* b, size_t nb, size_t k, Less& less) {
    size_t lo = k > nb ? k - nb : 0;
    size_t hi = std::min(k, na);
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (!less(b[k - mid - 1], a[mid])) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Pieces are sorted at once, then merged pairwise into a second buffer, each merge cut into as many
// parts as there are threads, so the last merge is not left to one thread. Merges keep the earlier
// piece's items first among equals, so stable sorts of the pieces give one stable sort.
template <bool Stable, class Items, class Less>
void sort_pieces_and_merge(Items& items, Less& less, size_t min_per_share) {
    using T = typename Items::value_type;
    const auto sort = [&](auto first, auto last) {
        if constexpr (Stable) std::stable_sort(first, last, less);
        else std::sort(first, last, less);
    };
    const size_t pieces = share_count(items.size(), min_per_share);
    if (pieces < 2) {
        sort(items.begin(), items.end());
        return;
    }
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= pieces; ++i) bounds.push_back(share_begin(items.size(), pieces, i));
    run_shares(pieces, [&](size_t i) {
        sort(items.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
             items.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]));
    });
    Items other(items.size());
    T* from = items.data();
    T* to = other.data();
    for (size_t width = 1; width < pieces; width *= 2) {
        std::vector<std::function<void()>> merges;
        for (size_t i = 0; i < pieces; i += 2 * width) {
            const size_t begin = bounds[i];
            const size_t middle = bounds[std::min(pieces, i + width)];
            const size_t end = bounds[std::min(pieces, i + 2 * width)];
            const T* a = from + begin;
            const T* b = from + middle;
            const size_t na = middle - begin;
            const size_t nb = end - middle;
            // This merge's share of the threads, each writing its own stretch of the output.
            const size_t parts = std::max<size_t>(1, pieces * (end - begin) / items.size());
            for (size_t p = 0; p < parts; ++p)
                merges.push_back([=, &less] {
                    const size_t k0 = (na + nb) * p / parts;
                    const size_t k1 = (na + nb) * (p + 1) / parts;
                    const size_t i0 = taken_from_first(a, na, b, nb, k0, less);
                    const size_t i1 = taken_from_first(a, na, b, nb, k1, less);
                    std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), to + begin + k0, less);
                });
        }
        run_jobs(merges);
        std::swap(from, to);
    }
    if (from != items.data()) items.swap(other);
}

}  // namespace parallel_sort_detail

// std::sort of a contiguous container, on a few threads once there are min_per_share items per thread.
template <class Items, class Less>
void sort_in_parallel(Items& items, Less less, size_t min_per_share) {
    parallel_sort_detail::sort_pieces_and_merge<false>(items, less, min_per_share);
}

// std::stable_sort of a contiguous container, the same way.
template <class Items, class Less>
void stable_sort_in_parallel(Items& items, Less less, size_t min_per_share) {
    parallel_sort_detail::sort_pieces_and_merge<true>(items, less, min_per_share);
}

// Sorts `n` items by their member `key` (an unsigned 64-bit number), keeping equal keys in their
// order: a pass per byte that is not the same in every key, least significant first, between
// `items` and `spare`. Gives where the sorted items are.
template <class T>
T* radix_sort(T* items, T* spare, size_t n) {
    if (n < 2) return items;
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i)
        for (size_t d = 0; d < 8; ++d) ++counts[d][(items[i].key >> (8 * d)) & 0xff];
    for (size_t d = 0; d < 8; ++d) {
        std::array<size_t, 256>& next = counts[d];
        if (next[(items[0].key >> (8 * d)) & 0xff] == n) continue;
        size_t at = 0;
        for (size_t& c : next) at += std::exchange(c, at);
        for (size_t i = 0; i < n; ++i) spare[next[(items[i].key >> (8 * d)) & 0xff]++] = items[i];
        std::swap(items, spare);
    }
    return items;
}

}  // namespace bcx
