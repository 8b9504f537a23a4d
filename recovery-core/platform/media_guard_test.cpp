/*
 * Exercises MediaGuard with made-up device numbers, so that a place and a medium match only when
 * they name the same number. The tests check three things. Each side is refused while the other
 * holds the same medium and is still admitted on a different one. Releasing Holds, by scope or by
 * a WriterPlaces being destroyed, frees the medium again. Under concurrent starts from several
 * threads, a scan and a write never both hold the medium at the same moment.
 */
#include "platform/media_guard.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bcx {
namespace {

// Device numbers no system here has: each is only itself.
const dev_t kVolume = makedev(250, 1);
const dev_t kOther = makedev(250, 2);

// A folder on that device, its mount unknown.
FilePlace place_on(dev_t dev) { return FilePlace{dev, std::nullopt}; }

// Only the block device number is set; every other field of the medium keeps its default.
ScannedMedium medium_of(dev_t dev) {
    ScannedMedium m;
    m.block = dev;
    return m;
}

TEST(MediaGuard, AWriteAndAScanNeverMeetOnOneMedium) {
    MediaGuard guard;
    const SystemRoot system;
    {
        auto writing = guard.begin_writing(place_on(kVolume), "recovered files to /mnt/usb/out", system);
        ASSERT_TRUE(writing.ok());
        // The write's Hold in `writing` is still alive here, so a scan of the same device must be
        // refused.
        const auto refused = guard.begin_reading(medium_of(kVolume), system);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(core_error_display(refused.error()),
                  "This volume cannot be scanned while the program writes recovered files to /mnt/usb/out; scan it "
                  "once that has ended");
        // The Hold inside this temporary Result ends with the full expression, so it leaves
        // nothing registered afterwards.
        EXPECT_TRUE(guard.begin_reading(medium_of(kOther), system).ok());
    }
    {
        auto reading = guard.begin_reading(medium_of(kVolume), system);
        ASSERT_TRUE(reading.ok());
        // Only `reading` is live: the admitted read on kOther in the block above has already
        // ended.
        EXPECT_EQ(guard.being_read().size(), 1u);
        const auto refused = guard.begin_writing(place_on(kVolume), "a report to /mnt/usb/r.csv", system);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, CoreErrorKind::OutputOnVolumeBeingRead);
        EXPECT_TRUE(guard.begin_writing(place_on(kOther), "a report to /home/r.csv", system).ok());
    }
    // Each side's end frees the medium for the other.
    EXPECT_TRUE(guard.being_read().empty());
    EXPECT_TRUE(guard.begin_writing(place_on(kVolume), "a report", system).ok());
    EXPECT_TRUE(guard.begin_reading(medium_of(kVolume), system).ok());
}

TEST(MediaGuard, WriterPlacesHoldEachFileSystemOnceUntilTheyEnd) {
    MediaGuard guard;
    const SystemRoot system;
    {
        WriterPlaces places(&guard, "scan-time snapshots to /cache", system);
        EXPECT_TRUE(places.hold(place_on(kVolume)).ok());
        // A second hold of the same place returns success without registering anything new.
        EXPECT_TRUE(places.hold(place_on(kVolume)).ok());
        EXPECT_TRUE(places.hold(place_on(kOther)).ok());
        EXPECT_FALSE(guard.begin_reading(medium_of(kVolume), system).ok());
        EXPECT_FALSE(guard.begin_reading(medium_of(kOther), system).ok());
    }
    // Destroying `places` released both of its Holds, so kVolume can be scanned again.
    EXPECT_TRUE(guard.begin_reading(medium_of(kVolume), system).ok());
    // Without a guard nothing is held or refused.
    WriterPlaces unguarded(nullptr, "recovered files");
    EXPECT_TRUE(unguarded.hold(place_on(kVolume)).ok());
}

// Scans and writes started at once from many threads: at no moment is a write and a scan of one
// medium both under way.
TEST(MediaGuard, RacingStartsNeverOverlap) {
    MediaGuard guard;
    const SystemRoot system;
    std::atomic<int> reading{0}, writing{0}, overlaps{0};
    auto run = [&](bool scan) {
        for (int i = 0; i < 300; ++i) {
            // `held` is destroyed at the end of each iteration, releasing its registration before
            // the next attempt.
            auto held = scan ? guard.begin_reading(medium_of(kVolume), system)
                             : guard.begin_writing(place_on(kVolume), "recovered files", system);
            if (!held.ok()) continue;
            std::atomic<int>& mine = scan ? reading : writing;
            const std::atomic<int>& theirs = scan ? writing : reading;
            ++mine;
            // The counters rise only while a Hold is alive, so a nonzero count on the other side
            // here means both kinds were admitted at once.
            if (theirs.load() != 0) ++overlaps;
            std::this_thread::yield();
            --mine;
        }
    };
    std::vector<std::thread> threads;
    // Threads 0 and 2 scan and threads 1 and 3 write, so each side has two contenders.
    for (int t = 0; t < 4; ++t) threads.emplace_back(run, t % 2 == 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace bcx
