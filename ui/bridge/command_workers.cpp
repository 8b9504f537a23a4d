/*
 * Runs jobs on a fixed pool of threads that share one queue under one mutex. post appends a job
 * and wakes one thread. stop sets the flag, wakes all threads and joins them. Each thread leaves
 * its loop only once the queue is empty, so jobs queued before stop still run.
 */
#include "ui/bridge/command_workers.h"

#include <utility>

namespace bcx {

CommandWorkers::CommandWorkers(size_t threads) {
    for (size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { loop(); });
}

CommandWorkers::~CommandWorkers() { stop(); }

void CommandWorkers::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_one();
}

void CommandWorkers::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Swapped out under the lock, so a second stop finds no threads left to join.
        threads.swap(m_threads);
    }
    m_cv.notify_all();
    for (auto& t : threads) t.join();
}

void CommandWorkers::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            // Empty here only when stopping.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace bcx
