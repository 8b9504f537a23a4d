// The live cluster allocation bitmap of a mounted NTFS volume.
#pragma once

#include <optional>

#include "disk/allocation_bitmap.h"
#include "ntfs/boot_sector.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// Linux has no call that hands out a mounted NTFS volume's cluster bitmap, so this always fails with
// RawVolumeUnsupported; callers then read $Bitmap (MFT record 6) instead, as they do on any failure.
Result<std::optional<AllocationBitmap>, CoreError> read_volume_bitmap(const VolumeInfo& volume,
                                                                      const NtfsBootSector& boot);

}  // namespace bcx
