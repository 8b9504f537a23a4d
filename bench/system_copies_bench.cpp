// The snapshot cache's per-pass budget (64 files, 256 MiB) copied from a cached image file to a
// cache folder on tmpfs, and the Windows.old / File History walk over 200,000 entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "disk/file_device.h"
#include "disk/scan_source.h"
#include "scanner/snapshot_cache.h"
#include "windows_sources/system_copies.h"

namespace {

namespace fs = std::filesystem;
// Shifting the int 1 by 20 gives 1,048,576, so 4 * kMiB is 4,194,304 and 256 * kMiB is
// 268,435,456.
constexpr uint64_t kMiB = 1 << 20;

// The process id in the name keeps two runs at once from sharing a folder, and create_directories
// succeeds if the folder already exists.
std::string make_dir(const fs::path& base, const char* name) {
    const fs::path p = base / (std::string(name) + "-" + std::to_string(getpid()));
    fs::create_directories(p);
    return p.string();
}

// The image holds 256 MiB and the 64 rows are 4 MiB each, so one pass asks for exactly the 256 MiB
// budget.
void BM_SnapshotBudgetToTmpfs(benchmark::State& state) {
    const std::string work = make_dir("/dev/shm", "bcx-bench-snap");
    const std::string image = work + "/disk.img";
    {
        std::ofstream out(image, std::ios::binary);
        std::vector<char> piece(kMiB);
        // Fills each byte from its index, so the image is not all zeros.
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + 7) >> 3);
        for (int i = 0; i < 256; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    bcx::VolumeInfo v;
    v.id = image;
    v.is_read_only_scan_supported = true;
    const auto source = bcx::open_volume_source(v);
    if (!source.ok()) {
        state.SkipWithError("cannot open the image");
        return;
    }
    int64_t started = 1;
    for (auto _ : state) {
        std::vector<bcx::RecoverableFile> rows;
        for (int i = 0; i < 64; ++i) {
            bcx::RecoverableFile r;
            r.id = "mft-" + std::to_string(i);
            r.name = r.id + ".jpg";
            r.size = 4 * kMiB;
            r.state = bcx::FileState::Deleted;
            r.quality = bcx::RecoveryQuality::Excellent;
            r.data_runs = {bcx::DataRun{0, i * 1024u, 1024, i * 4 * kMiB, 4 * kMiB}};
            rows.push_back(std::move(r));
        }
        std::vector<std::string> warnings;
        bcx::ScanSnapshotFolder folder;
        // Each pass gets its own started_ms: 1, 2, 3 and so on.
        folder.started_ms = started++;
        bcx::write_scan_snapshots(*source, rows, folder, warnings, work + "/cache");
        // The last row is checked because it would be the first one dropped if the budget ran out
        // early.
        if (!rows.back().snapshot_path) state.SkipWithError("nothing was cached");
    }
    // With five iterations this reports 5 × 256 MiB, which is 1,280 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * kMiB);
    fs::remove_all(work);
}
BENCHMARK(BM_SnapshotBudgetToTmpfs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HistoricalWalk200k(benchmark::State& state) {
    const std::string root = make_dir(fs::temp_directory_path(), "bcx-bench-walk");
    // There are 2,000 folders with 99 files each, which is 198,000 files and 2,000 folders, or
    // 200,000 entries; d / 100 groups them under v0 to v19.
    for (int d = 0; d < 2000; ++d) {
        const fs::path dir = fs::path(root) / "FileHistory" / ("v" + std::to_string(d / 100)) / std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 99; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "x";
    }
    bcx::VolumeInfo v;
    v.mount_point = root;
    bcx::RecoverableFile wanted;
    // None of the files made above is a .docx, so this name matches nothing in the tree.
    wanted.name = "not-there.docx";
    wanted.state = bcx::FileState::Deleted;
    const std::vector<const bcx::RecoverableFile*> results = {&wanted};
    for (auto _ : state) benchmark::DoNotOptimize(bcx::scan_historical_copies(v, results));
    fs::remove_all(root);
}
BENCHMARK(BM_HistoricalWalk200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
