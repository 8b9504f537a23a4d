// One thread that runs jobs in the order they were posted, so a producer can hand slow follow-up
// work on and go on with its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace bcx {

class JobThread {
public:
    // At most `max_waiting` jobs wait; post() blocks beyond that, so a slow consumer holds back the
    // producer instead of piling up memory. Without a thread (it could not start) jobs run in post().
    explicit JobThread(size_t max_waiting = 64);
    // Waits for the running job; jobs still waiting are dropped (drain() first to run them).
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void post(std::function<void()> job);
    // Waits until every posted job has run; an exception a job threw leaves here (the first one),
    // and the jobs after it did not run.
    void drain();

private:
    void run();

    size_t m_max_waiting;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_closing = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

}  // namespace bcx
