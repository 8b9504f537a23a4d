// The signature scan of free space (scan_signatures_parallel, one worker) over a device that fails
// every read touching chosen unreadable ranges and waits a chosen time per failed read, as a failing
// disk does. Reports the failed reads, the wall time and whether the JPEGs beside the damage came
// back with their exact size, for three layouts:
//   JpegEndBeforeDamage: a 1 MiB JPEG across a 4 MiB read boundary, 4 KiB unreadable 30 bytes after
//     its end, 170 KiB into a read of the marker walk;
//   JpegBesideDamage: a readable 200 KiB JPEG whose end lies 1.5 MiB before 512 unreadable bytes, in
//     the same 4 MiB read;
//   DamageEveryMiB: 256 MiB of free space, 4 KiB unreadable in every MiB, a JPEG in each MiB.
// StopInsideDamage stops the scan of 48 MiB of free space, 40 MiB of it unreadable, at its tenth failed
// read, as a user does who sees it crawl: it reports the failed reads and the seconds after the stop.
// The argument is the wait per failed read in milliseconds. A scan still running after
// BCX_DAMAGE_DEADLINE_S seconds (60 by default) stops waiting on failed reads; it is reported with
// `over_deadline` and the time it would have taken (`projected_s`: its time plus the waits it skipped).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "disk/byte_device.h"
#include "disk/scan_source.h"
#include "records/stop_flag.h"
#include "scanner/carving/signature_scan.h"
#include "scanner/carving/test_samples.h"

namespace {

using Clock = std::chrono::steady_clock;
using bcx::carving_samples::Bytes;
constexpr uint64_t kMiB = 1024 * 1024;

double deadline_seconds() {
    const char* v = std::getenv("BCX_DAMAGE_DEADLINE_S");
    return v && *v ? std::atof(v) : 60.0;
}

// Fails reads that touch an unreadable range, each after `wait`, until the deadline has passed.
class SlowFailingDevice : public bcx::MemoryDevice {
public:
    SlowFailingDevice(Bytes bytes, std::vector<bcx::ByteRange> bad, std::chrono::milliseconds wait, Clock::time_point deadline)
        : MemoryDevice(std::move(bytes)), m_bad(std::move(bad)), m_wait(wait), m_deadline(deadline) {}
    bcx::Result<void, bcx::CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        for (const auto& r : m_bad) {
            if (offset >= r.offset + r.length || r.offset >= offset + out.size()) continue;
            const uint64_t failed = ++m_failed;
            if (m_wait.count() > 0) {
                if (Clock::now() < m_deadline) std::this_thread::sleep_for(m_wait);
                else ++m_unwaited;
            }
            if (m_stop && failed == m_stop_at) {
                m_stopped_at = Clock::now();
                m_stop->request_stop();
            }
            return bcx::err(bcx::CoreError::from_errno(5));
        }
        return MemoryDevice::read_exact(offset, out);
    }
    uint64_t failed_reads() const { return m_failed; }
    uint64_t unwaited() const { return m_unwaited; }
    // Requests `stop` once the `nth` failed read has failed; the time it did so is kept.
    void stop_at(uint64_t nth, bcx::StopFlag stop) {
        m_stop_at = nth;
        m_stop.emplace(std::move(stop));
    }
    Clock::time_point stopped_at() const { return m_stopped_at; }

private:
    std::vector<bcx::ByteRange> m_bad;
    std::chrono::milliseconds m_wait;
    Clock::time_point m_deadline;
    mutable std::atomic<uint64_t> m_failed{0};
    mutable std::atomic<uint64_t> m_unwaited{0};
    uint64_t m_stop_at = 0;
    std::optional<bcx::StopFlag> m_stop;
    mutable Clock::time_point m_stopped_at{};
};

struct Layout {
    Bytes image;
    std::vector<bcx::ByteRange> bad;
    std::vector<std::pair<uint64_t, uint64_t>> jpegs;  // offset and size
};

void plant(Layout& l, uint64_t at, const Bytes& sample) {
    std::copy(sample.begin(), sample.end(), l.image.begin() + static_cast<ptrdiff_t>(at));
    l.jpegs.emplace_back(at, sample.size());
}

Layout jpeg_end_before_damage() {
    Layout l{Bytes(16 * kMiB, 0), {}, {}};
    const Bytes photo = bcx::carving_samples::structured_jpeg(kMiB, true);
    // The marker walk reads on from the end of the scan's 4 MiB read in 256 KiB steps; the damage
    // lies 170 KiB into its third step.
    const uint64_t bad = 4 * kMiB + 512 * 1024 + 170 * 1024;
    plant(l, bad - 30 - photo.size(), photo);
    l.bad.push_back({bad, 4096});
    return l;
}

