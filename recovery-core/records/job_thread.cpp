/*
 * Runs posted jobs on one worker over a bounded deque, guarded by one mutex and one condition
 * variable that every change notifies. post waits for room. run takes jobs from the front and sets
 * m_busy while a job runs outside the lock. drain waits until the queue is empty and nothing is
 * busy. The first exception is kept and the queue is cleared, and post drops jobs until drain
 * rethrows it.
 */
#include "records/job_thread.h"

#include <system_error>
#include <utility>

namespace bcx {

// A bound of 0 becomes 1, since size() < 0 never holds and post would wait until an error.
JobThread::JobThread(size_t max_waiting) : m_max_waiting(max_waiting == 0 ? 1 : max_waiting) {
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: post() runs each job itself.
    }
}

JobThread::~JobThread() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    // joinable is false when the thread never started.
    if (m_thread.joinable()) m_thread.join();
}

void JobThread::post(std::function<void()> job) {
    if (!m_thread.joinable()) {
        if (!m_error) {
            try {
                job();
            } catch (...) {
                m_error = std::current_exception();
            }
        }
        return;
    }
    std::unique_lock lock(m_mutex);
    // Waking on m_error too lets a producer blocked on a full queue return once a job has failed.
    m_changed.wait(lock, [this] { return m_jobs.size() < m_max_waiting || m_error; });
    if (m_error) return;
    m_jobs.push_back(std::move(job));
    lock.unlock();
    m_changed.notify_all();
}

void JobThread::drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return (m_jobs.empty() && !m_busy) || m_error; });
    // exchange clears the error, so later posts queue and run again.
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
}

void JobThread::run() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return !m_jobs.empty() || m_closing; });
        // Jobs still waiting at the end belong to a producer that is leaving: they are dropped.
        if (m_closing) {
            m_jobs.clear();
            return;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        // Destroying the job before relocking runs its captures' destructors outside the mutex.
        job = nullptr;
        lock.lock();
        m_busy = false;
        // Only the first error is kept; clearing the queue is why jobs posted after the failing
        // one never run.
        if (error && !m_error) {
            m_error = error;
            m_jobs.clear();
        }
        m_changed.notify_all();
    }
}

}  // namespace bcx
