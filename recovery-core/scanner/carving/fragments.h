// A file written in two pieces: its start in one free run, its end in a later one, with clusters
// of other files in between. Offered beside the ordinary carved result, never instead of it.
#pragma once

#include <cstdint>
#include <optional>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"
#include "records/records.h"
#include "records/stop_flag.h"
#include "scanner/carving/signatures.h"

namespace bcx {

// The first offset of from, from + 512, ... (below `to`) whose cluster is free; probes below the
// bitmap's base or past its bits count as allocated.
std::optional<uint64_t> next_unallocated_offset(const AllocationBitmap& bitmap, uint64_t from, uint64_t to);

// Joins the whole free run at `file_start` (`first` bytes) with the start of the next free run within
// 64 MiB, up to the format's end marker there. Nothing when any of that cannot be found, or when
// `stop` (may be null) is set before it is.
std::optional<RecoverableFile> build_fragment_result(const ScanSource& source, const AllocationBitmap& bitmap,
                                                     const FileSignature& row, uint64_t file_start, uint64_t first,
                                                     uint64_t scan_limit, const StopFlag* stop = nullptr);

}  // namespace bcx
