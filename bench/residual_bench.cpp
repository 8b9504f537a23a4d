// The residual FILE record search over the whole of a 4 GiB image that holds no record, read through
// the page cache (a sparse file: its holes read as cached zeros): bytes per second with one worker and
// with four, as the full-volume scan runs them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "disk/scan_source.h"
#include "ntfs/residual_scan.h"

namespace {

constexpr uint64_t kImageBytes = 4ull * 1024 * 1024 * 1024;

const std::string& image_path() {
    static const std::string path = [] {
        std::string p = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/bcx_residual_bench.img");
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kImageBytes)) != 0) std::abort();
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

}  // namespace

BENCHMARK_MAIN();
