// The exFAT pass: deleted entry sets found by walking the directory tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "disk/scan_source.h"
#include "fat/directory_walk.h"
#include "fat/fat_geometry.h"
#include "fat/recycle_bin.h"

namespace bcx {

// Decodes one directory's entry sets: appends deleted files and directories to walk.results, queues
// subdirectories, counts file entries against walk.entry_cap. Inside a Recycle Bin folder returns
// its live entries for pairing instead.
std::vector<RecycleEntry> scan_exfat_deleted_entries(const ExFatGeometry& geometry, const DirectoryWork& directory,
                                                     bool in_recycle_bin, std::span<const uint8_t> bytes,
                                                     DirectoryWalk& walk);

// The whole pass. Fails only when the boot sector cannot be read or is not a usable exFAT boot
// sector, or when `stop` (may be null) is set; `entry_cap` is the scan's max_mft_records (500,000
// entry sets when absent).
Result<FatPassOutput, CoreError> scan_exfat_volume(const ScanSource& source, std::optional<uint64_t> entry_cap,
                                                   const StopFlag* stop = nullptr);

}  // namespace bcx
