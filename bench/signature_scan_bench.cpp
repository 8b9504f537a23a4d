// The signature scan of free space (scan_signatures_parallel) over the image that
// signature_scan_bench.sh makes: at least 4 GiB of random bytes with samples of every signature row
// planted at cluster-aligned offsets, read through the page cache. The bitmap marks every cluster
// free but one every 256 MiB, so the workers get whole free ranges to share. Reports MiB/s of free
// space scanned with 1 and with 4 workers, and how many planted files whose format gives their end
// came back exact (size and SHA-256). A second benchmark scans one deleted ZIP of 2,000 entries and
// reports the bytes read per byte scanned.
//
//   BCX_CARVE_IMAGE=IMG BCX_CARVE_MANIFEST=IMG.json BCX_CARVE_ZIP=big.zip signature_scan_bench
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "disk/byte_device.h"
#include "disk/scan_source.h"
#include "scanner/carving/signature_scan.h"

namespace {

constexpr uint64_t kCluster = 4096;
constexpr uint64_t kMiB = 1024 * 1024;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    uint8_t md[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

// All free but one cluster every 256 MiB.
bcx::AllocationBitmap bench_bitmap(uint64_t size) {
    bcx::AllocationBitmap b = bcx::new_allocation_bitmap(size / kCluster, kCluster, 0, false);
    for (uint64_t c = 0; c < size / kCluster; c += 256 * kMiB / kCluster) b.set_allocated(c, true);
    return b;
}

// Counts the bytes read through it.
class CountingDevice : public bcx::ByteDevice {
public:
    explicit CountingDevice(std::shared_ptr<const bcx::ByteDevice> inner) : m_inner(std::move(inner)) {}
    bcx::Result<void, bcx::CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        m_read += out.size();
        return m_inner->read_exact(offset, out);
    }
    std::optional<uint64_t> size_bytes() const override { return m_inner->size_bytes(); }
    uint64_t bytes_read() const { return m_read; }

private:
    std::shared_ptr<const bcx::ByteDevice> m_inner;
    mutable std::atomic<uint64_t> m_read{0};
};

void BM_SignatureScan(benchmark::State& state) {
    const char* image = env("BCX_CARVE_IMAGE");
    const char* manifest_path = env("BCX_CARVE_MANIFEST");
    if (!image || !manifest_path) return state.SkipWithError("set BCX_CARVE_IMAGE and BCX_CARVE_MANIFEST");
    bcx::VolumeInfo volume;
    volume.id = image;
    volume.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(volume);
    if (!source.ok()) return state.SkipWithError("cannot open the image");
    const uint64_t size = source->device->size_bytes().value_or(0);
    const bcx::AllocationBitmap bitmap = bench_bitmap(size);
    const uint64_t free = bcx::total_free_bytes(bitmap, size);
    std::vector<bcx::RecoverableFile> rows;
    for (auto _ : state) {
        std::vector<std::string> warnings;
        auto result = bcx::scan_signatures_parallel(*source, size, bitmap, static_cast<uint32_t>(state.range(0)),
                                                    bcx::new_stop_flag(), [](uint64_t, uint64_t) {},
                                                    [](std::vector<bcx::RecoverableFile>) {}, warnings);
        if (!result.ok()) return state.SkipWithError("scan failed");
        rows = std::move(result).value();
    }
    state.SetBytesProcessed(static_cast<int64_t>(free * state.iterations()));
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(free) / kMiB, benchmark::Counter::kIsIterationInvariantRate);
    // Exact recoveries: a row at the planted offset whose bytes are the planted file.
    std::ifstream in(manifest_path);
    const auto manifest = nlohmann::json::parse(in);
    std::map<uint64_t, const bcx::RecoverableFile*> by_offset;
    for (const auto& r : rows)
        if (r.raw_offset) by_offset[*r.raw_offset] = &r;
    int exact = 0, planted = 0;
    for (const auto& e : manifest["entries"]) {
        if (!e["exact"].get<bool>()) continue;
        ++planted;
        const uint64_t offset = e["offset"], length = e["size"];
        auto it = by_offset.find(offset);
        if (it == by_offset.end() || it->second->size != length) {
            if (env("BCX_CARVE_VERBOSE"))
                std::fprintf(stderr, "not exact: %s at %llu (%llu bytes): %s\n", e["ext"].get<std::string>().c_str(),
                             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                             it == by_offset.end() ? "no row" : std::to_string(it->second->size).c_str());
            continue;
        }
        std::vector<uint8_t> bytes(length);
        if (!bcx::read_at(*source, offset, bytes).ok()) continue;
        if (sha256_hex(bytes) == e["sha256"].get<std::string>()) ++exact;
    }
    state.counters["exact"] = exact;
    state.counters["planted_exact_rows"] = planted;
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_SignatureScan)->ArgName("workers")->Arg(1)->Arg(4)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(false)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ZipWorstCase(benchmark::State& state) {
    const char* zip_path = env("BCX_CARVE_ZIP");
    if (!zip_path) return state.SkipWithError("set BCX_CARVE_ZIP");
    std::ifstream in(zip_path, std::ios::binary);
    std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Random bytes around the archive, all of it free.
    std::vector<uint8_t> bytes(8 * kMiB);
    uint32_t x = 1;
    for (auto& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    bytes.insert(bytes.end(), zip.begin(), zip.end());
    bytes.resize((bytes.size() + 8 * kMiB) / kCluster * kCluster, 0x55);
    const uint64_t size = bytes.size();
    auto counting = std::make_shared<CountingDevice>(std::make_shared<bcx::MemoryDevice>(std::move(bytes)));
    bcx::VolumeInfo volume;
    volume.id = "zip.img";
    volume.is_read_only_scan_supported = true;
    const bcx::ScanSource source = bcx::make_scan_source(volume, counting);
    const bcx::AllocationBitmap bitmap = bcx::new_allocation_bitmap(size / kCluster, kCluster, 0, false);
    size_t rows = 0;
    bool whole = false;
    for (auto _ : state) {
        std::vector<std::string> warnings;
        auto result = bcx::scan_signatures_parallel(source, size, bitmap, 1, bcx::new_stop_flag(),
                                                    [](uint64_t, uint64_t) {}, [](std::vector<bcx::RecoverableFile>) {},
                                                    warnings);
        if (!result.ok()) return state.SkipWithError("scan failed");
        rows = result->size();
        for (const auto& r : *result)
            if (r.raw_offset == 8 * kMiB && r.size == zip.size()) whole = true;
    }
    state.counters["read_per_scanned"] =
        static_cast<double>(counting->bytes_read()) / static_cast<double>(size * state.iterations());
    state.counters["zip_rows"] = static_cast<double>(rows);
    state.counters["archive_whole"] = whole;
}
BENCHMARK(BM_ZipWorstCase)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
