// The partitions of a disk image file, for the image-listing command.
#pragma once

#include <string>
#include <vector>

#include "records/errors.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// Opens the image and lists its partitions. A raw image or fixed VHD is read as a file; a dynamic
// or differencing VHD or a VHDX through its registered reader, so each partition's VolumeInfo has
// the image path as its id and is opened through the same reader. Either way the bytes are listed
// alike: one whole volume when they hold a bare file system, then what the sweep finds past its end.
// Every mount point reads
// "{image name} @ 0x{OFFSET}".
Result<std::vector<PartitionVolume>, CoreError> read_image_partitions(const std::string& path, const StopFlag& stop);

}  // namespace bcx
