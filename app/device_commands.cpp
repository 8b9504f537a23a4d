/*
 * Turns the page's device requests into results. Each handler runs one platform or image reader
 * against state.system_root and wraps its failure as a CommandError. Along the way it records in
 * state.media_in_use what was opened, and for images their parent chain. An image path is added to
 * state.opened_images only after a successful open or a complete listing. Image listings register
 * with state.image_listings between begin and end, so release_disk_image_command, a newer listing
 * or closing can stop them through the StopFlag they share.
 */
#include "app/device_commands.h"

#include <fmt/format.h>

#include "disk/attached_images.h"
#include "images/image_file.h"
#include "partitions/image_partitions.h"
#include "platform/disk_partitions.h"
#include "platform/physical_disks.h"
#include "platform/volumes.h"

namespace bcx {

Result<std::vector<VolumeInfo>, CommandError> list_recovery_volumes(AppState& state) {
    auto volumes = list_volumes(state.system_root);
    if (!volumes) return err(CommandError(volumes.error()));
    // Every listed volume is recorded as opened, not only one that is later scanned. When the
    // listing fails, the early return above means none is recorded.
    for (const VolumeInfo& volume : *volumes) state.media_in_use->note_opened(volume.id, state.system_root);
    return std::move(volumes).value();
}

Result<std::vector<PhysicalDisk>, CommandError> list_physical_disks(AppState& state) {
    auto disks = enumerate_physical_disks(state.system_root);
    if (!disks) return err(CommandError(disks.error()));
    return std::move(disks).value();
}

Result<std::vector<PartitionVolume>, CommandError> list_disk_partitions(AppState& state, const std::string& disk_id) {
    auto disks = enumerate_physical_disks(state.system_root);
    if (!disks) return err(CommandError(disks.error()));
    // The disk list is read afresh on each call, so an id that matches no current disk ends at the
    // NotFound below.
    for (const auto& disk : *disks) {
        // Only the first disk whose id matches is read; a later disk with the same id is never
        // reached.
        if (disk.id != disk_id) continue;
        state.media_in_use->note_opened(disk.id, state.system_root);
        // Unlike an image listing, this read is not registered in state.image_listings, so the
        // only stop signal it is handed is state.closing.
        auto partitions = read_disk_partitions(disk, state.closing, state.system_root);
        if (!partitions) return err(CommandError(partitions.error()));
        return std::move(partitions).value();
    }
    return err(CommandError::not_found(disk_id));
}

Result<DiskImage, CommandError> open_disk_image(AppState& state, const std::string& path) {
    state.media_in_use->note_opened(path, state.system_root);
    auto image = open_image_file(path);
    // A differencing image's parents are known once it is open, and stay known after its release.
    state.media_in_use->note_image_chain(path);
    if (!image) return err(CommandError(image.error()));
    state.opened_images->add(path);
    return std::move(image).value();
}

Result<std::vector<PartitionVolume>, CommandError> list_image_partitions(AppState& state, const std::string& path) {
    state.media_in_use->note_opened(path, state.system_root);
    const StopFlag stop = state.image_listings->begin(path);
    auto partitions = read_image_partitions(path, stop);
    // end runs before any early return, so the registry forgets this listing even when the read
    // failed. Passing stop lets end tell this listing apart from a newer one of the same path,
    // which it must leave registered.
    state.image_listings->end(path, stop);
    state.media_in_use->note_image_chain(path);
    // A read error is returned as it is even if a stop was also requested, because it is checked
    // before the flag.
    if (!partitions) return err(CommandError(partitions.error()));
    // Whoever asked has gone (a newer listing, a release, the program closing): what was found so far
    // is no answer to give as if it were the whole image.
    if (stop.is_stop_requested()) return err(CommandError(CoreError::message(fmt::format(kListingStopped, path))));
    // Reached only for a listing that ran to the end of the image.
    state.opened_images->add(path);
    return std::move(partitions).value();
}

Result<bool, CommandError> release_disk_image_command(AppState& state, const std::string& path) {
    // The stop comes first, so a listing still running on another thread answers kListingStopped
    // instead of partitions of an image being released.
    state.image_listings->stop(path);
    state.media_in_use->note_image_chain(path);
    return release_disk_image(path);
}

Result<std::vector<std::string>, CommandError> list_physical_disk_ids_command(AppState& state) {
    return list_physical_disk_ids(state.system_root);
}

Result<std::vector<std::string>, CommandError> list_local_drive_letters_command(AppState& state) {
    return list_local_drive_letters(state.system_root);
}

}  // namespace bcx
