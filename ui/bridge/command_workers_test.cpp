/*
 * Checks that a blocked job leaves the other worker running, and that stop runs every queued job
 * and drops any later post.
 */
#include "ui/bridge/command_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bcx {
namespace {

using namespace std::chrono_literals;

// A command that blocks holds one thread; the next command runs on another meanwhile.
TEST(CommandWorkers, ABlockedCommandLeavesTheOthersRunning) {
    CommandWorkers workers(2);
    std::mutex mutex;
    std::condition_variable cv;
    bool quick_done = false;
    bool slow_saw_quick = false;
    workers.post([&] {
        std::unique_lock lock(mutex);
        // quick_done can only turn true if a second thread runs the next job while this one
        // blocks.
        slow_saw_quick = cv.wait_for(lock, 10s, [&] { return quick_done; });
    });
    workers.post([&] {
        std::lock_guard lock(mutex);
        quick_done = true;
        cv.notify_all();
    });
    workers.stop();
    EXPECT_TRUE(slow_saw_quick);
}

TEST(CommandWorkers, StopFinishesWhatIsQueuedAndTakesNothingAfter) {
    std::atomic<int> ran{0};
    CommandWorkers workers(1);
    for (int i = 0; i < 20; ++i) workers.post([&] { ++ran; });
    workers.stop();
    EXPECT_EQ(ran, 20);
    // Posted after stop, so it is dropped, and the second stop has no threads to join.
    workers.post([&] { ++ran; });
    workers.stop();
    EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace bcx
