// The residual FILE record search over the whole of a 4 GiB image that holds no record, read through
// the page cache (a sparse file: its holes read as cached zeros): bytes per second with one worker and
// with four, as the full-volume scan runs them.
//
// And the unallocated step on the NTFS metadata benchmark image formatted again by mkntfs -Q (some
// 520,000 old records in one free range), as the scan engine runs it: the registered pass, with the
// bitmap from $Bitmap and the current MFT passed over. Its time, and its peak memory per residual record
// measured in a child process that runs one pass and nothing else. bench/residual_bench.sh makes that
// image; BCX_REFORMATTED_BENCH_IMAGE names it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/scan_measure.h"
#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/mft_access.h"
#include "ntfs/residual_scan.h"
#include "scanner/scan_driver.h"

namespace {

constexpr uint64_t kImageBytes = 4ull * 1024 * 1024 * 1024;

const std::string& image_path() {
    static const std::string path = [] {
        std::string p = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/bcx_residual_bench.img");
        const int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kImageBytes)) != 0) std::abort();
        // The first read of a hole has the kernel make a zeroed page for it, several times slower than
        // the search itself; read once here, so the figures are those of a cached image.
        std::vector<char> chunk(1 << 20);
        for (uint64_t at = 0; at < kImageBytes; at += chunk.size())
            if (::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) <= 0) std::abort();
        ::close(fd);
        return p;
    }();
    return path;
}

void BM_ResidualFullVolume(benchmark::State& state) {
    bcx::VolumeInfo volume;
    volume.id = image_path();
    volume.fs_type = "NTFS";
    volume.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(volume);
    if (!source.ok()) {
        state.SkipWithError(bcx::core_error_display(source.error()).c_str());
        return;
    }
    bcx::NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 8;
    boot.total_sectors = kImageBytes / 512;
    boot.clusters_per_file_record = -10;
    const bcx::StopFlag stop = bcx::new_stop_flag();
    for (auto _ : state) {
        bcx::ResidualScanRequest request{*source, boot, std::nullopt, {}, static_cast<uint64_t>(state.range(0)),
                                         stop, {}, {}, nullptr};
        auto rows = bcx::scan_residual_mft_full_volume(request);
        if (!rows.ok() || !rows.value().empty()) state.SkipWithError("unexpected result");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_ResidualFullVolume)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);


const char* reformatted_image() { return std::getenv("BCX_REFORMATTED_BENCH_IMAGE"); }

struct PassOutcome {
    uint64_t rows = 0;
    uint64_t early_rows = 0;
    std::string error;
};

PassOutcome run_unallocated_pass(const std::string& image) {
    bcx::VolumeInfo volume;
    volume.id = image;
    volume.fs_type = "NTFS";
    volume.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(volume);
    if (!source.ok()) return {0, 0, bcx::core_error_display(source.error())};
    std::vector<uint8_t> sector(512);
    if (auto read = bcx::read_at(*source, 0, sector); !read.ok()) return {0, 0, bcx::core_error_display(read.error())};
    auto boot = bcx::parse_ntfs_boot_sector(sector);
    if (!boot.ok()) return {0, 0, bcx::core_error_display(boot.error())};
    auto bitmap = bcx::read_ntfs_bitmap_file(*source, *boot);
    if (!bitmap.ok() || !*bitmap) return {0, 0, "no $Bitmap"};
    auto count = bcx::mft_record_count(*source, *boot);
    const bcx::StopFlag stop = bcx::new_stop_flag();
    PassOutcome out;
    std::vector<std::string> warnings;
    bcx::ResidualRequest request{*source, *boot, std::nullopt, true, count.ok() ? *count : 1000000, &**bitmap, 1,
                                 stop, {}, [&](std::vector<bcx::RecoverableFile> batch) { out.early_rows += batch.size(); },
                                 &warnings};
    auto rows = bcx::default_scan_passes().residual_unallocated(request);
    if (!rows.ok()) return {0, 0, bcx::core_error_display(rows.error())};
    out.rows = rows->size();
    return out;
}

// Peak resident bytes of one pass in a child process, over what the child started with.
std::optional<uint64_t> pass_memory(const std::string& image) {
    const auto memory = bcx::bench::child_peak_memory([&] { return run_unallocated_pass(image).error.empty(); });
    if (!memory) return std::nullopt;
    return memory->peak_bytes > memory->baseline_bytes ? memory->peak_bytes - memory->baseline_bytes : 0;
}

void BM_ResidualUnallocatedReformatted(benchmark::State& state) {
    const char* image = reformatted_image();
    if (!image || access(image, R_OK) != 0) {
        state.SkipWithError("set BCX_REFORMATTED_BENCH_IMAGE (bench/residual_bench.sh makes it)");
        return;
    }
    static const std::optional<uint64_t> memory = pass_memory(image);
    PassOutcome last;
    for (auto _ : state) {
        last = run_unallocated_pass(image);
        if (!last.error.empty()) {
            state.SkipWithError(last.error.c_str());
            return;
        }
    }
    state.counters["rows"] = static_cast<double>(last.rows);
    state.counters["early_rows"] = static_cast<double>(last.early_rows);
    if (memory && last.rows) {
        state.counters["peak_bytes"] = static_cast<double>(*memory);
        state.counters["bytes_per_row"] = static_cast<double>(*memory) / static_cast<double>(last.rows);
    }
}
BENCHMARK(BM_ResidualUnallocatedReformatted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
