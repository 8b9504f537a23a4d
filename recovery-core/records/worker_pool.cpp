/*
 * Runs one thread per share and funnels their progress figures and row batches through a single
 * mutex-guarded queue. The calling thread drains that queue until every share has signed off. Each
 * started share, and each share that never started, decrements the channel's sender count exactly
 * once, and that is what ends the receive loop. JoinedThreads joins the threads on every exit,
 * calling cut_short first when the calling thread leaves by an exception. Exceptions thrown by
 * bodies become per-share flags, read only after the join.
 */
#include "records/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>

#include "records/byte_reader.h"

namespace bcx {

namespace {

// A share's latest figure, tagged with its index so the caller replaces the right slot.
struct ProgressMessage {
    size_t worker = 0;
    uint64_t done = 0;
};
using WorkerMessage = std::variant<ProgressMessage, std::vector<RecoverableFile>>;

}  // namespace

// Unbounded, so a sender never waits for the calling thread.
class WorkerChannel {
public:
    explicit WorkerChannel(size_t senders) : m_senders(senders) {}
    void send(WorkerMessage message) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(message));
        }
        m_ready.notify_one();
    }
    void sender_done() {
        {
            std::lock_guard lock(m_mutex);
            --m_senders;
        }
        m_ready.notify_one();
    }
    // Nothing once every sender is done and the queue is empty.
    std::optional<WorkerMessage> receive() {
        std::unique_lock lock(m_mutex);
        // Waking with m_senders at 0 and an empty queue is how the caller learns the pass is over.
        // Messages queued before the last sender_done are still returned first.
        m_ready.wait(lock, [&] { return !m_queue.empty() || m_senders == 0; });
        if (m_queue.empty()) return std::nullopt;
        WorkerMessage message = std::move(m_queue.front());
        m_queue.pop_front();
        return message;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<WorkerMessage> m_queue;
    size_t m_senders;
};

void WorkerLink::progress(uint64_t done) { m_channel.send(ProgressMessage{m_worker, done}); }

void WorkerLink::rows(std::vector<RecoverableFile> batch) { m_channel.send(std::move(batch)); }

namespace {

// Joins every started thread however the pool is left; a joinable std::thread would end the process
// when destroyed.
struct JoinedThreads {
    std::vector<std::thread> threads;
    // Refers to options.cut_short, which outlives this object.
    const std::function<void()>& cut_short;
    bool joined = false;
    void join() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        joined = true;
    }
    ~JoinedThreads() {
        // Reaching here unjoined means run_worker_pool is being left by an exception, for example
        // from progress or flush. The shares are asked to stop before being waited on, and since
        // the queue is unbounded their sends cannot block this join.
        if (joined) return;
        if (cut_short) cut_short();
        join();
    }
};

}  // namespace

WorkerPoolOutcome run_worker_pool(size_t shares, const std::function<void(size_t worker, WorkerLink& link)>& body,
                                  uint64_t total, const ByteProgressCallback& progress, const RowBatchCallback& flush,
                                  const WorkerPoolOptions& options) {
    WorkerPoolOutcome outcome;
    outcome.panicked.assign(shares, false);
    // Each thread writes only its own flag; they are read after the joins.
    std::vector<char> panicked(shares, 0);
    WorkerChannel channel(shares);
    // Declared after channel and panicked, so it is destroyed, and the threads joined, before
    // anything the threads refer to.
    JoinedThreads workers{{}, options.cut_short};
    workers.threads.reserve(shares);
    for (size_t i = 0; i < shares; ++i) {
        auto run = [&, i] {
            try {
                WorkerLink link(channel, i);
                body(i, link);
            } catch (...) {
                panicked[i] = 1;
                if (options.cut_short) options.cut_short();
            }
            // Outside the try, so a share that threw still signs off and the receive loop can end.
            channel.sender_done();
        };
        try {
            workers.threads.push_back(options.start ? options.start(run) : std::thread(run));
        } catch (const std::exception& e) {
            outcome.start_failure = e.what();
        } catch (...) {
            outcome.start_failure = "unknown error";
        }
        if (outcome.start_failure) {
            // This share and the ones after it never run: their senders are gone.
            for (size_t k = i; k < shares; ++k) channel.sender_done();
            if (options.cut_short) options.cut_short();
            break;
        }
    }
    outcome.started = workers.threads.size();

    const bool quiet = outcome.start_failure && options.quiet_after_start_failure;
    std::vector<uint64_t> figures(shares, 0);
    while (auto message = channel.receive()) {
        // Messages are still drained while quiet, because only the last sender signing off ends
        // the loop. Receiving starts only after the start loop, so quiet also drops whatever
        // earlier shares sent before the failure.
        if (quiet) continue;
        if (auto* p = std::get_if<ProgressMessage>(&*message)) {
            // Each figure replaces the share's previous one. For example, three shares at 40 sum
            // to 120, which is shown as 100 of a total of 100.
            figures[p->worker] = p->done;
            uint64_t sum = 0;
            for (uint64_t f : figures) sum = saturating_add(sum, f);
            if (progress) progress(std::min(total, sum), total);
        } else if (flush) {
            flush(std::move(std::get<std::vector<RecoverableFile>>(*message)));
        }
    }
    // The join orders the threads' flag writes before the reads below.
    workers.join();
    for (size_t i = 0; i < shares; ++i) outcome.panicked[i] = panicked[i] != 0;
    return outcome;
}

}  // namespace bcx
