// Recovery throughput from a cached 1 GiB image file: read, write, SHA-256 and content figures in
// one pass, for a contiguous result and for one split into 4,096 scattered runs. The image and the
// outputs live under $TMPDIR (TMPDIR=/dev/shm leaves the disk out of the figures).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "content/content_stats.h"
#include "recover/recover_files.h"

namespace {

constexpr uint64_t kImageBytes = uint64_t{1} << 30;
constexpr uint64_t kFragments = 4096;
constexpr uint64_t kFragmentBytes = kImageBytes / kFragments;

std::string temp_base() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// The image and the output folder for the whole run; the image is written once, so its pages are
// in the cache when the benchmarks read it.
class Workspace {
public:
    Workspace() {
        std::string templ = temp_base() + "/bcx-recover-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        m_dir = templ;
        m_image = m_dir + "/image.bin";
        int fd = ::open(m_image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        std::vector<uint64_t> piece((uint64_t{1} << 20) / sizeof(uint64_t));
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (uint64_t done = 0; done < kImageBytes; done += piece.size() * sizeof(uint64_t)) {
            for (auto& w : piece) {  // xorshift64: random enough that no byte pattern helps
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            if (::write(fd, piece.data(), piece.size() * sizeof(uint64_t)) != static_cast<ssize_t>(piece.size() * sizeof(uint64_t)))
                std::abort();
        }
        // Clean pages stay cached; dirty ones would be written back in the middle of a measurement.
        ::fsync(fd);
        ::close(fd);
    }
    ~Workspace() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    bcx::ScanReport report(std::vector<bcx::DataRun> runs) const {
        bcx::ScanReport r;
        r.volume.id = m_image;
        r.volume.fs_type = "NTFS";
        r.volume.is_read_only_scan_supported = true;
        bcx::RecoverableFile f;
        f.id = "big";
        f.name = "big.bin";
        f.path = "\\big.bin";
        f.size = kImageBytes;
        f.quality = bcx::RecoveryQuality::Excellent;
        f.data_runs = std::move(runs);
        r.results.push_back(std::move(f));
        return r;
    }
    std::string output_dir() const { return m_dir + "/out"; }

private:
    std::string m_dir;
    std::string m_image;
};

const Workspace& workspace() {
    static const Workspace w;
    return w;
}

void run_recovery(benchmark::State& state, const bcx::ScanReport& report) {
    const std::vector<std::string> ids{"big"};
    for (auto _ : state) {
        auto batch = bcx::recover_files(report, ids, workspace().output_dir());
        if (!batch.ok() || batch->recovered.size() != 1) {
            state.SkipWithError("recovery failed");
            return;
        }
        benchmark::DoNotOptimize(batch->recovered[0].sha256);
        state.PauseTiming();
        ::unlink(batch->recovered[0].output_path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_RecoverContiguous(benchmark::State& state) {
    run_recovery(state, workspace().report({bcx::DataRun{0, 0, kImageBytes / 4096, 0, kImageBytes}}));
}

void BM_RecoverFragmented(benchmark::State& state) {
    // 4,096 runs in file order, scattered over the image in a fixed random order.
    std::vector<uint64_t> slots(kFragments);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), std::mt19937_64(7));
    std::vector<bcx::DataRun> runs;
    const uint64_t clusters = kFragmentBytes / 4096;
    for (uint64_t i = 0; i < kFragments; ++i)
        runs.push_back(bcx::DataRun{i * clusters, slots[i] * clusters, clusters, slots[i] * kFragmentBytes, kFragmentBytes});
    run_recovery(state, workspace().report(std::move(runs)));
}

// SHA-256 alone over 1 MiB pieces: the ceiling of any recovery, since the digest cannot be split.
void BM_Sha256(benchmark::State& state) {
    std::vector<uint8_t> piece(uint64_t{1} << 20);
    std::mt19937 rng(2);
    for (auto& b : piece) b = static_cast<uint8_t>(rng());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (auto _ : state) EVP_DigestUpdate(ctx, piece.data(), piece.size());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece.size()));
}

// The per-byte content figures alone, to show their share of the pass.
void BM_ContentStats(benchmark::State& state) {
    std::vector<uint8_t> piece(uint64_t{1} << 20);
    std::mt19937 rng(1);
    for (auto& b : piece) b = static_cast<uint8_t>(rng());
    for (auto _ : state) {
        bcx::ContentStats stats;
        stats.update(piece);
        benchmark::DoNotOptimize(stats);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece.size()));
}

}  // namespace

BENCHMARK(BM_RecoverContiguous)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RecoverFragmented)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sha256);
BENCHMARK(BM_ContentStats);

BENCHMARK_MAIN();
