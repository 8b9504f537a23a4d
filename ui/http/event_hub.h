// Back-end events on their way to the page's event streams.
//
// Events are delivered only while the page has said "ready" and at least one stream is open;
// until then they wait in a bounded buffer (oldest dropped first). When the last stream closes
// (the page went away or reloads) the hub forgets "ready", so a reloaded page gets what happened
// meanwhile once it says "ready" again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/bridge/page_protocol.h"

namespace bcx {

using HubEvent = PageEvent;

class EventHub {
public:
    static constexpr size_t kMaxBuffered = HeldEvents::kMaxHeld;
    // Open streams at once; a new one beyond this ends the oldest (a page reconnects on its own).
    static constexpr size_t kMaxStreams = 32;

    class Stream;

    // Opens a stream; it gets every event delivered from now until `close_stream`.
    std::shared_ptr<Stream> open_stream();
    void close_stream(const std::shared_ptr<Stream>& stream);

    void mark_ready();
    void publish(HubEvent event);

    struct Batch {
        std::vector<HubEvent> events;
        bool closed = false;  // the hub is shutting down or dropped this stream: end it
    };
    // Waits until the stream has events, the hub closes, or `timeout` passes.
    Batch wait(Stream& stream, std::chrono::milliseconds timeout);

    size_t open_streams() const;

    // Wakes every waiting stream for good.
    void close();

    bool ready() const;
    size_t buffered() const;

private:
    void flush_locked();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<Stream>> m_streams;
    HeldEvents m_pending;
    bool m_ready = false;
    bool m_closed = false;
};

class EventHub::Stream {
private:
    friend class EventHub;
    std::deque<HubEvent> m_queue;
    bool m_dropped = false;
};

}  // namespace bcx
