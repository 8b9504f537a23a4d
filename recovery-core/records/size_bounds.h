// Sizes and data runs read from a medium or a session file, held against the volume they claim to
// lie on: a flipped bit in a size field must not become a file no volume could hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/records.h"

namespace bcx {

// A mapped run that ends past a volume of `volume_bytes` (when known), or whose end does not fit in
// 64 bits. A sparse run lies nowhere and is never outside.
bool run_outside_volume(const DataRun& run, std::optional<uint64_t> volume_bytes);

// A row's runs held to its volume's end (`volume_end`: the smaller of what its file system counts
// and what its partition holds): the first mapped run that reaches past it stops there and the runs
// after it are dropped, since they would be read at the wrong place. The row keeps its size and id,
// is no longer Excellent and says so in a note. True when the runs were cut.
bool hold_runs_to_volume_end(RecoverableFile& row, uint64_t volume_end);
// True when a mapped run of `row` reaches past `volume_end`: what hold_runs_to_volume_end would cut.
bool runs_reach_past(const RecoverableFile& row, uint64_t volume_end);
// The note of such a row: its runs stop after `held` bytes of the file.
std::string runs_past_volume_note(uint64_t held);

// Words every note holds that says a row's data reaches past its volume's end, whatever the format
// that wrote it: recovery names the volume's end when such a row gives nothing.
inline constexpr std::string_view kPastVolumeEndWords = "past the volume's end";
bool is_past_volume_end_note(std::string_view note);

// What the runs can give on a volume of `volume_bytes`: sparse runs whole, mapped runs up to the
// volume's end.
uint64_t bytes_runs_can_give(std::span<const DataRun> runs, uint64_t volume_bytes);

// The size to show for a recorded `size` that is larger than the volume and than all its runs can
// give (a sparse file may be larger than its volume, never larger than its runs); nothing when the
// recorded size is possible.
std::optional<uint64_t> impossible_size_limit(uint64_t size, std::span<const DataRun> runs, uint64_t volume_bytes);

// The note of a row whose recorded size was replaced by `shown`.
std::string impossible_size_note(uint64_t recorded, uint64_t shown);

// The largest file a volume of format `fs_type` with clusters (ext: blocks) of `cluster_bytes` holds:
// 2^32 clusters for ext, NTFS and exFAT, 4 GiB - 1 for FAT. Nothing for a format not known here.
std::optional<uint64_t> largest_file_format_holds(std::string_view fs_type, uint64_t cluster_bytes);

// How far one file's runs may reach once they hold a hole, as the volume's own file system, read from
// the volume, allows: the caller reads the format, since records knows no format's layout. A session
// file's words (its fs_type, the runs' bytes per cluster) never set it: they are what it checks.
struct VolumeFileLimit {
    std::optional<uint64_t> largest_file;  // the end of a file's last run, holes included; nothing: no hole at all
    uint64_t unit_bytes = 0;  // a file's last allocation unit: its runs may reach its size rounded up to one
    std::string words;        // what the limit is, as a note says it

    bool operator==(const VolumeFileLimit&) const = default;
};

// The limit of a volume whose first sectors name `fs_type` with clusters of `cluster_bytes`: FAT and
// exFAT files have no holes; ext and NTFS files reach at most the largest file the format holds.
// Nothing for a format not known here.
std::optional<VolumeFileLimit> file_limit_of_format(std::string_view fs_type, uint64_t cluster_bytes);

// The limit of a volume whose format is not known here: its own size, or, when that is not known
// either, no hole at all.
VolumeFileLimit file_limit_of_unknown_format(std::optional<uint64_t> volume_bytes);

// When the runs of a report read from a file were judged, as a note says it.
enum class RunsJudged { AtLoad, AtRecovery };

// For a report read from a file, each result's runs are held to what its volume can give, as a
// scanned row's are. Mapped runs must lie inside the volume (its total_bytes, when known) and apart
// from one another. From a row's first hole on, its runs may reach no further than its size (up to
// the end of the allocation unit it ends in: NTFS runs cover whole units) and than `limit`, the
// volume's own; without one (the volume could not be read) only the size holds them, and the volume
// is judged again when it is read. From the first run that breaks this the runs are refused:
// dropped, since the runs after it would be read at the wrong place, with a note on the row, which
// is then no longer Excellent. Answers how many results lost runs.
size_t refuse_runs_volume_cannot_give(ScanReport& report, const std::optional<VolumeFileLimit>& limit,
                                      RunsJudged when);

// Whether refuse_runs_volume_cannot_give would keep every run of `row` on a volume of `volume_bytes`
// (when known) with `limit`.
bool volume_can_give_runs(const RecoverableFile& row, std::optional<uint64_t> volume_bytes,
                          const std::optional<VolumeFileLimit>& limit);

// Whether `note` is one refuse_runs_volume_cannot_give gave.
bool is_refused_runs_note(std::string_view note);

// The report warning for `count` results that lost runs.
std::string refused_runs_warning(size_t count);

}  // namespace bcx
