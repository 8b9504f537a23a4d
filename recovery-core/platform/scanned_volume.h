// Whether a file system stores its bytes in the volume being scanned. Every writer of the program
// (recovered files, exported reports, session files, the snapshot cache) asks this of the place
// its target folder lives in before it writes anything there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/file_place.h"
#include "platform/system_root.h"
#include "records/records.h"

namespace bcx {

// True when writing to the file system at `place` would change the scanned volume's bytes:
//  - its device is the scanned block device, a partition of it, its disk, or a device stacked on one;
//  - the volume is an image file, or a block device over one (through any number of loop
//    devices), and the device is a loop device backed by that file, or a partition, device-mapper
//    or md device over such a loop device: two roads to one file are one medium;
//  - its mount (found by the place's mount id, and by its device number) names as its source (in
//    /proc/self/mountinfo, links resolved) the image file itself, as a FUSE driver mounting a file
//    directly does, or a block device, file or passed-through folder (FUSE) that in turn lies on the
//    scanned volume; a btrfs is followed this way to every device it has (as /sys/fs/btrfs lists
//    them, whichever one the mount table names), since its files report a device number of their own;
//  - it is an overlay whose upper or work folder lies on the scanned volume.
// Followed places are judged the same way, a bounded number deep. A mount whose source names
// nothing on this machine (a network share, a FUSE file system of its own) is not followed.
// A differencing image's parents count as the image: they hold most of what is read.
// sysfs and mountinfo are read below `system`'s root; the volume's id is a path of this machine.
bool place_holds_scanned_volume(const FilePlace& place, const VolumeInfo& volume, const SystemRoot& system);

// What a volume's id named when it was taken, so that a later rename of the image, or another
// road to the same bytes, does not change what is guarded: the block device, and the files its
// bytes are stored in (the image itself with a differencing image's parents, or the files at the
// bottom of the loop devices under the block device, each loop followed down to its file).
struct ScannedMedium {
    std::optional<dev_t> block;       // the scanned block device
    std::vector<struct stat> files;   // the scanned image file first, when it is one
};

// The medium at `volume.id` now (sysfs read below `system`'s root); empty when it names neither a
// block device nor a regular file.
ScannedMedium scanned_medium(const VolumeInfo& volume, const SystemRoot& system = SystemRoot());

// place_holds_scanned_volume for a medium taken earlier.
bool place_holds_medium(const FilePlace& place, const ScannedMedium& medium, const SystemRoot& system);

}  // namespace bcx
