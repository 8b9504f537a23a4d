#include "records/size_bounds.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/ascii_text.h"
#include "records/byte_reader.h"

namespace bcx {

bool run_outside_volume(const DataRun& run, std::optional<uint64_t> volume_bytes) {
    if (!run.byte_offset) return false;
    uint64_t end = 0;
    if (__builtin_add_overflow(*run.byte_offset, run.byte_len, &end)) return true;
    return volume_bytes && end > *volume_bytes;
}

bool runs_reach_past(const RecoverableFile& row, uint64_t volume_end) {
    return std::any_of(row.data_runs.begin(), row.data_runs.end(),
                       [volume_end](const DataRun& run) { return run_outside_volume(run, volume_end); });
}

std::string runs_past_volume_note(uint64_t held) {
    return fmt::format("Data runs reach past the volume's end; the runs stop there, after {} bytes, and nothing past "
                       "the volume is read",
                       held);
}

bool is_past_volume_end_note(std::string_view note) { return note.find(kPastVolumeEndWords) != std::string_view::npos; }

bool hold_runs_to_volume_end(RecoverableFile& row, uint64_t volume_end) {
    std::vector<DataRun>& runs = row.data_runs;
    const auto past = std::find_if(runs.begin(), runs.end(),
                                   [volume_end](const DataRun& run) { return run_outside_volume(run, volume_end); });
    if (past == runs.end()) return false;
    const uint64_t offset = *past->byte_offset;
    const uint64_t kept = offset >= volume_end ? 0 : volume_end - offset;
    // Each of its clusters but a last one cut at the size is whole: the run's cluster size is its
    // bytes per cluster, rounded up.
    const uint64_t cluster = past->clusters != 0 ? (past->byte_len + past->clusters - 1) / past->clusters : 0;
    auto end = past;
    if (kept != 0) {
        past->byte_len = kept;
        if (cluster != 0) past->clusters = (kept + cluster - 1) / cluster;
        ++end;
    }
    runs.erase(end, runs.end());
    uint64_t held = 0;
    for (const DataRun& run : runs) held = saturating_add(held, run.byte_len);
    row.notes.push_back(runs_past_volume_note(std::min(held, row.size)));
    if (row.quality == RecoveryQuality::Excellent) row.quality = RecoveryQuality::Partial;
    return true;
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

// A file's clusters are counted in 32 bits: ext's logical block numbers, NTFS's and exFAT's cluster
// numbers on the volumes their own systems make.
constexpr uint64_t kLargestFileClusters = uint64_t{1} << 32;
// A FAT directory entry's size field is 32 bits.
constexpr uint64_t kLargestFatFile = (uint64_t{1} << 32) - 1;
// NTFS runs cover whole compression units (and sparse files' allocation units), which the format
// counts up to 2^8 clusters: the last unit's clusters past the file's size may be a hole.
constexpr uint64_t kLargestUnitClusters = uint64_t{1} << 8;
// The largest cluster of a format with holes (NTFS): the unit when the volume's own is not known.
constexpr uint64_t kLargestHoleCluster = uint64_t{2} << 20;
constexpr uint64_t kLargestUnitBytes = kLargestUnitClusters * kLargestHoleCluster;

constexpr std::string_view kRefused = "; it and the runs after it were refused";
constexpr std::string_view kAtLoad = " when the session was loaded";
constexpr std::string_view kAtRecovery = " when recovery read the volume";

bool is_ext_name(std::string_view fs) {
    return ascii_iequals(fs, "ext2") || ascii_iequals(fs, "ext3") || ascii_iequals(fs, "ext4");
}
bool is_fat_name(std::string_view fs) {
    return ascii_iequals(fs, "FAT") || ascii_iequals(fs, "FAT12") || ascii_iequals(fs, "FAT16") ||
           ascii_iequals(fs, "FAT32");
}

uint64_t saturating_round_up(uint64_t value, uint64_t unit) {
    const uint64_t rest = value % unit;
    return rest == 0 ? value : saturating_add(value, unit - rest);
}

// How far a row's runs may reach from its first hole on (nothing: no hole at all), and the words
// for it in a note.
struct HoleLimit {
    std::optional<uint64_t> bytes;
    std::string what;
};

HoleLimit hole_limit(const RecoverableFile& row, const std::optional<VolumeFileLimit>& volume) {
    if (volume && !volume->largest_file) return {std::nullopt, volume->words};
    const uint64_t by_size = saturating_round_up(row.size, volume ? volume->unit_bytes : kLargestUnitBytes);
    if (volume && *volume->largest_file < by_size) return {volume->largest_file, volume->words};
    return {by_size, fmt::format("its size of {} bytes", row.size)};
}

// The first run of `row` the volume cannot give, with the note that says why; nothing when all can be.
std::optional<std::pair<size_t, std::string>> first_run_volume_cannot_give(const RecoverableFile& row,
                                                                           std::optional<uint64_t> volume_bytes,
                                                                           const std::optional<VolumeFileLimit>& limit,
                                                                           std::string_view refused) {
    const std::vector<DataRun>& runs = row.data_runs;
    std::optional<HoleLimit> holes;  // worked out at the first hole
    MappedRanges mapped;
    uint64_t total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const DataRun& run = runs[i];
        total = saturating_add(total, run.byte_len);
        if (run_outside_volume(run, volume_bytes))
            return std::pair{i, fmt::format("Data run at byte offset {} of {} bytes lies outside the volume{}",
                                            *run.byte_offset, run.byte_len, refused)};
        if (run.byte_offset && run.byte_len != 0 && !mapped.add(*run.byte_offset, *run.byte_offset + run.byte_len))
            return std::pair{i, fmt::format("Data run at byte offset {} of {} bytes covers bytes an earlier run of this "
                                            "file covers{}",
                                            *run.byte_offset, run.byte_len, refused)};
        // Mapped runs inside the volume and apart from one another are bounded by it; holes are not,
        // and every run after one ends further out.
        if (!holes && !run.is_sparse()) continue;
        if (!holes) holes = hole_limit(row, limit);
        if (!holes->bytes)
            return std::pair{i, fmt::format("Data run {} of {} bytes is a hole, and {}{}", i + 1, run.byte_len,
                                            holes->what, refused)};
        if (total > *holes->bytes)
            return std::pair{i, fmt::format("Data run {} of {} bytes brings the file's runs to more than {}{}", i + 1,
                                            run.byte_len, holes->what, refused)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> largest_file_format_holds(std::string_view fs_type, uint64_t cluster_bytes) {
    if (is_fat_name(fs_type)) return kLargestFatFile;
    if (is_ext_name(fs_type) || ascii_iequals(fs_type, "NTFS") || ascii_iequals(fs_type, "exFAT"))
        return saturating_mul(kLargestFileClusters, cluster_bytes);
    return std::nullopt;
}

std::optional<VolumeFileLimit> file_limit_of_format(std::string_view fs_type, uint64_t cluster_bytes) {
    if (is_fat_name(fs_type) || ascii_iequals(fs_type, "exFAT"))
        return VolumeFileLimit{std::nullopt, 0, fmt::format("{} files have none", fs_type)};
    if (!is_ext_name(fs_type) && !ascii_iequals(fs_type, "NTFS")) return std::nullopt;
    const std::optional<uint64_t> largest = largest_file_format_holds(fs_type, cluster_bytes);
    return VolumeFileLimit{largest, saturating_mul(kLargestUnitClusters, cluster_bytes),
                           fmt::format("{} bytes, the largest file {} holds with the volume's {}-byte {}", *largest,
                                       fs_type, cluster_bytes, is_ext_name(fs_type) ? "blocks" : "clusters")};
}

VolumeFileLimit file_limit_of_unknown_format(std::optional<uint64_t> volume_bytes) {
    if (!volume_bytes)
        return VolumeFileLimit{std::nullopt, 0, "neither the volume's file system nor its size could be read to bound it"};
    return VolumeFileLimit{volume_bytes, kLargestUnitBytes, fmt::format("its volume of {} bytes", *volume_bytes)};
}

size_t refuse_runs_volume_cannot_give(ScanReport& report, const std::optional<VolumeFileLimit>& limit,
                                      RunsJudged when) {
    const std::string refused = std::string(kRefused) + std::string(when == RunsJudged::AtLoad ? kAtLoad : kAtRecovery);
    size_t count = 0;
    for (RecoverableFile& row : report.results) {
        auto first = first_run_volume_cannot_give(row, report.volume.total_bytes, limit, refused);
        if (!first) continue;
        row.notes.push_back(std::move(first->second));
        row.data_runs.erase(row.data_runs.begin() + static_cast<ptrdiff_t>(first->first), row.data_runs.end());
        if (row.quality == RecoveryQuality::Excellent) row.quality = RecoveryQuality::Partial;
        ++count;
    }
    return count;
}

bool volume_can_give_runs(const RecoverableFile& row, std::optional<uint64_t> volume_bytes,
                          const std::optional<VolumeFileLimit>& limit) {
    return !first_run_volume_cannot_give(row, volume_bytes, limit, {});
}

bool is_refused_runs_note(std::string_view note) {
    return note.starts_with("Data run ") &&
           (note.ends_with(std::string(kRefused) + std::string(kAtLoad)) ||
            note.ends_with(std::string(kRefused) + std::string(kAtRecovery)));
}

std::string refused_runs_warning(size_t count) {
    return fmt::format("{} result(s) named data runs their volume cannot give (outside it, over one another, or "
                       "holes past what the file or its format can have); those runs were refused when the session "
                       "was loaded",
                       count);
}

}  // namespace bcx