Layout jpeg_beside_damage() {
    Layout l{Bytes(16 * kMiB, 0), {}, {}};
    const Bytes photo = bcx::carving_samples::structured_jpeg(200 * 1024, true);
    const uint64_t at = 8 * kMiB + 64 * 1024;
    plant(l, at, photo);
    l.bad.push_back({(at + photo.size() + 3 * kMiB / 2) / 512 * 512, 512});
    return l;
}

Layout damage_every_mib() {
    Layout l{Bytes(256 * kMiB, 0), {}, {}};
    const Bytes photo = bcx::carving_samples::structured_jpeg(100 * 1024, true);
    for (uint64_t m = 0; m < 256; ++m) {
        plant(l, m * kMiB + 128 * 1024, photo);
        l.bad.push_back({m * kMiB + 768 * 1024, 4096});
    }
    return l;
}

void run_layout(benchmark::State& state, Layout (*make)()) {
    const Layout layout = make();
    const uint64_t size = layout.image.size();
    const bcx::AllocationBitmap bitmap = bcx::new_allocation_bitmap(size / 4096, 4096, 0, false);
    for (auto _ : state) {
        const auto wait = std::chrono::milliseconds(state.range(0));
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_seconds()));
        auto device = std::make_shared<SlowFailingDevice>(layout.image, layout.bad, wait, deadline);
        bcx::VolumeInfo volume;
        volume.id = "failing.img";
        volume.is_read_only_scan_supported = true;
        const bcx::ScanSource source = bcx::make_scan_source(volume, device);
        std::vector<std::string> warnings;
        auto result = bcx::scan_signatures_parallel(source, size, bitmap, 1, bcx::new_stop_flag(),
                                                    [](uint64_t, uint64_t) {}, [](std::vector<bcx::RecoverableFile>) {},
                                                    warnings);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result.ok()) return state.SkipWithError("scan failed");
        int exact = 0;
        for (const auto& [offset, length] : layout.jpegs)
            for (const auto& row : *result)
                if (row.raw_offset == offset && row.size == length) ++exact;
        const double failed = static_cast<double>(device->failed_reads());
        state.counters["failed_reads"] = failed;
        state.counters["seconds"] = seconds;
        state.counters["over_deadline"] = device->unwaited() > 0 ? 1 : 0;
        state.counters["projected_s"] = seconds + static_cast<double>(device->unwaited() * state.range(0)) / 1000;
        state.counters["jpegs_exact"] = exact;
        state.counters["jpegs_planted"] = static_cast<double>(layout.jpegs.size());
        state.counters["warnings"] = static_cast<double>(warnings.size());
    }
}

void BM_StopInsideDamage(benchmark::State& state) {
    constexpr uint64_t kSize = 48 * kMiB;
    constexpr uint64_t kStopAt = 10;
    const Bytes image(kSize, 0);
    const bcx::AllocationBitmap bitmap = bcx::new_allocation_bitmap(kSize / 4096, 4096, 0, false);
    for (auto _ : state) {
        const auto wait = std::chrono::milliseconds(state.range(0));
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_seconds()));
        auto device = std::make_shared<SlowFailingDevice>(image, std::vector<bcx::ByteRange>{{4 * kMiB + 1536, 40 * kMiB}},
                                                          wait, deadline);
        const bcx::StopFlag stop = bcx::new_stop_flag();
        device->stop_at(kStopAt, stop);
        bcx::VolumeInfo volume;
        volume.id = "failing.img";
        volume.is_read_only_scan_supported = true;
        const bcx::ScanSource source = bcx::make_scan_source(volume, device);
        std::vector<std::string> warnings;
        auto result = bcx::scan_signatures_parallel(source, kSize, bitmap, 1, stop, [](uint64_t, uint64_t) {},
                                                    [](std::vector<bcx::RecoverableFile>) {}, warnings);
        const auto end = Clock::now();
        if (result.ok() || !result.error().is_stopped()) return state.SkipWithError("the scan did not stop");
        const double after = std::chrono::duration<double>(end - device->stopped_at()).count();
        state.counters["failed_reads"] = static_cast<double>(device->failed_reads());
        state.counters["failed_after_stop"] = static_cast<double>(device->failed_reads() - kStopAt);
        state.counters["seconds_after_stop"] = after;
        state.counters["over_deadline"] = device->unwaited() > 0 ? 1 : 0;
        state.counters["projected_after_stop_s"] = after + static_cast<double>(device->unwaited() * state.range(0)) / 1000;
        state.counters["warnings"] = static_cast<double>(warnings.size());
    }
}

void BM_JpegEndBeforeDamage(benchmark::State& state) { run_layout(state, jpeg_end_before_damage); }
void BM_JpegBesideDamage(benchmark::State& state) { run_layout(state, jpeg_beside_damage); }
void BM_DamageEveryMiB(benchmark::State& state) { run_layout(state, damage_every_mib); }

BENCHMARK(BM_JpegEndBeforeDamage)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegBesideDamage)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DamageEveryMiB)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopInsideDamage)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
