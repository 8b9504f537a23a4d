// Steps 4 and 5 of the NTFS metadata scan (directory index slack and MFT record slack) on the image of
// ntfs_scan_bench.sh (some 520,000 MFT records; BCX_NTFS_BENCH_IMAGE names another): their time against
// the whole scan in the same run, and the memory they add, per MFT record. The memory is the peak of
// the heap in use (every malloc arena) while they run, over what was in use when step 4 began, sampled
// every millisecond; the scan's own timing lines (BCX_DEBUG_TIMING) tell when the steps begin and end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/scan_measure.h"
#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/metadata_scan.h"

namespace {

using bcx::bench::LastStep;
using bcx::bench::step_seconds;

constexpr char kDefaultImage[] = "/tmp/bcx-ntfs-bench/ntfs-520k.img";

std::string image_path() {
    const char* env = std::getenv("BCX_NTFS_BENCH_IMAGE");
    return env && *env ? env : kDefaultImage;
}

uint64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct Measured {
    std::string error;
    uint64_t records = 0;
    double scan_seconds = 0;
    double steps_seconds = 0;  // steps 4 and 5
    uint64_t heap_at_start = 0;
    uint64_t heap_peak = 0;
};

// One scan with its timing lines sent through a pipe that a watcher reads as they come: the line that
// ends step 3 opens the window, the one that ends step 5 closes it; a sampler keeps the window's peak.
Measured measure_once(const std::string& image) {
    Measured out;
    bcx::VolumeInfo volume;
    volume.id = image;
    volume.fs_type = "NTFS";
    volume.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(volume);
    if (!source.ok()) return {bcx::core_error_display(source.error())};
    std::vector<uint8_t> sector(512);
    if (auto read = bcx::read_at(*source, 0, sector); !read.ok()) return {bcx::core_error_display(read.error())};
    auto boot = bcx::parse_ntfs_boot_sector(sector);
    if (!boot.ok()) return {bcx::core_error_display(boot.error())};

    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed"};
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);

    std::atomic<int> phase{0};  // 0 before step 4, 1 during steps 4-5, 2 after
    std::atomic<uint64_t> start{0}, peak{0};
    std::atomic<bool> done{false};
    std::string lines;
    std::thread watcher([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            lines.append(buffer, static_cast<size_t>(n));
            if (phase == 0 && lines.find("bcx timing: $LogFile scan ") != std::string::npos) {
                const uint64_t now = heap_in_use();
                start = now;
                peak = now;
                phase = 1;
            }
            if (phase == 1 && lines.find("bcx timing: MFT slack scan ") != std::string::npos) phase = 2;
        }
    });
    std::thread sampler([&] {
        while (!done) {
            if (phase == 1) {
                const uint64_t now = heap_in_use();
                if (now > peak) peak = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    setenv("BCX_DEBUG_TIMING", "1", 1);
    LastStep progress;
    const uint64_t engine_scanned = 0, engine_total = 1;
    const std::atomic<uint64_t> discovered{0};
    bcx::ProgressContext context{progress, engine_scanned, engine_total, discovered};
    bcx::RowBatchCallback flush = [](std::vector<bcx::RecoverableFile>) {};
    std::vector<std::string> warnings;
    const auto began = std::chrono::steady_clock::now();
    auto rows = bcx::scan_mft(*source, *boot, std::nullopt, false, bcx::new_stop_flag(), context, flush, warnings);
    out.scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    unsetenv("BCX_DEBUG_TIMING");

    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    watcher.join();
    close(fds[0]);
    done = true;
    sampler.join();
    if (!rows.ok()) return {bcx::core_error_display(rows.error())};
    if (phase != 2) return {"the timing lines of steps 3 and 5 were not seen"};
    out.records = progress.step_scanned;
    out.steps_seconds = step_seconds(lines, "directory index scan") + step_seconds(lines, "MFT slack scan");
    out.heap_at_start = start;
    out.heap_peak = peak;
    return out;
}

void BM_RemnantStepsOfScanMft(benchmark::State& state) {
    const std::string image = image_path();
    if (access(image.c_str(), R_OK) != 0) {
        state.SkipWithError(("no image " + image + " (bench/ntfs_scan_bench.sh makes it)").c_str());
        return;
    }
    Measured last;
    for (auto _ : state) {
        last = measure_once(image);
        if (!last.error.empty()) {
            state.SkipWithError(last.error.c_str());
            return;
        }
        state.SetIterationTime(last.scan_seconds);
    }
    state.counters["records"] = static_cast<double>(last.records);
    state.counters["steps_4_5_ms"] = 1e3 * last.steps_seconds;
    if (last.scan_seconds > last.steps_seconds)
        state.counters["x_vs_without_steps_4_5"] = last.scan_seconds / (last.scan_seconds - last.steps_seconds);
    const uint64_t added = last.heap_peak > last.heap_at_start ? last.heap_peak - last.heap_at_start : 0;
    state.counters["steps_4_5_peak_bytes"] = static_cast<double>(added);
    if (last.records) state.counters["steps_4_5_bytes_per_record"] = static_cast<double>(added) / last.records;
}
BENCHMARK(BM_RemnantStepsOfScanMft)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
