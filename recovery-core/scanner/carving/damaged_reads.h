// Reads for carving on a medium that fails some reads: a read that fails is tried again in 4 KiB
// units, and a unit that fails in sectors, so that only the sectors that cannot be read are lost and
// the failed reads grow with the damage, not with the bytes around it. Units and sectors are aligned
// on the device, as its damage is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "disk/scan_source.h"

namespace bcx {

inline constexpr uint64_t kCarveRetryBytes = 4096;

struct ReadUntilDamage {
    size_t readable = 0;               // the bytes read from the offset on, before the first that cannot be
    std::optional<CoreError> error;    // why that first one could not be read; nothing when all were read
};

// Fills `out` from `offset` as far as the volume can be read.
ReadUntilDamage read_until_damage(const ScanSource& source, uint64_t offset, std::span<uint8_t> out);

// How many bytes from `offset`, whose first sector could not be read, cannot be read: sector by
// sector up to the first that reads, at most `length`.
uint64_t unreadable_bytes_at(const ScanSource& source, uint64_t offset, uint64_t length);

}  // namespace bcx
