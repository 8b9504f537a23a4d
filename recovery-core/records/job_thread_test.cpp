/*
 * Exercises JobThread's ordering, its error hand-over, its back-pressure and its shutdown, using
 * small queue bounds. Promises hold the worker inside a job so that chosen queue states are
 * reached on purpose.
 */
#include "records/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bcx {
namespace {

TEST(JobThread, RunsJobsInTheOrderPostedAndDrainWaitsForThem) {
    // With a bound of 4, a thousand posts make the producer block many times, yet the order must
    // still hold.
    JobThread jobs(4);
    std::vector<int> ran;  // only the job thread writes it before drain()
    for (int i = 0; i < 1000; ++i) jobs.post([&ran, i] { ran.push_back(i); });
    jobs.drain();
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(JobThread, AThrownErrorLeavesAtDrainAndTheJobsAfterItDoNotRun) {
    JobThread jobs(2);
    std::atomic<int> after{0};
    jobs.post([] { throw std::runtime_error("batch failed"); });
    // With a bound of 2, these posts may wait behind the throwing job. Anything queued is cleared
    // when it throws, and later posts are dropped, so none of them run.
    for (int i = 0; i < 10; ++i) jobs.post([&after] { ++after; });
    EXPECT_THROW(jobs.drain(), std::runtime_error);
    EXPECT_EQ(after.load(), 0);
    // The error was handed over once; the thread takes jobs again.
    jobs.post([&after] { ++after; });
    jobs.drain();
    EXPECT_EQ(after.load(), 1);
}

TEST(JobThread, AProducerWaitsWhileTheQueueIsFull) {
    JobThread jobs(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> all_posted{false};
    std::thread producer([&] {
        jobs.post([released] { released.wait(); });  // runs, and holds the thread
        jobs.post([] {});                            // waits in the queue
        // The first job holds the worker and the second fills the single slot, so this post blocks
        // until the release.
        jobs.post([] {});                            // no room: waits for the first job
        all_posted = true;
    });
    // The 50 ms pause gives the producer time to reach the blocked post before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(all_posted.load());
    release.set_value();
    producer.join();
    EXPECT_TRUE(all_posted.load());
    jobs.drain();
}

TEST(JobThread, EndingWaitsForTheRunningJobAndRunsNoWaitingOneAfterIt) {
    std::atomic<int> ran{0};
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    {
        JobThread jobs(8);
        jobs.post([&started, released, &ran] {
            started.set_value();
            released.wait();
            ++ran;
        });
        started.get_future().wait();
        for (int i = 0; i < 5; ++i) jobs.post([&ran, &ended] {
            EXPECT_FALSE(ended.load());
            ++ran;
        });
        // After the release, the destructor may set m_closing before or between the waiting jobs,
        // so from 1 to 6 jobs run. The ended flag checks that none run after the destructor
        // returns.
        release.set_value();
    }
    ended = true;
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), 6);
}

}  // namespace
}  // namespace bcx
