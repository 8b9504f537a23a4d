// Small arithmetic and text helpers of the scan engine's progress reports.
#pragma once

#include <cstdint>
#include <string>

#include "records/records.h"
#include "records/unix_time.h"

namespace bcx {

// "512 B", "1.5 KB", "1024.0 KB" (the unit is chosen on the exact value), "1.0 TB".
std::string format_size(uint64_t bytes);
// units × min(done, total) / total, saturating; 0 when total is 0.
uint64_t scale_progress_units(uint64_t done, uint64_t total, uint64_t units);
// The number of 4 MiB units in n bytes, rounded up; 1 when n is 0.
uint64_t chunk_units(uint64_t bytes);
// 1 below 128 MiB or on media other than Ssd; else the available parallelism capped at 4 (2 unknown).
uint32_t worker_count(uint64_t bytes, const VolumeInfo& volume);

}  // namespace bcx
