/*
 * Ignores both arguments and always returns the raw-volume-unsupported error, so every caller
 * takes its fallback path.
 */
#include "ntfs/volume_bitmap.h"

namespace bcx {

Result<std::optional<AllocationBitmap>, CoreError> read_volume_bitmap(const VolumeInfo& /*volume*/,
                                                                      const NtfsBootSector& /*boot*/) {
    return err(CoreError::raw_volume_unsupported());
}

}  // namespace bcx
