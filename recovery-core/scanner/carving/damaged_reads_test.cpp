#include "scanner/carving/damaged_reads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "scanner/carving/carving_test_util.h"

namespace bcx {
namespace {

using namespace carving_samples;

constexpr uint64_t kMiB = 1024 * 1024;

// Fails every read of more than one sector, as a controller that gives up on long transfers does:
// each 4 KiB unit fails once and then reads sector by sector.
class LongReadsFail : public MemoryDevice {
public:
    using MemoryDevice::MemoryDevice;
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (out.size() > 512) return err(CoreError::from_errno(5));
        return MemoryDevice::read_exact(offset, out);
    }
};

// What one call answered: the bytes it vouches for, or Stopped.
struct Answer {
    uint64_t bytes = 0;
    bool stopped = false;
};

// Both retry loops stop before their next read once the stop is set, over damage that costs the one
// a thousand failed reads and the other eight thousand; without a stop they answer as they always did.
TEST(DamagedReads, StopIsHeardBeforeTheNextRead) {
    std::vector<uint8_t> buffer(4 * kMiB);
    struct Case {
        const char* name;
        std::shared_ptr<const ByteDevice> device;
        std::function<Answer(const ScanSource&, const StopFlag*)> call;
        Answer unstopped;
        uint64_t unstopped_failed_reads;
    };
    const std::vector<Case> cases = {
        {"a read whose every 4 KiB unit fails once", std::make_shared<LongReadsFail>(Bytes(8 * kMiB, 7)),
         [&](const ScanSource& source, const StopFlag* stop) {
             const ReadUntilDamage got = read_until_damage(source, 0, buffer, stop);
             return Answer{got.readable, got.stopped()};
         },
         {4 * kMiB, false}, 1 + 1024},
        {"the sectors after a failed one in 40 MiB of damage",
         std::make_shared<FaultyDevice>(Bytes(48 * kMiB, 7), std::vector<FaultyDevice::Range>{{1536, 40 * kMiB}}),
         [](const ScanSource& source, const StopFlag* stop) {
             auto bad = unreadable_bytes_at(source, 1536, 4 * kMiB - 1536, stop);
             return bad.ok() ? Answer{*bad, false} : Answer{0, bad.error().is_stopped()};
         },
         {4 * kMiB - 1536, false}, 8188},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const auto device = std::make_shared<StopAtFailedRead>(c.device, 0, new_stop_flag());
            const Answer got = c.call(make_scan_source({}, device), nullptr);
            EXPECT_EQ(got.bytes, c.unstopped.bytes);
            EXPECT_FALSE(got.stopped);
            EXPECT_EQ(device->failed_reads(), c.unstopped_failed_reads);
        }
        // 0: the stop was set before the call.
        for (uint64_t nth : {0, 1, 2, 100}) {
            SCOPED_TRACE(fmt::format("stopped at failed read {}", nth));
            const StopFlag stop = new_stop_flag();
            if (nth == 0) stop.request_stop();
            const auto device = std::make_shared<StopAtFailedRead>(c.device, nth, stop);
            const Answer got = c.call(make_scan_source({}, device), &stop);
            EXPECT_TRUE(got.stopped);
            EXPECT_LE(device->failed_reads(), nth + (nth != 0));
        }
    }
}

}  // namespace
}  // namespace bcx
