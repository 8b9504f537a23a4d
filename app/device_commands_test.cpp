/*
 * Checks how image listings are stopped. A table of cases drives state.image_listings directly and
 * checks which follow-up action sets a running listing's StopFlag. The SweptImage fixture then
 * builds a large image so that a real list_image_partitions call is still sweeping when it is
 * released, superseded or interrupted by closing. Each case gets a fresh AppState, so no flag or
 * closing state carries over from one case to the next.
 */
#include "app/device_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/test_support.h"

namespace bcx {
namespace {

using testing::call_err;
using testing::call_ok;

// Releases through the command name the page uses, so the dispatcher's argument reading and path
// check are part of what is exercised.
bool call_ok_release(AppState& state, const std::string& path) {
    return call_ok(state, "release_disk_image", {{"path", path}}).get<bool>();
}

TEST(ImageListings, ANewerListingReleaseOrCloseStopsTheRunningOne) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> then;
        bool stopped;
    };
    const Case cases[] = {
        {"nothing else happens", [](AppState&) {}, false},
        {"a newer listing of the same path", [](AppState& s) { (void)s.image_listings->begin("/i/a.img"); }, true},
        {"a listing of another path", [](AppState& s) { (void)s.image_listings->begin("/i/b.img"); }, false},
        {"the image is released", [](AppState& s) { (void)call_ok_release(s, "/i/a.img"); }, true},
        {"another image is released", [](AppState& s) { (void)call_ok_release(s, "/i/b.img"); }, false},
        {"the program closes", [](AppState& s) { s.begin_closing(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state;
        // The flag is taken before the follow-up action, so each case checks what that action does
        // to a listing that is already running.
        const StopFlag flag = state.image_listings->begin("/i/a.img");
        EXPECT_TRUE(state.image_listings->is_running("/i/a.img"));
        c.then(state);
        EXPECT_EQ(flag.is_stop_requested(), c.stopped);
    }

    // An ended listing is forgotten, unless a newer one has taken its path.
    AppState state;
    const StopFlag first = state.image_listings->begin("/i/a.img");
    const StopFlag second = state.image_listings->begin("/i/a.img");
    // Ending the first listing must not remove the entry the second one now holds, because end
    // matches the flag and not only the path.
    state.image_listings->end("/i/a.img", first);
    EXPECT_TRUE(state.image_listings->is_running("/i/a.img"));
    state.image_listings->end("/i/a.img", second);
    EXPECT_FALSE(state.image_listings->is_running("/i/a.img"));
    // Once closing, a new listing starts stopped.
    state.begin_closing();
    // begin still hands out a flag, but one already stopped, so a listing started during shutdown
    // answers kListingStopped.
    EXPECT_TRUE(state.image_listings->begin("/i/c.img").is_stop_requested());
}

// An image with data in every MiB and no partition table: its sweep reads every step, which takes
// long enough for the caller to go away meanwhile.
class SweptImage : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.str() + "/big.img";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const uint8_t byte = 1;
        // One byte 4096 bytes into each MiB leaves the rest of the file unwritten, so it is long
        // but quick to create. 16384 MiB is 2^34 bytes, which is why mib is 64-bit for the offset.
        for (uint64_t mib = 0; mib < kMiBs; ++mib)
            ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(mib * (1u << 20) + 4096)), 1);
        ::close(fd);
    }
    // Starts the listing on its own thread and waits until it runs.
    std::future<std::string> start_listing(AppState& state) {
        // path is copied into the lambda, while state is captured by reference. Each test calls
        // get on the future before its AppState goes out of scope.
        auto answer = std::async(std::launch::async, [&state, p = path] {
            return call_err(state, "list_image_partitions", {{"path", p}});
        });
        while (!state.image_listings->is_running(path)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        return answer;
    }
    std::string stopped_text() const {
        // The text is spelled out here rather than formatted from kListingStopped, so a change to
        // the message's wording also shows up in these tests.
        return "The search for partitions in " + path +
               " was stopped before it reached the end of the image, so the list would be incomplete";
    }

    static constexpr uint64_t kMiBs = 16384;
    testing::TempDir dir;
    std::string path;
};

TEST_F(SweptImage, ReleasingTheImageStopsItsListingWithAWarning) {
    AppState state;
    auto answer = start_listing(state);
    EXPECT_EQ(call_ok(state, "release_disk_image", {{"path", path}}), false);
    EXPECT_EQ(answer.get(), stopped_text());
    // The stopped listing has already called end, so the path is no longer registered.
    EXPECT_FALSE(state.image_listings->is_running(path));
}

TEST_F(SweptImage, ANewerListingOfTheSamePathStopsTheOlder) {
    AppState state;
    auto older = start_listing(state);
    const StopFlag newer = state.image_listings->begin(path);  // as a second listing does first
    EXPECT_EQ(older.get(), stopped_text());
    // The newer flag stays clear, and its entry stays registered, because the older listing's end
    // carries the older flag.
    EXPECT_FALSE(newer.is_stop_requested());
    EXPECT_TRUE(state.image_listings->is_running(path));
}

TEST_F(SweptImage, ClosingStopsItAndNoNewOneRuns) {
    AppState state;
    auto answer = start_listing(state);
    state.begin_closing();
    EXPECT_EQ(answer.get(), stopped_text());
    // A listing asked for after closing is refused with the same text, since begin hands it an
    // already stopped flag.
    EXPECT_EQ(call_err(state, "list_image_partitions", {{"path", path}}), stopped_text());
}

}  // namespace
}  // namespace bcx
