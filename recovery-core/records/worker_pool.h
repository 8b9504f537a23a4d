// Worker threads over the shares of one pass: each share's body runs on a thread of its own and
// talks to the calling thread through one queue, so that only the calling thread hands progress and
// rows on. Every started thread is joined before the pool returns, also when the calling thread
// leaves by an exception; an exception leaving a body is caught and marked, never let out of its
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "records/sinks.h"

namespace bcx {

class WorkerChannel;

// A share's way to the calling thread.
class WorkerLink {
public:
    WorkerLink(WorkerChannel& channel, size_t worker) : m_channel(channel), m_worker(worker) {}
    // The bytes of this share done so far; it replaces the share's previous figure.
    void progress(uint64_t done);
    void rows(std::vector<RecoverableFile> batch);

private:
    WorkerChannel& m_channel;
    size_t m_worker;
};

// Starts one worker thread; tests hand in one that fails.
using WorkerThreadStarter = std::function<std::thread(std::function<void()>)>;

struct WorkerPoolOptions {
    WorkerThreadStarter start;  // std::thread when empty
    // Asks the running shares to end early. Called when a body threw (on its thread), when a thread
    // could not be started, and when the calling thread leaves by an exception.
    std::function<void()> cut_short;
    // After a thread could not be started, progress and rows are no longer handed on.
    bool quiet_after_start_failure = false;
};

struct WorkerPoolOutcome {
    size_t started = 0;                        // shares 0 .. started-1 ran; the others never did
    std::vector<bool> panicked;                // per share: an exception left its body
    std::optional<std::string> start_failure;  // why the thread of share `started` could not start
};

// Runs body(i, link) for i in 0 .. shares-1, one thread each. The figures of the shares are summed
// (saturating) and given to `progress` as min(total, sum) of total; batches go to `flush`. Both are
// called on the calling thread only, until every share has ended.
WorkerPoolOutcome run_worker_pool(size_t shares, const std::function<void(size_t worker, WorkerLink& link)>& body,
                                  uint64_t total, const ByteProgressCallback& progress, const RowBatchCallback& flush,
                                  const WorkerPoolOptions& options = {});

}  // namespace bcx
