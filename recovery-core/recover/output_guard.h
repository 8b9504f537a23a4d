// Keeping recovery output off the scanned medium. A file system mounted from the scanned device
// would write onto the very blocks being recovered, so the output folder is judged by the device
// it will really live on, not by how its path reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "disk/device_overlap.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// Refused when the path the user gave for an output (a recovery folder, an export file) has a ".."
// component: after a link or a folder yet to be made it leads somewhere its text does not say.
// Recovery and export share this one rule.
Result<void, CoreError> refuse_parent_steps(std::string_view path);

// The output folder as it will be created, or OutputOnSourceVolume when it lies on the scanned
// volume:
//  - a block-device source: the nearest existing folder of the resolved output path is on a device
//    that overlaps the scanned one;
//  - an image-file source: that folder is on a device backed by the image file itself (the image
//    attached through a loop device and mounted);
//  - any source with an absolute mount point: the resolved output path lies inside the resolved
//    mount point, unless another file system is mounted in between.
// An empty folder is refused with Io, since it would mean the current folder, wherever that is.
Result<std::string, CoreError> check_output_folder(std::string_view folder, const VolumeInfo& volume,
                                                   const std::string& sysfs_root = std::string(kDefaultSysfsRoot));

// The same device test for a folder that already exists and is open (after creating it).
Result<void, CoreError> check_open_output_folder(int dir_fd, const VolumeInfo& volume,
                                                 const std::string& sysfs_root = std::string(kDefaultSysfsRoot));

}  // namespace bcx
