#include "program/stop_signals.h"

#include <pthread.h>

#include <cstdlib>
#include <utility>

namespace bcx {

namespace {

// Libraries that the window host links may start a thread before main() blocks the stop signals;
// a signal that lands on such a thread is sent on to the thread that waits for it.
std::atomic<pthread_t> g_signal_thread{};

void forward_stop_signal(int sig) {
    const pthread_t target = g_signal_thread.load();
    if (target == pthread_t{}) std::_Exit(128 + sig);
    pthread_kill(target, sig);
}

}  // namespace

sigset_t block_stop_signals() {
    // Signals are taken by one thread with sigwait, so they are blocked before any thread exists
    // and every later thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    struct sigaction forward {};
    forward.sa_handler = forward_stop_signal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
    return stop_signals;
}

StopSignalThread::StopSignalThread(sigset_t stop_signals, std::function<void()> request_close,
                                   std::function<void(int)> end_now)
    : m_thread([this, stop_signals, request_close = std::move(request_close), end_now = std::move(end_now)] {
          bool asked = false;
          for (;;) {
              int sig = 0;
              if (sigwait(&stop_signals, &sig) != 0 || m_shutting_down) return;
              if (asked) {
                  if (end_now) end_now(128 + sig);
                  std::_Exit(128 + sig);
              }
              asked = true;
              request_close();
          }
      }) {
    g_signal_thread = m_thread.native_handle();
}

void StopSignalThread::stop() {
    m_shutting_down = true;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

}  // namespace bcx
