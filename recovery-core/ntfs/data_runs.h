// Mapping pairs: how a non-resident attribute's clusters are laid out on the volume.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/byte_reader.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

struct DecodedRuns {
    std::vector<DataRun> runs;
    uint64_t data_size = 0;       // attribute offset 48
    uint64_t allocated_size = 0;  // attribute offset 40
    size_t runs_before_volume = 0;  // runs whose LCN went below zero: kept, but with no place on the volume
    bool operator==(const DecodedRuns&) const = default;
};

// The non-resident attribute at `attribute_offset` of a record. Needs the header up to offset 56
// ("unexpected end of structure"). The pairs end where the attribute ends (its length, clipped to
// the buffer). A malformed pair or a VCN overflow fails with "invalid data run". The header's last VCN
// is not read: damaged and half-rewritten records often disagree with their own runs, and the runs
// are what the data follows.
Result<DecodedRuns, CoreError> decode_data_runs(std::span<const uint8_t> record, size_t attribute_offset,
                                                uint16_t bytes_per_sector, uint8_t sectors_per_cluster);

// The pairs alone, starting at `starting_vcn`, ending at a 0 header byte or the reader's end.
// An LCN below zero has no place on the volume: the run reads as a hole (older writers encode holes
// as -1), and that LCN stays the base of the next delta. Such runs are counted in
// `runs_before_volume` when it is given.
Result<std::vector<DataRun>, CoreError> decode_mapping_pairs(const ByteReader& pairs, uint64_t starting_vcn,
                                                             uint64_t cluster_size,
                                                             size_t* runs_before_volume = nullptr);

}  // namespace bcx
