// Scan results made up for the benchmarks: the same run of rows for the same start value, spread
// over ten extensions, 2,000 folders and the four qualities, one in ten with a note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/records.h"

namespace bcx {

constexpr uint64_t kSyntheticRowSeed = 88172645463325252ull;

// The `i`-th row; `x` is the generator's state, advanced once a row.
inline RecoverableFile synthetic_row(size_t i, uint64_t& x) {
    static const char* kExtensions[] = {"jpg", "png", "docx", "pdf", "txt", "mp4", "zip", "cpp", "xlsx", "dat"};
    static const DiscoverySource kSources[] = {DiscoverySource::Mft, DiscoverySource::Signature,
                                               DiscoverySource::RecycleBin, DiscoverySource::NtfsUsn};
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    RecoverableFile f;
    const char* ext = kExtensions[x % 10];
    f.id = "mft-" + std::to_string(i);
    f.name = "File_" + std::to_string(x % 500000) + "." + ext;
    f.path = "\\Users\\user" + std::to_string(i % 7) + "\\Documents\\Folder" + std::to_string((x >> 8) % 2000) +
             "\\" + f.name;
    f.extension = ext;
    f.size = (x >> 16) % (64 << 20);
    f.state = (x >> 40) % 50 == 0 ? FileState::InUse : FileState::Deleted;
    f.quality = static_cast<RecoveryQuality>((x >> 20) % 4);
    f.source = kSources[(x >> 24) % 4];
    f.record_number = i + 16;
    f.created_ms = 1500000000000 + static_cast<int64_t>((x >> 4) % 100000000000);
    f.modified_ms = 1500000000000 + static_cast<int64_t>((x >> 5) % 100000000000);
    f.data_runs.push_back(DataRun{0, (x >> 3) % 1000000, 4, ((x >> 3) % 1000000) * 4096, 16384});
    if ((x >> 30) % 10 == 0) f.notes.push_back("Original data clusters are now reallocated");
    return f;
}

}  // namespace bcx
