// SIGINT and SIGTERM, taken by one thread: the first asks the host to close, a second means the
// user will not wait for a slow command to finish.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace bcx {

// Blocks the stop signals in the calling thread (and so in every thread started after it) and
// sends one that lands on a thread started earlier by a library on to the waiting thread. Call
// first in main.
sigset_t block_stop_signals();

class StopSignalThread {
public:
    // A second signal ends the process with 128 + the signal, through `end_now` when given.
    StopSignalThread(sigset_t stop_signals, std::function<void()> request_close,
                     std::function<void(int)> end_now = {});
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

    // Ends the thread without acting on a signal; once, before the object goes.
    void stop();

private:
    std::atomic<bool> m_shutting_down{false};
    std::thread m_thread;
};

}  // namespace bcx
