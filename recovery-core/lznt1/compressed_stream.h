// NTFS compressed streams: a file read compression unit by compression unit, each unit stored
// plainly, left out (sparse), or LZNT1-compressed into its leading clusters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// The source offset of every cluster index in [first, end) of a file: the first run in list order
// that holds the index decides; a sparse run or no run gives nothing. One entry per index, so the
// caller bounds the range.
std::vector<std::optional<uint64_t>> map_clusters_to_offsets(std::span<const DataRun> runs, uint64_t cluster_size,
                                                             uint64_t first, uint64_t end);

struct CompressionGeometry {
    uint64_t compression_unit = 0;   // bytes one unit decodes to
    uint64_t cluster_size = 0;       // bytes, from the first non-empty run
    uint64_t clusters_per_unit = 0;  // at least 1
};

// RecoverFailed "<path> has no compression unit metadata" when the result has no unit size, then
// "<path> has no usable data runs for decompression" when no run gives a cluster size.
Result<CompressionGeometry, CoreError> compression_geometry(const RecoverableFile& file);

struct CompressedStreamTotals {
    uint64_t produced = 0;      // bytes handed to the sink
    uint64_t failed_units = 0;  // units whose LZNT1 data did not decode; they became zeros
    uint64_t sparse_units = 0;  // units without any mapped cluster; they became zeros
};

// Receives the decoded file in order, in pieces of at most 1 MiB. An error ends the stream.
using CompressedByteSink = std::function<Result<void, CoreError>(std::span<const uint8_t>)>;
// Receives a count of zero bytes in place of the bytes themselves (a sparse unit, the tail of a
// short one), for a sink that can leave a hole.
using CompressedZeroSink = std::function<Result<void, CoreError>(uint64_t)>;

// Decodes the first min(size, limit) bytes of a compressed result unit by unit into `emit`. A unit
// that does not decode costs only itself (zeros, counted); a failed source read or a sink error ends
// the stream with that error. The two metadata errors come before any read. The stream ends at the
// last cluster any run covers: a size that claims more than the file's units can give is not
// filled up with zeros. Zeros go to `zeros` when given, else to `emit`.
Result<CompressedStreamTotals, CoreError> decode_compressed_units(const ScanSource& source, const RecoverableFile& file,
                                                                  uint64_t limit, const CompressedByteSink& emit,
                                                                  const CompressedZeroSink& zeros = {});

// "LZNT1 decompression failed for <count> compression unit(s); filled with zero bytes"
std::string lznt1_failed_units_warning(uint64_t count);

// The first min(size, limit) bytes of a compressed result in memory. The failed-unit warning, when
// there is one, is appended to `warnings`.
Result<std::vector<uint8_t>, CoreError> read_compressed_stream(const ScanSource& source, const RecoverableFile& file,
                                                               uint64_t limit, std::vector<std::string>& warnings);

}  // namespace bcx
