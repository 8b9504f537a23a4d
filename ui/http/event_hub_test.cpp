/*
 * Tests EventHub from one thread through drain, which waits zero milliseconds and so returns only
 * what is already queued. Only the close test blocks a second thread.
 */
#include "ui/http/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace bcx {
namespace {

using std::chrono::milliseconds;

std::vector<HubEvent> drain(EventHub& hub, EventHub::Stream& stream) { return hub.wait(stream, milliseconds(0)).events; }

HubEvent ev(std::string name, std::string payload = "null") { return {std::move(name), std::move(payload)}; }

TEST(EventHub, EventsWaitForReadyThenArriveInOrder) {
    EventHub hub;
    auto stream = hub.open_stream();
    hub.publish(ev("a", "1"));
    hub.publish(ev("b", R"({"x":2})"));
    EXPECT_TRUE(drain(hub, *stream).empty());
    // The hub is not ready, so nothing was delivered and both events are still held.
    EXPECT_EQ(hub.buffered(), 2u);

    hub.mark_ready();
    EXPECT_EQ(drain(hub, *stream), (std::vector<HubEvent>{ev("a", "1"), ev("b", R"({"x":2})")}));
    hub.publish(ev("c"));
    EXPECT_EQ(drain(hub, *stream), std::vector<HubEvent>{ev("c")});
    EXPECT_EQ(hub.buffered(), 0u);
}

TEST(EventHub, ReadyWithoutStreamKeepsEventsForTheNextStream) {
    EventHub hub;
    hub.mark_ready();
    hub.publish(ev("a"));
    EXPECT_EQ(hub.buffered(), 1u);
    auto stream = hub.open_stream();
    EXPECT_EQ(drain(hub, *stream), std::vector<HubEvent>{ev("a")});
}

TEST(EventHub, BufferKeepsTheNewestEvents) {
    EventHub hub;
    const size_t extra = 5;
    // Publishes kMaxBuffered + 5 events with payloads 0 to kMaxBuffered + 4. The five oldest fall
    // out, so the first one delivered carries payload "5".
    for (size_t i = 0; i < EventHub::kMaxBuffered + extra; ++i) hub.publish(ev("e", std::to_string(i)));
    hub.mark_ready();
    auto stream = hub.open_stream();
    const auto got = drain(hub, *stream);
    ASSERT_EQ(got.size(), EventHub::kMaxBuffered);
    EXPECT_EQ(got.front().payload_json, std::to_string(extra));
    EXPECT_EQ(got.back().payload_json, std::to_string(EventHub::kMaxBuffered + extra - 1));
}

TEST(EventHub, EveryOpenStreamGetsEachEvent) {
    EventHub hub;
    auto one = hub.open_stream();
    auto two = hub.open_stream();
    hub.mark_ready();
    hub.publish(ev("a"));
    EXPECT_EQ(drain(hub, *one), std::vector<HubEvent>{ev("a")});
    EXPECT_EQ(drain(hub, *two), std::vector<HubEvent>{ev("a")});
}

TEST(EventHub, LastStreamClosingForgetsReady) {
    EventHub hub;
    auto one = hub.open_stream();
    auto two = hub.open_stream();
    hub.mark_ready();
    hub.close_stream(one);
    EXPECT_TRUE(hub.ready());  // another page still listens
    hub.close_stream(two);
    EXPECT_FALSE(hub.ready());

    // A reloaded page gets what happened in between once it says ready again.
    hub.publish(ev("while-away"));
    auto reloaded = hub.open_stream();
    // Ready was forgotten, so opening a stream alone does not flush the held event.
    EXPECT_TRUE(drain(hub, *reloaded).empty());
    hub.mark_ready();
    EXPECT_EQ(drain(hub, *reloaded), std::vector<HubEvent>{ev("while-away")});
}

TEST(EventHub, CloseWakesAWaitingStream) {
    EventHub hub;
    auto stream = hub.open_stream();
    EventHub::Batch batch;
    // The waiter may block before or after close() runs. Either way the predicate sees m_closed,
    // so join returns long before the 60 s timeout.
    std::thread waiter([&] { batch = hub.wait(*stream, milliseconds(60'000)); });
    hub.close();
    waiter.join();
    EXPECT_TRUE(batch.closed);
    // Closing lasts for good: a later wait returns at once, still marked closed.
    EXPECT_TRUE(hub.wait(*stream, milliseconds(60'000)).closed);
}

TEST(EventHub, OpeningMoreThanTheCapEndsTheOldestStream) {
    EventHub hub;
    std::vector<std::shared_ptr<EventHub::Stream>> streams;
    // The 33rd open evicts streams[0], leaving 32 open.
    for (size_t i = 0; i < EventHub::kMaxStreams + 1; ++i) streams.push_back(hub.open_stream());
    EXPECT_EQ(hub.open_streams(), EventHub::kMaxStreams);
    EXPECT_TRUE(hub.wait(*streams[0], std::chrono::milliseconds(0)).closed);
    EXPECT_FALSE(hub.wait(*streams[1], std::chrono::milliseconds(0)).closed);
    hub.mark_ready();
    hub.publish(HubEvent{"e", "1"});
    EXPECT_EQ(hub.wait(*streams.back(), std::chrono::milliseconds(0)).events, (std::vector<HubEvent>{{"e", "1"}}));
    // The evicted stream is no longer in the hub's list, so it gets nothing from later publishes.
    EXPECT_TRUE(hub.wait(*streams[0], std::chrono::milliseconds(0)).events.empty());
}

}  // namespace
}  // namespace bcx
