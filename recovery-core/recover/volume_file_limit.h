// How far one file's runs may reach on a volume, read from the volume's own first sectors: a
// session file names a format and implies cluster sizes, but only the volume says what it holds.
#pragma once

#include <optional>

#include "disk/scan_source.h"
#include "records/records.h"
#include "records/size_bounds.h"

namespace bcx {

// The limit of the opened volume: its boot sector or ext superblock, read as the partition listing
// names it and parsed by its format's own reader. A format not known here, or one its reader
// refuses, is held to the volume's readable bytes. Nothing when the first sectors cannot be read.
std::optional<VolumeFileLimit> read_volume_file_limit(const ScanSource& source);

// The limit of `volume` as it can be opened now; nothing when it cannot be opened or read (a device
// taken away): the caller judges again once it can.
std::optional<VolumeFileLimit> volume_file_limit_as_opened(const VolumeInfo& volume);

}  // namespace bcx
