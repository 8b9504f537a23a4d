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

// What the runs can give on a volume of `volume_bytes`: sparse runs whole, mapped runs up to the
// volume's end.
uint64_t bytes_runs_can_give(std::span<const DataRun> runs, uint64_t volume_bytes);

// The size to show for a recorded `size` that is larger than the volume and than all its runs can
// give (a sparse file may be larger than its volume, never larger than its runs); nothing when the
// recorded size is possible.
std::optional<uint64_t> impossible_size_limit(uint64_t size, std::span<const DataRun> runs, uint64_t volume_bytes);

// The note of a row whose recorded size was replaced by `shown`.
std::string impossible_size_note(uint64_t recorded, uint64_t shown);

// The largest file a volume of format `fs_type` can hold. For ext, NTFS and exFAT that is 2^32
// clusters (blocks): the cluster size is the largest the runs imply (bytes per cluster, rounded up to a
// power of two: a last run cut at the size implies less, never more), within the sizes the format
// allows, so that forged runs cannot raise it past the format's own limit. For FAT it is 4 GiB - 1
// whatever the cluster. Nothing for a format not known here.
struct LargestFile {
    uint64_t bytes = 0;
    std::optional<uint64_t> cluster_bytes;  // the cluster size the limit was taken from, when it depends on one
};
std::optional<LargestFile> largest_file_format_holds(std::string_view fs_type, std::span<const DataRun> runs);

// For a report read from a file, each result's runs are held to what its volume can give, as a
// scanned row's are. Mapped runs must lie inside the volume (its total_bytes, when known) and apart
// from one another. Holes, which FAT and exFAT files never have, may take the runs only as far as the
// file's size (up to the end of the allocation unit it ends in: NTFS runs cover whole units), and no
// further than the largest file the volume's format holds (for a format not known here, than the
// volume). From the first run that breaks this the runs are refused: dropped, since the runs after it
// would be read at the wrong place, with a note on the row, which is then no longer Excellent.
// Answers how many results lost runs.
size_t refuse_runs_volume_cannot_give(ScanReport& report);

// The report warning for `count` results that lost runs.
std::string refused_runs_warning(size_t count);

}  // namespace bcx
