#include "recover/naming_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace bcx {
namespace {

using namespace std::chrono_literals;

TEST(NamingGate, ShutWaitsForTheNamingUnderWayAndAdmitsNoMore) {
    NamingGate gate;
    std::optional<NamingGate::Pass> under_way(&gate);
    ASSERT_TRUE(under_way->admitted());
    std::atomic<bool> returned{false};
    auto shut = std::async(std::launch::async, [&] {
        const bool idle = gate.shut(60s);
        returned = true;
        return idle;
    });
    // Once shut has begun, no naming is admitted, and shut is still waiting.
    for (;;) {
        const NamingGate::Pass later(&gate);
        if (!later.admitted()) break;
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    under_way.reset();
    EXPECT_TRUE(shut.get());
    EXPECT_FALSE(NamingGate::Pass(&gate).admitted());
    EXPECT_TRUE(gate.shut(0ms));
}

// A naming that hangs (a dead network share) holds the end of the program for the bound only.
TEST(NamingGate, ShutGivesUpAfterTheBound) {
    NamingGate gate;
    const NamingGate::Pass hung(&gate);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.shut(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
}

// The process cannot end inside a held call (the close of a claim on a slow share): shut waits it
// out, however much longer than the bound it lasts, and what follows it (the rename) has the whole
// bound again, no more.
TEST(NamingGate, ShutWaitsOutAHeldCallThenGivesWhatFollowsTheBound) {
    struct Case {
        const char* name;
        bool hangs_after;  // the naming never ends once the held call has returned
        bool idle;
    };
    const Case cases[] = {
        {"the naming ends right after the held call", false, true},
        {"the naming hangs after the held call", true, false},
    };
    constexpr auto kBound = 200ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NamingGate gate;
        std::optional<NamingGate::Pass> pass(&gate);
        std::optional<NamingGate::HeldCall> held(&*pass);
        auto shut = std::async(std::launch::async, [&] { return gate.shut(kBound); });
        std::this_thread::sleep_for(3 * kBound);
        EXPECT_EQ(shut.wait_for(0ms), std::future_status::timeout) << "shut ended inside the held call";
        const auto returned = std::chrono::steady_clock::now();
        held.reset();
        if (!c.hangs_after) pass.reset();
        EXPECT_EQ(shut.get(), c.idle);
        if (c.hangs_after) EXPECT_GE(std::chrono::steady_clock::now() - returned, kBound);
    }
}

TEST(NamingGate, WithoutAGateEveryNamingIsAdmitted) { EXPECT_TRUE(NamingGate::Pass(nullptr).admitted()); }

}  // namespace
}  // namespace bcx
