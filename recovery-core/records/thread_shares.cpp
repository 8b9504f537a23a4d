/*
 * Splits one job into shares: share 0 runs on the caller and each other share runs on its own
 * thread. A share that did not finish on its thread runs again on the caller once all threads are
 * joined.
 */
#include "records/thread_shares.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace bcx {

void run_shares(size_t shares, const std::function<void(size_t share)>& body) {
    if (shares == 0) return;
    std::vector<std::thread> threads;
    // Uses char rather than vector<bool>, so each thread writes its own byte instead of sharing
    // packed bits with its neighbours.
    std::vector<char> done(shares, 0);  // written by one thread each
    for (size_t share = 1; share < shares; ++share) {
        try {
            threads.emplace_back([&, share] {
                try {
                    body(share);
                    done[share] = 1;
                } catch (...) {
                }
            });
        } catch (const std::system_error&) {
            // Later shares get no thread and their done flag stays 0, so the last loop runs them
            // here.
            break;
        }
    }
    std::exception_ptr failed;
    try {
        body(0);
    } catch (...) {
        failed = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    if (failed) std::rethrow_exception(failed);
    for (size_t share = 1; share < shares; ++share)
        if (!done[share]) body(share);
}

void run_jobs(const std::vector<std::function<void()>>& jobs) {
    run_shares(jobs.size(), [&](size_t job) { jobs[job](); });
}

}  // namespace bcx
