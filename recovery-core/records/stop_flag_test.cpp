/*
 * Checks that copies of a stop flag share one boolean: it starts clear, stopping twice is
 * harmless, every holder then sees it set, and it lives on after the handle that made it.
 */
#include "records/stop_flag.h"

#include <gtest/gtest.h>

#include <thread>

namespace bcx {
namespace {

TEST(StopFlag, StartsClearAndSetsOnceForEveryHolder) {
    StopFlag a = new_stop_flag();
    StopFlag b = a;
    EXPECT_FALSE(is_stop_requested(b));
    EXPECT_TRUE(ensure_not_stopped(a).ok());
    request_stop(a);
    request_stop(a);
    EXPECT_TRUE(is_stop_requested(b));
    auto r = ensure_not_stopped(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_display(r.error()), "Scan stopped");
}

TEST(StopFlag, OutlivesTheHandleThatMadeIt) {
    std::optional<StopFlag> owner = new_stop_flag();
    StopFlag worker_copy = *owner;
    std::thread t([f = worker_copy] {
        while (!f.is_stop_requested()) std::this_thread::yield();
    });
    owner->request_stop();
    // Dropping the owner before the join shows that the worker's copy alone keeps the shared
    // boolean alive.
    owner.reset();
    t.join();
    EXPECT_TRUE(worker_copy.is_stop_requested());
    EXPECT_FALSE(new_stop_flag().is_stop_requested());
}

}  // namespace
}  // namespace bcx
