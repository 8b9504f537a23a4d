/*
 * Tests the change filter with a table of events and a stubbed backing probe. It tests the watcher
 * with a scripted source that hands out queued events and then blocks, as the kernel stream does.
 * RecordingSink collects emissions under a mutex so the test thread can wait for a given count. A
 * last test, run only as root, attaches and detaches a real loop disk to check that kernel events
 * get through.
 */
#include "app/disk_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

#include "app/test_support.h"

namespace bcx {
namespace {

using namespace std::chrono_literals;

class RecordingSink final : public EventSink {
public:
    void emit(const std::string& name, const std::string& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(name + " " + payload);
        m_cv.notify_all();
    }
    // The events once `count` have arrived, or what came within the time.
    std::vector<std::string> wait_for(size_t count, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wakeups. On timeout, the events received so far
        // are returned, so a missing event shows up as a short vector in the comparison.
        m_cv.wait_for(lock, within, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

// Hands out scripted events, then blocks until released (as a real source waits for the kernel).
class ScriptedSource final : public DeviceEventSource {
public:
    struct Control {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<DeviceEvent> events;
        bool closed = false;
    };
    explicit ScriptedSource(std::shared_ptr<Control> c) : m_c(std::move(c)) {}
    std::optional<DeviceEvent> next() override {
        std::unique_lock lock(m_c->mutex);
        // next returns nothing only when the source is both closed and empty; queued events are
        // still handed out after close.
        m_c->cv.wait(lock, [&] { return !m_c->events.empty() || m_c->closed; });
        if (m_c->events.empty()) return std::nullopt;
        DeviceEvent e = m_c->events.front();
        m_c->events.pop_front();
        return e;
    }

private:
    std::shared_ptr<Control> m_c;
};

DeviceEvent disk(const char* action, const char* name = "sdb") { return {action, "block", "disk", name}; }

TEST(DiskChangeFilter, OnlyDisksArrivingOrLeavingChangeTheList) {
    bool backing = false;
    // loop0 starts in the backed set, as loops_with_backing_files would report it. backing is
    // captured by reference, so each case sets what the probe answers.
    DiskChangeFilter filter([&](const std::string&) { return backing; }, {"loop0"});
    struct Case {
        const char* name;
        DeviceEvent event;
        bool backing_now;
        bool emits;
    };
    const Case cases[] = {
        {"disk added", disk("add"), false, true},
        {"disk removed", disk("remove"), false, true},
        {"disk changed", disk("change"), false, false},
        {"partition added", {"add", "block", "partition", "sdb1"}, false, false},
        {"other subsystem", {"add", "usb", "usb_device", "1-1"}, false, false},
        {"loop gains a backing file", disk("change", "loop1"), true, true},
        {"loop changes, still backed", disk("change", "loop1"), true, false},
        {"loop loses its backing file", disk("change", "loop1"), false, true},
        {"loop changes, still unbacked", disk("change", "loop1"), false, false},
        {"loop backed at start loses it", disk("change", "loop0"), false, true},
    };
    // All cases share one filter and run in order, so each loop1 row depends on the rows before
    // it: loop1 gains its file, keeps it, loses it, then stays unbacked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backing = c.backing_now;
        EXPECT_EQ(filter.changes_disk_list(c.event), c.emits);
    }
}

TEST(DiskDeviceWatch, EmitsNullPayloadsForArrivalAndRemovalOnItsOwnThread) {
    auto control = std::make_shared<ScriptedSource::Control>();
    int opened = 0;
    RecordingSink sink;
    {
        DiskDeviceWatch watch;
        auto factory = [&]() -> std::unique_ptr<DeviceEventSource> {
            ++opened;
            return std::make_unique<ScriptedSource>(control);
        };
        // start must already have opened the source when it returns, so opened is 1 without
        // waiting for the thread.
        watch.start(sink, factory, DiskChangeFilter([](const std::string&) { return false; }, {}));
        EXPECT_EQ(opened, 1) << "the source must be listening once start returns";
        // A second start with the same factory must do nothing, which the check of opened after
        // the events confirms.
        watch.start(sink, factory, DiskChangeFilter([](const std::string&) { return false; }, {}));
        {
            std::lock_guard lock(control->mutex);
            // Of these four events, only the add and remove of sdb pass the filter, hence two
            // emissions. The change is on a non-loop disk, and the partition has the wrong
            // devtype.
            control->events = {disk("add"), disk("change"), {"add", "block", "partition", "sdb1"}, disk("remove")};
            control->cv.notify_all();
        }
        EXPECT_EQ(sink.wait_for(2), (std::vector<std::string>{"disk-devices-changed null",
                                                               "disk-devices-changed null"}));
        EXPECT_EQ(opened, 1) << "a second start must not start a second watcher";
        bool named = false;
        // Each thread's name is read from its comm file under /proc/self/task, where Linux keeps
        // at most 15 characters; that is the length of the name the watcher sets.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            named = named || name == "disk-device-wat";
        }
        EXPECT_TRUE(named);
        // An event read after the watch is gone goes nowhere.
    }
    // With the watch destroyed, the thread, still blocked in next, takes this add, finds the sink
    // cleared and returns without touching the RecordingSink. closed lets next return nothing
    // should the thread call it again.
    std::lock_guard lock(control->mutex);
    control->events = {disk("add")};
    control->closed = true;
    control->cv.notify_all();
}

// The kernel's own events for a real loop disk, as root.
TEST(DiskDeviceWatch, LiveLoopAttachAndDetachAreSeen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    testing::TempDir dir;
    const auto image = dir.path() / "disk.img";
    std::ofstream(image, std::ios::binary).close();
    // An empty 1 MiB file is enough for losetup to attach.
    std::filesystem::resize_file(image, 1 << 20);
    RecordingSink sink;
    DiskDeviceWatch watch;
    watch.start(sink);
    std::string loop;
    // losetup -f --show picks a free loop disk, attaches the image and prints the device path. Any
    // failure leaves loop empty, which skips the test.
    if (FILE* p = popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r")) {
        char buf[128] = {};
        if (fgets(buf, sizeof buf, p)) loop = buf;
        pclose(p);
    }
    while (!loop.empty() && (loop.back() == '\n')) loop.pop_back();
    if (loop.empty()) GTEST_SKIP() << "no loop device could be attached";
    // The attach's events are waited for first, so the detach can be counted on top of however
    // many arrived.
    const auto after_attach = sink.wait_for(1, 5s);
    const int detached = std::system(("losetup -d " + loop).c_str());
    ASSERT_EQ(detached, 0);
    // This skip comes only after detaching, so the loop disk is never left attached.
    if (after_attach.empty()) GTEST_SKIP() << "the kernel delivers no device events here";
    // Other programs may attach loop disks meanwhile: at least the detach must have been seen.
    EXPECT_GE(sink.wait_for(after_attach.size() + 1, 5s).size(), after_attach.size() + 1)
        << "detaching " << loop << " gave no event";
}

}  // namespace
}  // namespace bcx
