/*
 * Every method takes the one mutex. open_stream, mark_ready and publish each end in flush_locked,
 * so whichever of ready, an open stream or a held event arrives last triggers delivery.
 * flush_locked copies all held events into every open stream's queue at once and wakes waiters.
 * wait then hands over a stream's whole queue under the same lock.
 */
#include "ui/http/event_hub.h"

#include <algorithm>

namespace bcx {

std::shared_ptr<EventHub::Stream> EventHub::open_stream() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(m_mutex);
    if (m_streams.size() >= kMaxStreams) {
        // The evicted stream lives on through its owner's shared_ptr. m_dropped makes its next
        // wait report closed, and the notify wakes it if it is waiting now.
        m_streams.front()->m_dropped = true;
        m_streams.erase(m_streams.begin());
        m_cv.notify_all();
    }
    m_streams.push_back(stream);
    flush_locked();
    return stream;
}

void EventHub::close_stream(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(m_mutex);
    std::erase(m_streams, stream);
    // Closing a stream that is not in the list still forgets ready once no stream remains.
    if (m_streams.empty()) m_ready = false;
}

void EventHub::mark_ready() {
    std::lock_guard lock(m_mutex);
    m_ready = true;
    flush_locked();
}

void EventHub::publish(HubEvent event) {
    std::lock_guard lock(m_mutex);
    m_pending.hold(std::move(event));
    flush_locked();
}

void EventHub::flush_locked() {
    if (!m_ready || m_streams.empty() || m_pending.empty()) return;
    // take empties the held buffer, so each event reaches only the streams open at this moment; a
    // stream opened later never sees it.
    const auto events = m_pending.take();
    for (auto& stream : m_streams) stream->m_queue.insert(stream->m_queue.end(), events.begin(), events.end());
    m_cv.notify_all();
}

EventHub::Batch EventHub::wait(Stream& stream, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, timeout, [&] { return m_closed || stream.m_dropped || !stream.m_queue.empty(); });
    Batch batch;
    batch.closed = m_closed || stream.m_dropped;
    batch.events.assign(std::make_move_iterator(stream.m_queue.begin()),
                        std::make_move_iterator(stream.m_queue.end()));
    stream.m_queue.clear();
    return batch;
}

void EventHub::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

size_t EventHub::open_streams() const {
    std::lock_guard lock(m_mutex);
    return m_streams.size();
}

bool EventHub::ready() const {
    std::lock_guard lock(m_mutex);
    return m_ready;
}

size_t EventHub::buffered() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

}  // namespace bcx
