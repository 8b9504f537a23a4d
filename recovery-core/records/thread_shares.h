// Independent pieces of one job on a few threads, with the calling thread as one of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace bcx {

// Runs body(share) for every share in [0, shares): share 0 on the calling thread, the others on
// threads of their own. A share whose thread cannot start, or whose body throws on its thread, is
// run again on the calling thread after the others have ended; an exception of share 0 (or of such
// a second run) leaves to the caller once every thread is joined.
void run_shares(size_t shares, const std::function<void(size_t share)>& body);

// The jobs at once as shares, the first on this thread: each job should only write what it
// computes, so that a second run gives the same.
void run_jobs(const std::vector<std::function<void()>>& jobs);

// How many threads share `count` items of which each should have at least `min_per_share`: up to
// four, and never more than the cores.
inline size_t share_count(size_t count, size_t min_per_share) {
    return std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                             std::max<size_t>(1, count / min_per_share)});
}

// Where share `share` of `shares` over `count` items begins; share `shares` begins at `count`.
inline size_t share_begin(size_t count, size_t shares, size_t share) { return count * share / shares; }

// Runs body(begin, end) over `shares` consecutive ranges of [0, count).
template <class Body>
void in_ranges(size_t count, size_t shares, Body&& body) {
    // The common small list costs no more than a plain loop.
    if (shares == 1) {
        body(size_t{0}, count);
        return;
    }
    run_shares(shares, [&](size_t share) {
        body(share_begin(count, shares, share), share_begin(count, shares, share + 1));
    });
}

// Calls f(i) for each i below `count`, on as many threads as share_count gives.
template <class Index, class F>
void in_shares(Index count, size_t min_per_share, F&& f) {
    in_ranges(count, share_count(count, min_per_share), [&](size_t begin, size_t end) {
        for (auto i = static_cast<Index>(begin); i < static_cast<Index>(end); ++i) f(i);
    });
}

}  // namespace bcx
