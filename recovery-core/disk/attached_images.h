// ATTACHED_IMAGES: the process-wide registry of disk images whose content is read through our own
// virtual-disk reader. Keyed by the image path exactly as given (never lower-cased).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "disk/byte_device.h"

namespace bcx {

// Registers (or replaces) the reader for an image path.
void register_attached_image(const std::string& path, std::shared_ptr<const ByteDevice> reader);
// Registers the reader unless the path has one already, and gives the one that is registered: of two
// racing opens of one image, the first to register wins and both read through its reader.
std::shared_ptr<const ByteDevice> register_attached_image_once(const std::string& path,
                                                               std::shared_ptr<const ByteDevice> reader);
// The reader registered for the path, if any.
std::shared_ptr<const ByteDevice> find_attached_image(const std::string& path);
// Removes the registration; true when there was one.
bool release_disk_image(const std::string& path);

}  // namespace bcx
