// Internal to the partition readers: a probe that also tells an unreadable sector from an empty one,
// which the sweep needs when the size of the medium is unknown.
#pragma once

#include <cstdint>
#include <optional>

#include "disk/byte_device.h"
#include "partitions/boot_sector_probe.h"

namespace bcx::detail {

struct ProbeAttempt {
    std::optional<BootSectorProbe> found;
    bool unreadable = false;  // the boot sector itself could not be read
};

ProbeAttempt try_probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset, ProbePlace place);

}  // namespace bcx::detail
