#include "records/size_bounds.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

// Mapped byte ranges of one result, disjoint, keyed by start. Most rows have a run or two: a short
// list is searched in place, a long one is kept sorted.
class MappedRanges {
public:
    // False, and nothing kept, when [start, end) meets a range already kept.
    bool add(uint64_t start, uint64_t end) {
        if (m_sorted.empty() && m_few.size() < kFew) {
            for (const auto& [s, e] : m_few)
                if (start < e && s < end) return false;
            m_few.emplace_back(start, end);
            return true;
        }
        if (m_sorted.empty()) m_sorted.insert(m_few.begin(), m_few.end());
        auto next = m_sorted.upper_bound(start);
        if (next != m_sorted.end() && next->first < end) return false;
        if (next != m_sorted.begin() && std::prev(next)->second > start) return false;
        m_sorted.emplace_hint(next, start, end);
        return true;
    }

private:
    static constexpr size_t kFew = 16;
    std::vector<std::pair<uint64_t, uint64_t>> m_few;
    std::map<uint64_t, uint64_t> m_sorted;
};

// The first run the volume cannot give, with the note that says why; nothing when all can be.
std::optional<std::pair<size_t, std::string>> first_run_volume_cannot_give(const std::vector<DataRun>& runs,
                                                                           std::optional<uint64_t> volume_bytes) {
    constexpr std::string_view kRefused = "; it and the runs after it were refused when the session was loaded";
    MappedRanges mapped;
    uint64_t total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const DataRun& run = runs[i];
        total = saturating_add(total, run.byte_len);
        if (run_outside_volume(run, volume_bytes))
            return std::pair{i, fmt::format("Data run at byte offset {} of {} bytes lies outside the volume{}",
                                            *run.byte_offset, run.byte_len, kRefused)};
        if (run.byte_offset && run.byte_len != 0 && !mapped.add(*run.byte_offset, *run.byte_offset + run.byte_len))
            return std::pair{i, fmt::format("Data run at byte offset {} of {} bytes covers bytes an earlier run of this "
                                            "file covers{}",
                                            *run.byte_offset, run.byte_len, kRefused)};
        // Mapped runs inside the volume and apart from one another cannot pass its size: sparse ones did.
        if (volume_bytes && total > *volume_bytes)
            return std::pair{i, fmt::format("Data run {} of {} bytes brings the file's runs to more than its volume of "
                                            "{} bytes{}",
                                            i + 1, run.byte_len, *volume_bytes, kRefused)};
    }
    return std::nullopt;
}

}  // namespace

size_t refuse_runs_volume_cannot_give(ScanReport& report) {
    size_t refused = 0;
    for (RecoverableFile& row : report.results) {
        auto first = first_run_volume_cannot_give(row.data_runs, report.volume.total_bytes);
        if (!first) continue;
        row.notes.push_back(std::move(first->second));
        row.data_runs.erase(row.data_runs.begin() + static_cast<ptrdiff_t>(first->first), row.data_runs.end());
        if (row.quality == RecoveryQuality::Excellent) row.quality = RecoveryQuality::Partial;
        ++refused;
    }
    return refused;
}

std::string refused_runs_warning(size_t count) {
    return fmt::format("{} result(s) named data runs their volume cannot give (outside it, over one another, or "
                       "adding up to more than it holds); those runs were refused when the session was loaded",
                       count);
}

}  // namespace bcx
