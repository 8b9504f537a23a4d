// What kind of disk image a file is, told from its signatures alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/byte_device.h"
#include "records/errors.h"

namespace bcx {

enum class ImageFormat : uint8_t { RawImage, FixedVhd, DynamicVhd, DifferencingVhd, Vhdx };

// The name the user sees as a DiskImage's `format`: "Disk image", "Fixed-size VHD", ...
std::string_view image_format_display_name(ImageFormat format);

// Formats whose content is reached through a block map (our reader) rather than as a plain file.
inline bool image_format_needs_reader(ImageFormat f) {
    return f == ImageFormat::DynamicVhd || f == ImageFormat::DifferencingVhd || f == ImageFormat::Vhdx;
}

struct SniffedImage {
    ImageFormat format = ImageFormat::RawImage;
    uint64_t file_size = 0;
    // For any VHD: the file size without its 512-byte footer.
    std::optional<uint64_t> vhd_data_size;
};

// "vhdxfile" at offset 0 makes a VHDX; "conectix" in the last 512 bytes a VHD whose disk type (at
// footer offset 60) picks dynamic (3), differencing (4) or fixed (anything else); all else is raw.
Result<SniffedImage, CoreError> sniff_image_device(const ByteDevice& file);

// Opens the file read-only and sniffs it; a file that cannot be opened, sized or read is Io.
Result<SniffedImage, CoreError> sniff_image_format(const std::string& path);

// Opens an image file read-only for sniffing or reading. Unlike a device, an image needs no
// privilege: a refused open is reported as the I/O error it is.
Result<std::shared_ptr<const ByteDevice>, CoreError> open_image_backing_file(const std::string& path);

}  // namespace bcx
