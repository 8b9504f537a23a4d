/*
 * Exercises run_worker_pool by checking that callbacks run only on the calling thread, that
 * figures are replaced and clamped, that a throwing body is flagged, and that a starter failing on
 * its second call is handled in both quiet and non-quiet modes.
 */
#include "records/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>

namespace bcx {
namespace {

// A single row with the given id, so each flushed batch can be traced back to its share.
std::vector<RecoverableFile> batch_of(std::string id) {
    RecoverableFile f;
    f.id = std::move(id);
    return {f};
}

TEST(WorkerPool, ProgressIsTheSumOfEachSharesLatestFigureAndRowsReachTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> ids;
    bool off_thread_call = false;
    const WorkerPoolOutcome pool = run_worker_pool(
        3,
        [](size_t i, WorkerLink& link) {
            link.progress(10);
            link.rows(batch_of("share" + std::to_string(i)));
            link.progress(40);  // replaces 10
        },
        100,
        [&](uint64_t done, uint64_t total) {
            // Both callbacks record whether they ever ran on a thread other than the one that
            // called run_worker_pool.
            off_thread_call |= std::this_thread::get_id() != caller;
            progress.emplace_back(done, total);
        },
        [&](std::vector<RecoverableFile> rows) {
            off_thread_call |= std::this_thread::get_id() != caller;
            ids.push_back(rows.at(0).id);
        });
    EXPECT_FALSE(off_thread_call);
    EXPECT_EQ(pool.started, 3u);
    EXPECT_EQ(pool.panicked, (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(pool.start_failure);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"share0", "share1", "share2"}));
    // There is one progress callback per progress message, two per share. The last message
    // received is some share's 40, sent after every other share's 40, so it shows min(100, 120).
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress.back(), std::make_pair(uint64_t{100}, uint64_t{100})) << "3 x 40 shown as the total";
}

TEST(WorkerPool, ThrowingShareIsMarkedAndCutsTheOthersShort) {
    std::atomic<bool> cut{false};
    std::atomic<int> finished{0};
    WorkerPoolOptions options;
    // Set from the throwing share's thread, hence atomic.
    options.cut_short = [&] { cut = true; };
    const WorkerPoolOutcome pool = run_worker_pool(
        3,
        [&](size_t i, WorkerLink&) {
            if (i == 1) throw std::runtime_error("device fell over");
            // The other shares never look at cut, so both run to the end.
            ++finished;
        },
        1, {}, {}, options);
    EXPECT_EQ(pool.panicked, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(cut);
    EXPECT_EQ(finished.load(), 2) << "every other share ran and was joined";
}

TEST(WorkerPool, ThreadThatCannotStart) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        size_t calls = 0;
        std::atomic<bool> cut{false};
        WorkerPoolOptions options;
        // The first call starts share 0, the second throws so share 1 fails, and share 2 is never
        // tried. calls needs no atomic because the starter runs only on the calling thread.
        options.start = [&](std::function<void()> run) -> std::thread {
            if (++calls == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(run));
        };
        options.cut_short = [&] { cut = true; };
        options.quiet_after_start_failure = quiet;
        size_t flushed = 0;
        const WorkerPoolOutcome pool = run_worker_pool(
            3, [](size_t, WorkerLink& link) { link.rows(batch_of("a")); }, 1, {},
            [&](std::vector<RecoverableFile>) { ++flushed; }, options);
        // Only share 0 ran, and start_failure holds the text of the thrown system_error.
        EXPECT_EQ(pool.started, 1u);
        ASSERT_TRUE(pool.start_failure);
        EXPECT_NE(pool.start_failure->find("Resource temporarily unavailable"), std::string::npos) << *pool.start_failure;
        EXPECT_TRUE(cut);
        // Share 0 sends one batch; quiet mode discards it while still draining the queue.
        EXPECT_EQ(flushed, quiet ? 0u : 1u);
    }
}

}  // namespace
}  // namespace bcx
