// Sizes and data runs read from a medium or a session file, held against the volume they claim to
// lie on: a flipped bit in a size field must not become a file no volume could hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "records/records.h"

namespace bcx {

// A mapped run that ends past a volume of `volume_bytes` (when known), or whose end does not fit in
// 64 bits. A sparse run lies nowhere and is never outside.
bool run_outside_volume(const DataRun& run, std::optional<uint64_t> volume_bytes);

// What the runs can give on a volume of `volume_bytes`: sparse runs whole, mapped runs up to the
// volume's end.
uint64_t bytes_runs_can_give(std::span<const DataRun> runs, uint64_t volume_bytes);

// The size to show for a recorded `size` that is larger than the volume and than all its runs can
// give (a sparse file may be larger than its volume, never larger than its runs); nothing when the
// recorded size is possible.
std::optional<uint64_t> impossible_size_limit(uint64_t size, std::span<const DataRun> runs, uint64_t volume_bytes);

// The note of a row whose recorded size was replaced by `shown`.
std::string impossible_size_note(uint64_t recorded, uint64_t shown);

// For a report read from a file, each result's runs are held to what its volume can give, as a
// scanned row's are. From the first run that lies outside the volume (its total_bytes, when known),
// that covers bytes an earlier run of the same result already covers, or that is sparse and makes
// the runs add up to more than the volume holds, the runs are refused: dropped, since the runs after
// it would be read at the wrong place, with a note on the row, which is then no longer Excellent.
// Answers how many results lost runs.
size_t refuse_runs_volume_cannot_give(ScanReport& report);

// The report warning for `count` results that lost runs.
std::string refused_runs_warning(size_t count);

}  // namespace bcx
