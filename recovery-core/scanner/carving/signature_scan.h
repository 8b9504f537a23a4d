// The signature scan of a volume's free space: every byte of every free run is searched for the
// magics of the signature table, and each accepted hit becomes a raw-range result. Large free space
// on fast media is split over worker threads by whole free runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"
#include "records/worker_pool.h"
#include "scanner/carving/listed_files.h"

namespace bcx {

inline constexpr uint64_t kSignatureReadBytes = 4ull * 1024 * 1024;
inline constexpr uint64_t kSignatureContextBytes = 4096;
inline constexpr size_t kSignatureBatchRows = 4;
// Below this much free space the pass runs on the calling thread whatever the worker count.
inline constexpr uint64_t kParallelSignatureBytes = 128ull * 1024 * 1024;

// Starts one worker thread; tests hand in one that fails.
using SignatureThreadStarter = WorkerThreadStarter;

// Scans the free runs of `bitmap` below `scan_limit`. Progress (bytes done, bytes to scan) and
// batches of rows go to the two callbacks, always on the calling thread; the pass's warnings
// (free space it could not read) are appended to `warnings`, also on the calling thread. Answers
// every row, or Stopped, or InvalidNtfs "parallel signature worker panicked" when a worker thread
// could not be started or threw (every started worker has been joined by then). A hit on a file
// of `listed` (sealed) gives no row: inside an intact one, or at the start of one with its size.
Result<std::vector<RecoverableFile>, CoreError> scan_signatures_parallel(
    const ScanSource& source, uint64_t scan_limit, const AllocationBitmap& bitmap, uint32_t requested_workers,
    const StopFlag& stop, const ByteProgressCallback& progress, const RowBatchCallback& flush,
    std::vector<std::string>& warnings, const SignatureThreadStarter& start_thread = {},
    const ListedFiles* listed = nullptr);

// n slices (at least one); each range goes whole to the slice with the smallest byte total so far.
std::vector<std::vector<ByteRange>> split_ranges_for_workers(std::span<const ByteRange> ranges, size_t n);

// One worker's share. `ranges` must be free runs as free_ranges_from_bitmap gives them for the same
// bitmap and limit: a hit's free run is then the rest of its range. `progress` gets the bytes of the
// slice done so far; `batch` gets the rows in batches of four.
struct SignatureRangeReporters {
    std::function<void(uint64_t scanned)> progress;
    std::function<void(std::vector<RecoverableFile>)> batch;
};
Result<std::vector<RecoverableFile>, CoreError> scan_signatures_range(
    const ScanSource& source, std::span<const ByteRange> ranges, uint64_t scan_limit, const AllocationBitmap& bitmap,
    const StopFlag& stop, const SignatureRangeReporters& report, std::vector<std::string>& warnings,
    const ListedFiles* listed = nullptr);

// Drops each row whose raw_offset is already in `seen` (keeping the order of the rest) and adds the
// kept ones' offsets; rows without a raw_offset are always kept.
void retain_unseen_records(std::vector<RecoverableFile>& rows, std::unordered_set<uint64_t>& seen);

// Every row's matches in one window, by row: each row searched from index 0 and resumed after the
// end of its last match (matches of one row never overlap), all rows found in one pass.
using SignatureMatches = std::array<std::vector<size_t>, 19>;
void find_signature_matches(std::span<const uint8_t> window, SignatureMatches& out);

// The free bytes that follow `offset` inside its free range [range.offset, range.offset + length).
inline uint64_t free_run_length_in_range(const ByteRange& range, uint64_t offset) {
    return range.offset + range.length - offset;
}

}  // namespace bcx
