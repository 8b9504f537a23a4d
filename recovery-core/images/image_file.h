// Opening a disk image file for the user: raw images and fixed VHDs are read as plain files,
// dynamic and differencing VHDs and VHDX through our own read-only reader, which is "attached"
// by registering it under the image path (disk/attached_images.h) until release_disk_image.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/attached_images.h"
#include "disk/byte_device.h"
#include "images/image_format.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// The image's file name (the last path component), or the whole path when it has none; bytes
// that are not UTF-8 become U+FFFD.
std::string image_name_from_path(const std::string& path);

// Sniffs the file and describes it: `path` as given, `name`, `format` display name, `disk_id` the
// path, `size_bytes` the virtual disk size (a fixed VHD without its footer) and `attachment`
// File, or AttachedByUs for the kinds read through a registered reader (an existing
// registration for the same path is reused). A newly registered reader whose disk has no bytes is
// released again and the open fails, as an attached disk that cannot be read.
Result<DiskImage, CoreError> open_image_file(const std::string& path);

// The registered reader for the path, else a new one built and registered.
Result<std::shared_ptr<const ByteDevice>, CoreError> attach_virtual_disk(const std::string& path);

// Whether a reader is registered for exactly this path.
bool is_attached_by_us(const std::string& path);

// The disk id of the image while a reader is registered for it (the image path itself), else
// nothing. No other process can attach an image for us, so this is the registry alone.
std::optional<std::string> find_attached_disk_path(const std::string& path);

// The files the image at `path` reads besides itself, found by following its parent locators as an
// open does (read-only; nothing is registered): every parent candidate opened on the way, the ones
// passed over included. None for a path that is not a regular file or whose image has no parent.
std::vector<std::string> image_parent_files(const std::string& path);

// The device serving the image's virtual content: the registered reader when there is one, else
// a fresh one (not registered): the file itself for a raw image, the file less its footer for a
// fixed VHD, a block-map reader for the other kinds.
Result<std::shared_ptr<const ByteDevice>, CoreError> open_image_device(const std::string& path);

}  // namespace bcx
