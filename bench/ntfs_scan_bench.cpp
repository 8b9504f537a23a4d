// The NTFS metadata scan (scan_mft) over an image of some 520,000 MFT records, three quarters of them
// deleted files, and, on the same image in the same run, `ntfsundelete --scan` (ntfs-3g) and
// `fls -r -d` (sleuthkit) for comparison. Each reports MFT records per second over the same record
// count; the scan also reports its peak memory per MFT record, measured in a child process that runs
// one scan and nothing else.
//
// The image is made once by bench/ntfs_scan_bench.sh (root, ntfs-3g) and kept in /tmp/bcx-ntfs-bench;
// BCX_NTFS_BENCH_IMAGE names another one. A second image, made by the same script with --usn-journal,
// adds a USN journal with one delete event per deleted file (BCX_NTFS_USN_BENCH_IMAGE names another).
// On both, each scan's own timing lines (BCX_DEBUG_TIMING) give the time of the journal steps (USN
// journal and $LogFile) in the same run, so the scan is compared with itself without them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "bench/scan_measure.h"
#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/metadata_scan.h"

namespace {

using bcx::bench::LastStep;
using bcx::bench::step_seconds;

constexpr char kDefaultImage[] = "/tmp/bcx-ntfs-bench/ntfs-520k.img";
constexpr char kDefaultUsnImage[] = "/tmp/bcx-ntfs-bench/ntfs-520k-usn.img";

std::string image_path() {
    const char* env = std::getenv("BCX_NTFS_BENCH_IMAGE");
    return env && *env ? env : kDefaultImage;
}

std::string usn_image_path() {
    const char* env = std::getenv("BCX_NTFS_USN_BENCH_IMAGE");
    return env && *env ? env : kDefaultUsnImage;
}

struct ScanOutcome {
    uint64_t records = 0;
    uint64_t rows = 0;
    uint64_t early_rows = 0;
    std::string error;
    double journal_seconds = 0;  // steps 2 and 3, from the scan's timing lines
    uint64_t usn_rows = 0;
};

ScanOutcome scan_once(const std::string& image, bool timing = false);

// The scan with its timing lines caught in a file, for the time of its journal steps.
ScanOutcome timed_scan(const std::string& image) {
    std::fflush(stderr);
    FILE* lines = std::tmpfile();
    const int saved = dup(2);
    if (!lines || saved < 0) return scan_once(image);
    dup2(fileno(lines), 2);
    setenv("BCX_DEBUG_TIMING", "1", 1);
    ScanOutcome out = scan_once(image, true);
    unsetenv("BCX_DEBUG_TIMING");
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(lines);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, lines)) > 0;) text.append(buffer, n);
    std::fclose(lines);
    out.journal_seconds = step_seconds(text, "USN scan") + step_seconds(text, "$LogFile scan");
    return out;
}

ScanOutcome scan_once(const std::string& image, bool) {
    ScanOutcome out;
    bcx::VolumeInfo volume;
    volume.id = image;
    volume.fs_type = "NTFS";
    volume.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(volume);
    if (!source.ok()) return {0, 0, 0, bcx::core_error_display(source.error())};
    std::vector<uint8_t> sector(512);
    if (auto read = bcx::read_at(*source, 0, sector); !read.ok()) return {0, 0, 0, bcx::core_error_display(read.error())};
    auto boot = bcx::parse_ntfs_boot_sector(sector);
    if (!boot.ok()) return {0, 0, 0, bcx::core_error_display(boot.error())};

    LastStep progress;
    const uint64_t engine_scanned = 0, engine_total = 1;
    const std::atomic<uint64_t> discovered{0};
    bcx::ProgressContext context{progress, engine_scanned, engine_total, discovered};
    // The engine's side of the early rows is not part of the scan; they are counted and dropped.
    bcx::RowBatchCallback flush = [&out](std::vector<bcx::RecoverableFile> batch) { out.early_rows += batch.size(); };
    std::vector<std::string> warnings;
    auto rows = bcx::scan_mft(*source, *boot, std::nullopt, false, bcx::new_stop_flag(), context, flush, warnings);
    if (!rows.ok()) return {0, 0, 0, bcx::core_error_display(rows.error())};
    out.records = progress.step_scanned;
    out.rows = rows->size();
    for (const auto& r : *rows) out.usn_rows += r.source == bcx::DiscoverySource::NtfsUsn;
    return out;
}

using Memory = bcx::bench::ChildMemory;

// One scan in a child process, so that the peak resident set is the scan's alone.
std::optional<Memory> measure_peak_memory(const std::string& image) {
    return bcx::bench::child_peak_memory([&] { return scan_once(image).error.empty(); });
}

