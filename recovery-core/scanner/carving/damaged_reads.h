// Reads for carving on a medium that fails some reads: a read that fails is tried again in 4 KiB
// units, and a unit that fails in sectors, so that only the sectors that cannot be read are lost and
// the failed reads grow with the damage, not with the bytes around it. Units and sectors are aligned
// on the device, as its damage is. A failing disk may take seconds over each failed read, so no read
// is made once the scan is stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "disk/scan_source.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kCarveRetryBytes = 4096;

struct ReadUntilDamage {
    size_t readable = 0;               // the bytes read from the offset on, before the first that cannot be
    // Why that first one could not be read, or Stopped when the stop came before it was tried; nothing
    // when all were read.
    std::optional<CoreError> error;
    bool stopped() const { return error && error->is_stopped(); }
    bool damaged() const { return error && !error->is_stopped(); }
};

// Fills `out` from `offset` as far as the volume can be read, or until `stop` (may be null) is set.
ReadUntilDamage read_until_damage(const ScanSource& source, uint64_t offset, std::span<uint8_t> out,
                                  const StopFlag* stop);

// How many bytes from `offset`, whose first sector could not be read, cannot be read: sector by
// sector up to the first that reads, at most `length`. Stopped when `stop` (may be null) is set
// before the sectors were all tried: those are not known to be unreadable.
Result<uint64_t, CoreError> unreadable_bytes_at(const ScanSource& source, uint64_t offset, uint64_t length,
                                                const StopFlag* stop);

}  // namespace bcx
