// The cancel signal of one piece of long work: a shared boolean that only goes from false to true.
#pragma once

#include <atomic>
#include <memory>

#include "records/errors.h"

namespace bcx {

class StopFlag {
public:
    bool is_stop_requested() const { return m_flag->load(std::memory_order_relaxed); }
    void request_stop() const { m_flag->store(true, std::memory_order_seq_cst); }
    // Hot loops may test the boolean directly.
    const std::atomic<bool>& raw() const { return *m_flag; }

private:
    friend StopFlag new_stop_flag();
    explicit StopFlag(std::shared_ptr<std::atomic<bool>> f) : m_flag(std::move(f)) {}
    std::shared_ptr<std::atomic<bool>> m_flag;
};

inline StopFlag new_stop_flag() { return StopFlag(std::make_shared<std::atomic<bool>>(false)); }
inline bool is_stop_requested(const StopFlag& f) { return f.is_stop_requested(); }
inline void request_stop(const StopFlag& f) { f.request_stop(); }

// True when there is a stop flag and it is set. Loops that may meet one failed read after another
// (each can take seconds on a failing disk) ask it before every read.
inline bool stop_requested(const StopFlag* stop) { return stop && stop->is_stop_requested(); }

// `Stopped` when the flag is set; the scan engine calls it between steps and units of work.
inline Result<void, CoreError> ensure_not_stopped(const StopFlag& f) {
    if (f.is_stop_requested()) return err(CoreError::stopped());
    return {};
}

}  // namespace bcx
