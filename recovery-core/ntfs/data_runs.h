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
    bool operator==(const DecodedRuns&) const = default;
};

// The non-resident attribute at `attribute_offset` of a record. Needs the header up to offset 56
// ("unexpected end of structure"). The pairs end where the attribute ends (its length, clipped to
// the buffer). A malformed pair, an LCN below -1 or a VCN overflow fails with "invalid data run";
// runs that do not end at the header's last VCN fail with "data runs do not end at the attribute's
// last VCN" (a last VCN of 0 is not checked, as some writers leave it so).
Result<DecodedRuns, CoreError> decode_data_runs(std::span<const uint8_t> record, size_t attribute_offset,
                                                uint16_t bytes_per_sector, uint8_t sectors_per_cluster);

// The pairs alone, starting at `starting_vcn`, ending at a 0 header byte or the reader's end.
// An LCN of exactly -1 marks a hole (sparse), as older writers encode it.
Result<std::vector<DataRun>, CoreError> decode_mapping_pairs(const ByteReader& pairs, uint64_t starting_vcn,
                                                             uint64_t cluster_size);

}  // namespace bcx
