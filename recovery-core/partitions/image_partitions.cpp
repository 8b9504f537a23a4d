#include "partitions/image_partitions.h"

#include <fmt/format.h>

#include "disk/attached_images.h"
#include "images/image_file.h"
#include "partitions/partition_listing.h"

namespace bcx {

Result<std::vector<PartitionVolume>, CoreError> read_image_partitions(const std::string& path, const StopFlag& stop) {
    BCX_TRY(DiskImage image, open_image_file(path));
    std::vector<PartitionVolume> parts;
    if (image.attachment == ImageAttachment::File) {
        BCX_TRY(auto file, open_image_device(image.path));
        parts = read_image_file_partitions(*file, image_as_disk(image.path, image.size_bytes.value_or(0)), stop);
    } else {
        // The reader may have been released by another command since the image was opened.
        const auto reader = find_attached_image(image.disk_id);
        if (!reader)
            return err(CoreError::message(fmt::format("The image \"{}\" was attached as {}, but that disk isn't in the disk list.",
                                                      image.name, image.disk_id)));
        // The virtual disk's bytes follow the same rules as a raw image's: a bare file system is one
        // whole volume, whatever holds it.
        const uint64_t size = image.size_bytes.value_or(reader->size_bytes().value_or(0));
        parts = read_image_file_partitions(*reader, image_as_disk(image.disk_id, size), stop);
    }
    for (auto& p : parts) p.volume.mount_point = partition_mount_point(image.name, p.volume.read_offset);
    return parts;
}

}  // namespace bcx
