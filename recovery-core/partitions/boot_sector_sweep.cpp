#include "partitions/boot_sector_sweep.h"

#include <algorithm>

#include "partitions/probe_detail.h"
#include "records/byte_reader.h"

namespace bcx {

namespace {

uint64_t round_up_to_step(uint64_t value) {
    const uint64_t rem = value % kSweepStepBytes;
    return rem == 0 ? value : saturating_add(value, kSweepStepBytes - rem);
}

}  // namespace

std::vector<PartitionEntry> sweep_boot_sectors(const ByteDevice& device, uint64_t limit,
                                               const std::vector<PartitionEntry>& table, const StopFlag& stop) {
    const bool size_unknown = limit == UINT64_MAX;
    std::vector<PartitionEntry> found;
    uint64_t position = 0;
    // Every step moves forward by at least one step, so the loop runs at most limit / 1 MiB + 1 times.
    while (saturating_add(position, 512) <= limit && !stop.is_stop_requested()) {
        const uint64_t next = saturating_add(position, kSweepStepBytes);
        uint64_t advance_to = next;

        const auto covering = entry_covering(table, position);
        if (covering != table.end()) {
            advance_to = std::max(next, round_up_to_step(saturating_add(covering->offset, covering->length)));
        } else {
            // A sparse image may be mostly holes (an exabyte of them): whole steps of holes are
            // skipped, since zeros hold no boot sector.
            const auto data = device.next_data_offset(position);
            if (!data) break;
            if (*data >= next) {
                const uint64_t skip_to = *data - *data % kSweepStepBytes;
                if (skip_to <= position) break;  // saturated at the top of the 64-bit range
                position = skip_to;
                continue;
            }
            const auto attempt = detail::try_probe_boot_sector(device, limit, position, ProbePlace::LostVolumeSearch);
            if (attempt.unreadable && size_unknown) break;  // past the end of a medium of unknown size
            if (attempt.found) {
                const uint64_t remaining = limit - position;
                const uint64_t length =
                    std::clamp<uint64_t>(attempt.found->size.value_or(remaining), std::min<uint64_t>(512, remaining),
                                         remaining);
                found.push_back(PartitionEntry{attempt.found->fs_name, position, length,
                                               PartitionSource::BootSectorSweep, std::nullopt});
                advance_to = std::max(next, round_up_to_step(saturating_add(position, length)));
            }
        }
        if (advance_to <= position) break;  // saturated at the top of the 64-bit range
        position = advance_to;
    }
    return found;
}

}  // namespace bcx
