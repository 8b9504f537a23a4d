// Finding file systems that no partition table lists: the start of every 1 MiB-aligned stretch that
// no table entry covers is probed for a boot sector or an ext superblock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "disk/byte_device.h"
#include "partitions/partition_table.h"
#include "records/byte_reader.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kSweepStepBytes = 1048576;

// The entry of `entries` (anything with an offset and a length) that covers `position`, or their end.
template <class Entry>
auto entry_covering(const std::vector<Entry>& entries, uint64_t position) {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.offset <= position && position < saturating_add(e.offset, e.length);
    });
}

// Whether the sweep beside `entries` probes `position`: a step's start that none of them covers.
template <class Entry>
bool swept_at(const std::vector<Entry>& entries, uint64_t position) {
    return position % kSweepStepBytes == 0 && entry_covering(entries, position) == entries.end();
}

// Entries with source BootSectorSweep, in ascending offset. `limit` is the size of the medium;
// UINT64_MAX means unknown, and then the sweep ends at the first position whose sector cannot be
// read. A set stop flag ends the sweep quietly with what was found so far. Steps that the device
// reports as holes are not read.
std::vector<PartitionEntry> sweep_boot_sectors(const ByteDevice& device, uint64_t limit,
                                               const std::vector<PartitionEntry>& table, const StopFlag& stop);

}  // namespace bcx
