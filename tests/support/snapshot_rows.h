// Tests only: a deleted MFT row whose content is one run of clusters, for snapshot tests.
#pragma once

#include <cstdint>
#include <string>

#include "records/records.h"

namespace bcx::testing {

inline RecoverableFile contiguous_row(const std::string& id, uint64_t offset, uint64_t size) {
    RecoverableFile r;
    r.id = id;
    r.name = id + ".bin";
    r.path = "\\" + r.name;
    r.size = size;
    r.state = FileState::Deleted;
    r.quality = RecoveryQuality::Excellent;
    r.source = DiscoverySource::Mft;
    r.data_runs = {DataRun{0, offset / 4096, (size + 4095) / 4096, offset, size}};
    return r;
}

}  // namespace bcx::testing