// Measured before anything else runs in this process, so the child starts from a small heap and
// every page the scan touches shows in its peak.
const std::optional<Memory>& scan_memory() {
    static const std::optional<Memory> memory = measure_peak_memory(image_path());
    return memory;
}
const std::optional<Memory>& usn_scan_memory() {
    static const std::optional<Memory> memory =
        access(usn_image_path().c_str(), R_OK) == 0 ? measure_peak_memory(usn_image_path()) : std::nullopt;
    return memory;
}

// The record count every tool is measured against: what our scan reads.
const ScanOutcome& reference_scan() {
    static const ScanOutcome outcome = scan_once(image_path());
    return outcome;
}

void scan_benchmark(benchmark::State& state, const std::string& image, const std::optional<Memory>& memory) {
    if (access(image.c_str(), R_OK) != 0) {
        state.SkipWithError(("no image " + image).c_str());
        return;
    }
    ScanOutcome last;
    double seconds = 0, journal_seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        last = timed_scan(image);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!last.error.empty()) {
            state.SkipWithError(last.error.c_str());
            return;
        }
        journal_seconds += last.journal_seconds;
        benchmark::DoNotOptimize(last.rows);
    }
    state.counters["records"] = static_cast<double>(last.records);
    state.counters["rows"] = static_cast<double>(last.rows);
    state.counters["usn_rows"] = static_cast<double>(last.usn_rows);
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(last.records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    // The whole scan against the same scan without its journal steps, in the same run.
    state.counters["journal_steps_ms"] = 1e3 * journal_seconds / static_cast<double>(state.iterations());
    if (seconds > journal_seconds) state.counters["x_vs_without_journals"] = seconds / (seconds - journal_seconds);
    if (memory && last.records) {
        state.counters["peak_bytes_per_record"] = static_cast<double>(memory->peak_bytes) / last.records;
        state.counters["scan_bytes_per_record"] =
            static_cast<double>(memory->peak_bytes - std::min(memory->peak_bytes, memory->baseline_bytes)) /
            last.records;
    }
}

void BM_ScanMft(benchmark::State& state) { scan_benchmark(state, image_path(), scan_memory()); }
BENCHMARK(BM_ScanMft)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_ScanMftWithUsnJournal(benchmark::State& state) {
    scan_benchmark(state, usn_image_path(), usn_scan_memory());
}
BENCHMARK(BM_ScanMftWithUsnJournal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// A peer tool over the same image; its rate is counted in the records our scan reads.
void run_peer(benchmark::State& state, const char* tool, const std::string& command) {
    const ScanOutcome& ref = reference_scan();
    if (!ref.error.empty()) {
        state.SkipWithError(ref.error.c_str());
        return;
    }
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        state.SkipWithError((std::string(tool) + " is not installed").c_str());
        return;
    }
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError((std::string(tool) + " failed").c_str());
            return;
        }
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(ref.records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_NtfsundeleteScan(benchmark::State& state) {
    run_peer(state, "ntfsundelete", "ntfsundelete --scan --force '" + image_path() + "' > /dev/null 2>&1");
}
BENCHMARK(BM_NtfsundeleteScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_FlsRecursiveDeleted(benchmark::State& state) {
    run_peer(state, "fls", "fls -r -d -f ntfs '" + image_path() + "' > /dev/null 2>&1");
}
BENCHMARK(BM_FlsRecursiveDeleted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    const std::string image = image_path();
    if (access(image.c_str(), R_OK) != 0) {
        const std::string make = std::string("'") + BCX_SOURCE_DIR + "/bench/ntfs_scan_bench.sh' '" + image + "'";
        std::fprintf(stderr, "making %s (about two minutes)\n", image.c_str());
        if (std::system(("mkdir -p \"$(dirname '" + image + "')\" && " + make).c_str()) != 0) {
            std::fprintf(stderr, "could not make the benchmark image; run %s as root\n", make.c_str());
            return 1;
        }
    }
    const std::string usn_image = usn_image_path();
    if (access(usn_image.c_str(), R_OK) != 0) {
        const std::string make =
            std::string("'") + BCX_SOURCE_DIR + "/bench/ntfs_scan_bench.sh' '" + usn_image + "' --usn-journal";
        std::fprintf(stderr, "making %s (about two minutes)\n", usn_image.c_str());
        if (std::system(("mkdir -p \"$(dirname '" + usn_image + "')\" && " + make).c_str()) != 0)
            std::fprintf(stderr, "could not make the journal image; run %s as root\n", make.c_str());
    }
    scan_memory();
    usn_scan_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
