// What can be scanned: mounted volumes, whole disks and their partitions, and disk images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

Result<std::vector<VolumeInfo>, CommandError> list_recovery_volumes(AppState& state);
Result<std::vector<PhysicalDisk>, CommandError> list_physical_disks(AppState& state);
// The partitions of the listed disk whose id equals `disk_id` exactly; NotFound for any other id.
Result<std::vector<PartitionVolume>, CommandError> list_disk_partitions(AppState& state, const std::string& disk_id);
// The answer of an image listing whose sweep was stopped before its end.
inline constexpr std::string_view kListingStopped =
    "The search for partitions in {} was stopped before it reached the end of the image, so the list would be incomplete";

// Both record the image path, which makes it scannable as a prepared volume. A listing is stopped
// by a newer listing of the same path, by release_disk_image of it and by the program closing; it
// then answers kListingStopped instead of the partitions found so far.
Result<DiskImage, CommandError> open_disk_image(AppState& state, const std::string& path);
Result<std::vector<PartitionVolume>, CommandError> list_image_partitions(AppState& state, const std::string& path);

// Also stops a listing of the image that is still running.
Result<bool, CommandError> release_disk_image_command(AppState& state, const std::string& path);
Result<std::vector<std::string>, CommandError> list_physical_disk_ids_command(AppState& state);
Result<std::vector<std::string>, CommandError> list_local_drive_letters_command(AppState& state);

}  // namespace bcx
