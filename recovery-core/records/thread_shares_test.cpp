/*
 * Tests that run_shares finishes every share exactly once and keeps share 0 on the caller. It
 * checks that a share that fails on its thread is rerun on the caller, and that share 0's
 * exception leaves only after the others end. It also tests that in_shares visits each item once
 * within share_count's bounds.
 */
#include "records/thread_shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bcx {
namespace {

TEST(RunShares, EveryShareEndsOnceDoneAndAFailedThreadShareRunsAgainHere) {
    struct Case {
        const char* name;
        size_t shares;
        size_t fails_once;  // a share whose first run throws; SIZE_MAX: none
    };
    const Case cases[] = {
        {"none", 0, SIZE_MAX},
        {"one share", 1, SIZE_MAX},
        {"four shares", 4, SIZE_MAX},
        {"a thread's share fails once", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::vector<int> completed(c.shares, 0);
        std::vector<int> tries(c.shares, 0);
        std::vector<std::thread::id> last_thread(c.shares);
        run_shares(c.shares, [&](size_t share) {
            {
                std::lock_guard lock(m);
                // Only the first try of the chosen share throws, so its rerun succeeds and
                // completed still ends at 1. The lock keeps tries and last_thread consistent
                // across threads.
                if (++tries[share] == 1 && share == c.fails_once) throw std::runtime_error("first run fails");
                last_thread[share] = std::this_thread::get_id();
            }
            std::lock_guard lock(m);
            ++completed[share];
        });
        for (size_t share = 0; share < c.shares; ++share) EXPECT_EQ(completed[share], 1) << share;
        // The failed share's last run is the caller's rerun, so its recorded thread is this one.
        if (c.fails_once != SIZE_MAX) EXPECT_EQ(last_thread[c.fails_once], std::this_thread::get_id());
        if (c.shares > 0) EXPECT_EQ(last_thread[0], std::this_thread::get_id());
    }
}

TEST(RunShares, AnExceptionOfTheCallersShareLeavesAfterTheOthersEnd) {
    std::atomic<int> others{0};
    EXPECT_THROW(run_shares(3,
                            [&](size_t share) {
                                if (share == 0) throw std::runtime_error("here");
                                ++others;
                            }),
                 std::runtime_error);
    // Both other shares ran and were joined before the exception reached here, so the count is
    // exactly 2.
    EXPECT_EQ(others.load(), 2);
}

TEST(InShares, EveryItemOnceInAtMostFourSharesOfAtLeastTheLeast) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (const uint32_t count : {0u, 5u, 100u, 1001u}) {
        for (const size_t min_per_share : {1, 10, 100}) {
            SCOPED_TRACE(testing::Message() << count << " items, at least " << min_per_share << " per share");
            const size_t shares = share_count(count, min_per_share);
            EXPECT_GE(shares, 1u);
            EXPECT_LE(shares, std::min<size_t>(4, cores));
            // share_count caps shares at count / min_per_share, so each gets at least the minimum.
            // For example, 1001 items with at least 100 each give at most 4 shares of about 250.
            if (shares > 1) EXPECT_GE(count / shares, min_per_share);
            std::vector<std::atomic<int>> seen(count);
            in_shares(count, min_per_share, [&](uint32_t i) { ++seen[i]; });
            for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
        }
    }
}

}  // namespace
}  // namespace bcx
