// The size a volume's own file system counts, as each format keeps it in its first sectors, held
// against what its partition (or image, or device) holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/scan_source.h"

namespace bcx {

// NTFS and FAT: total sectors times bytes per sector; exFAT: VolumeLength times bytes per sector;
// ext: the block count times the block size. Nothing for a format not known here, or first sectors
// that cannot be read or do not parse.
std::optional<uint64_t> file_system_bytes(const ScanSource& source, std::string_view fs_type);

// The scan's warning when the file system counts more than the source holds from the volume's start;
// nothing when it fits or either size is unknown.
std::optional<std::string> file_system_past_source_warning(const ScanSource& source, std::string_view fs_type);

}  // namespace bcx
