// Keeping recovery output off the scanned medium. A file system mounted from the scanned device
// would write onto the very blocks being recovered, so the output folder is judged by the device
// it will really live on, not by how its path reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/media_guard.h"
#include "platform/scanned_volume.h"
#include "platform/system_root.h"
#include "records/errors.h"
#include "records/records.h"
#include "scanner/snapshot_cache.h"

namespace bcx {

// Refused when the path the user gave for an output (a recovery folder, an export file) has a ".."
// component: after a link or a folder yet to be made it leads somewhere its text does not say.
// Recovery and export share this one rule.
Result<void, CoreError> refuse_parent_steps(std::string_view path);

// The output folder as it will be created, or OutputOnSourceVolume when it lies on the scanned
// volume:
//  - the nearest existing folder of the resolved output path is on a file system that stores its
//    bytes in the scanned volume (place_holds_scanned_volume: an overlapping block device, a loop
//    device over the scanned image, a FUSE mount of the image file itself, or a mount that
//    writes through to one of those);
//  - any source with an absolute mount point: the resolved output path lies inside the resolved
//    mount point, unless another file system is mounted in between.
// What other scans read is judged by the writer's places (WriterPlaces, hold_folder).
// An empty folder is refused with Io, since it would mean the current folder, wherever that is.
Result<std::string, CoreError> check_output_folder(std::string_view folder, const VolumeInfo& volume,
                                                   const SystemRoot& system = SystemRoot());

// The same test for a folder that already exists and is open (after creating it), or a file in it.
Result<void, CoreError> check_open_output_folder(int dir_fd, const VolumeInfo& volume,
                                                 const SystemRoot& system = SystemRoot());

// Holds the file system of the folder (or file) open as `fd` among the writer's places: refused with
// OutputOnVolumeBeingRead while another scan reads what it stores its bytes in.
Result<void, CoreError> hold_folder(WriterPlaces& places, int fd);

// The refusal of a recovery folder in the program's snapshot cache; the folder follows.
inline constexpr std::string_view kRecoveryIntoSnapshotCache =
    "Recovered files cannot be written into the program's snapshot cache: ";

// Refused with `refusal` and then `shown` when the folder open as `dir_fd` is the program's
// snapshot cache or lies in it (folder_in_snapshot_cache), or, when `name` is not empty, when the
// entry of that name in the folder leads by links to a file or folder there. Recovery would write
// beside the copies it reads, and an export could take the place of one. Recovery folders and
// export targets share this rule.
Result<void, CoreError> refuse_snapshot_cache(int dir_fd, std::string_view name, std::string_view refusal,
                                              std::string_view shown, const std::string& root = snapshot_root_dir());

}  // namespace bcx
