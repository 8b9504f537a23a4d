// The threads a host runs page commands on: a fixed number, since commands may block for a long
// time (a recovery) while polls must keep going on the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bcx {

class CommandWorkers {
public:
    explicit CommandWorkers(size_t threads);
    ~CommandWorkers();

    CommandWorkers(const CommandWorkers&) = delete;
    CommandWorkers& operator=(const CommandWorkers&) = delete;

    // Runs `job` on a free thread, or once one is free; ignored once stopping.
    void post(std::function<void()> job);
    // Finishes the jobs already queued, then joins. From any thread but a worker; idempotent.
    void stop();

private:
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace bcx
