/*
 * Arithmetic for progress reports: readable byte sizes, progress units scaled through a 128-bit
 * product, counts of 4 MiB chunks, and a worker count from size and media kind. The functions keep
 * no state.
 */
#include "scanner/progress_math.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace bcx {

std::string format_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // The unit stops at TB, so 2^52 bytes gives "4096.0 TB". The comparison uses the exact value,
    // so 1048575 bytes stays at 1023.999 KB, which prints rounded as "1024.0 KB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

uint64_t scale_progress_units(uint64_t done, uint64_t total, uint64_t units) {
    if (total == 0) return 0;
    // done is clamped to total so the result never exceeds units. Saturating the product at
    // UINT64_MAX before dividing makes UINT64_MAX×UINT64_MAX/UINT64_MAX come out as 1.
    const unsigned __int128 product = static_cast<unsigned __int128>(units) * std::min(done, total);
    const unsigned __int128 capped = std::min<unsigned __int128>(product, UINT64_MAX);
    return static_cast<uint64_t>(capped / total);
}

uint64_t chunk_units(uint64_t bytes) {
    constexpr uint64_t kUnit = 4 * 1024 * 1024;
    if (bytes == 0) return 1;
    return bytes / kUnit + (bytes % kUnit != 0);
}

uint32_t worker_count(uint64_t bytes, const VolumeInfo& volume) {
    constexpr uint64_t kParallelFrom = 128ull * 1024 * 1024;
    if (bytes < kParallelFrom || volume.media_kind != StorageMediaKind::Ssd) return 1;
    const unsigned available = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown; 2 workers are used then.
    if (available == 0) return 2;
    return std::min(available, 4u);
}

}  // namespace bcx
