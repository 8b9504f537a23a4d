// Memory of recovering a file whose size field is damaged: the exFAT fixture image with one bit of a
// deleted file's DataLength flipped (10,000 -> 2^57 + 10,000 bytes), scanned and recovered from an
// image file; and the same file as a row that still claims the 128 PiB (a hand-made session, or a
// scanner that believed the field). Each recovery runs in a child process; the counters give its
// peak resident set above the process's idle one, which must stay under 100 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "fat/exfat_walk.h"
#include "recover/recover_files.h"
#include "bench/scan_measure.h"
#include "tests/support/fixture.h"

namespace {

constexpr uint32_t kDocxCluster = 13;
constexpr uint64_t kDocxSize = 10000;
constexpr uint64_t kFlippedBit = uint64_t{1} << 57;

uint64_t le_at(const std::vector<uint8_t>& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

std::string temp_base() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// The damaged image in a file of its own, and a folder for the outputs.
class Workspace {
public:
    Workspace() {
        std::string templ = temp_base() + "/bcx-damaged-size-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        m_dir = templ;
        std::vector<uint8_t> image = bcx::testing::load_fixture("fat/exfat.img.gz");
        size_t entry = 0;
        for (; entry + 32 <= image.size(); entry += 32)
            if (image[entry] == 0x40 && le_at(image, entry + 20, 4) == kDocxCluster &&
                le_at(image, entry + 24, 8) == kDocxSize)
                break;
        if (entry + 32 > image.size()) std::abort();
        image[entry + 24 + 7] ^= static_cast<uint8_t>(kFlippedBit >> 56);
        m_image = m_dir + "/exfat-damaged.img";
        const int fd = ::open(m_image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) std::abort();
        ::close(fd);
    }
    ~Workspace() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    bcx::VolumeInfo volume() const {
        bcx::VolumeInfo v;
        v.id = m_image;
        v.fs_type = "exFAT";
        v.is_read_only_scan_supported = true;
        return v;
    }
    std::string output_dir(int n) const { return m_dir + "/out-" + std::to_string(n); }

private:
    std::string m_dir;
    std::string m_image;
};

const Workspace& workspace() {
    static const Workspace w;
    return w;
}

// Scans the damaged image the way a scan does and recovers the damaged file's row.
bool scan_and_recover(int n) {
    auto source = bcx::open_volume_source(workspace().volume());
    if (!source.ok()) return false;
    auto pass = bcx::scan_exfat_volume(*source, std::nullopt);
    if (!pass.ok()) return false;
    bcx::ScanReport report;
    report.volume = workspace().volume();
    std::vector<std::string> ids;
    for (const auto& row : pass->rows)
        if (row.record_number && *row.record_number == kDocxCluster) ids.push_back(row.id);
    report.results = std::move(pass->rows);
    auto batch = bcx::recover_files(report, ids, workspace().output_dir(n));
    return batch.ok() && batch->recovered.size() == 1 && batch->recovered[0].bytes_written == kDocxSize;
}

// The row as the field claims it: one contiguous run of 2^57 + 10,000 bytes from cluster 13.
bool recover_claimed_size(int n) {
    auto source = bcx::open_volume_source(workspace().volume());
    if (!source.ok()) return false;
    auto pass = bcx::scan_exfat_volume(*source, std::nullopt);
    if (!pass.ok()) return false;
    bcx::ScanReport report;
    report.volume = workspace().volume();
    for (auto& row : pass->rows) {
        if (!row.record_number || *row.record_number != kDocxCluster || row.data_runs.size() != 1) continue;
        row.size = kDocxSize | kFlippedBit;
        row.data_runs[0].byte_len = row.size;
        row.data_runs[0].clusters = row.size / 4096 + 1;
        row.quality = bcx::RecoveryQuality::Excellent;
        report.results.push_back(row);
    }
    if (report.results.size() != 1) return false;
    auto batch = bcx::recover_files(report, std::vector<std::string>{report.results[0].id}, workspace().output_dir(n));
    return batch.ok() && batch->recovered.size() == 1 && batch->recovered[0].bytes_written < (uint64_t{64} << 20);
}

template <bool (*Recover)(int)>
void measure(benchmark::State& state) {
    // The image is made here, so that neither its making nor its clean-up falls to a child.
    workspace();
    int n = 0;
    std::optional<bcx::bench::ChildMemory> memory;
    for (auto _ : state) {
        memory = bcx::bench::child_peak_memory([&] { return Recover(n); });
        ++n;
        if (!memory) {
            state.SkipWithError("recovery failed");
            return;
        }
    }
    const double above_idle = static_cast<double>(memory->peak_bytes - std::min(memory->peak_bytes, memory->baseline_bytes));
    state.counters["peak_above_idle_MB"] = above_idle / 1e6;
    state.counters["idle_MB"] = static_cast<double>(memory->baseline_bytes) / 1e6;
}

void BM_RecoverDamagedExFatRow(benchmark::State& state) { measure<scan_and_recover>(state); }
void BM_RecoverClaimed128PiBRun(benchmark::State& state) { measure<recover_claimed_size>(state); }

}  // namespace

BENCHMARK(BM_RecoverDamagedExFatRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RecoverClaimed128PiBRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
