#include "records/size_bounds.h"

#include <algorithm>

#include <fmt/format.h>

#include "records/byte_reader.h"

namespace bcx {

bool run_outside_volume(const DataRun& run, std::optional<uint64_t> volume_bytes) {
    if (!run.byte_offset) return false;
    uint64_t end = 0;
    if (__builtin_add_overflow(*run.byte_offset, run.byte_len, &end)) return true;
    return volume_bytes && end > *volume_bytes;
}

uint64_t bytes_runs_can_give(std::span<const DataRun> runs, uint64_t volume_bytes) {
    uint64_t total = 0;
    for (const DataRun& run : runs) {
        uint64_t held = run.byte_len;
        if (run.byte_offset)
            held = *run.byte_offset >= volume_bytes ? 0 : std::min(held, volume_bytes - *run.byte_offset);
        total = saturating_add(total, held);
    }
    return total;
}

std::optional<uint64_t> impossible_size_limit(uint64_t size, std::span<const DataRun> runs, uint64_t volume_bytes) {
    if (size <= volume_bytes) return std::nullopt;
    const uint64_t given = bytes_runs_can_give(runs, volume_bytes);
    if (size <= given) return std::nullopt;
    return given;
}

std::string impossible_size_note(uint64_t recorded, uint64_t shown) {
    return fmt::format("Recorded size of {} bytes is more than the volume can hold; the size shown is the {} bytes "
                       "its data can give",
                       recorded, shown);
}

size_t refuse_runs_outside_volume(ScanReport& report) {
    size_t refused = 0;
    for (RecoverableFile& row : report.results) {
        auto outside = std::find_if(row.data_runs.begin(), row.data_runs.end(), [&](const DataRun& run) {
            return run_outside_volume(run, report.volume.total_bytes);
        });
        if (outside == row.data_runs.end()) continue;
        row.notes.push_back(fmt::format(
            "Data run at byte offset {} of {} bytes lies outside the volume; it and the runs after it were refused "
            "when the session was loaded",
            *outside->byte_offset, outside->byte_len));
        row.data_runs.erase(outside, row.data_runs.end());
        if (row.quality == RecoveryQuality::Excellent) row.quality = RecoveryQuality::Partial;
        ++refused;
    }
    return refused;
}

std::string refused_runs_warning(size_t count) {
    return fmt::format("{} result(s) named data runs outside the volume; those runs were refused when the session was "
                       "loaded",
                       count);
}

}  // namespace bcx
