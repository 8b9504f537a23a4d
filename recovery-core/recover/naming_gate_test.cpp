/*
 * Checks that `shut` blocks while an admitted pass lives and refuses new passes from the moment it
 * begins. It also checks that `shut` returns once the last pass ends, can be called again on a
 * shut gate, and that a pass without a gate is admitted.
 */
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
        gate.shut();
        returned = true;
    });
    // Once shut has begun, no naming is admitted, and shut is still waiting.
    for (;;) {
        const NamingGate::Pass later(&gate);
        if (!later.admitted()) break;
        std::this_thread::sleep_for(1ms);
    }
    // The pause only gives a wrongly early `shut` time to return; it is not what makes `shut`
    // wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    under_way.reset();
    shut.get();
    EXPECT_FALSE(NamingGate::Pass(&gate).admitted());
    gate.shut();
}

TEST(NamingGate, WithoutAGateEveryNamingIsAdmitted) { EXPECT_TRUE(NamingGate::Pass(nullptr).admitted()); }

}  // namespace
}  // namespace bcx
