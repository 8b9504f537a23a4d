/*
 * Tells a disk image's kind from its signatures alone, reading at most the first 8 bytes and the
 * last 512, and opens image files for that check. Any file too short or without a recognised
 * signature comes back as RawImage, so only an unknown size or a failed read is an error.
 * sniff_image_format joins the two steps: open_image_backing_file first, then sniff_image_device
 * on the open file.
 */
#include "images/image_format.h"

#include <cerrno>
#include <vector>

#include "disk/file_device.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr uint64_t kVhdFooterBytes = 512;
constexpr uint32_t kVhdDynamic = 3;
constexpr uint32_t kVhdDifferencing = 4;

}  // namespace

std::string_view image_format_display_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::RawImage: return "Disk image";
        case ImageFormat::FixedVhd: return "Fixed-size VHD";
        case ImageFormat::DynamicVhd: return "Dynamic VHD";
        case ImageFormat::DifferencingVhd: return "Differencing VHD";
        case ImageFormat::Vhdx: return "VHDX";
    }
    // Reached only for a value outside the enumerators; it falls back to the raw name.
    return "Disk image";
}

Result<SniffedImage, CoreError> sniff_image_device(const ByteDevice& file) {
    const auto size = file.size_bytes();
    // An unknown size is an I/O error, not a raw image, since the footer cannot be located without
    // it.
    if (!size) return err(CoreError::from_io(IoError::plain("the image file's size is unknown")));
    SniffedImage out;
    out.file_size = *size;
    // Under 8 bytes neither signature can fit, so no read is made; a 7-byte file is raw.
    if (*size < 8) return out;

    std::vector<uint8_t> head(8);
    BCX_TRY_VOID(file.read_exact(0, head));
    if (ByteReader(head).matches(0, "vhdxfile")) {
        out.format = ImageFormat::Vhdx;
        return out;
    }
    // The VHDX check comes first, so a file of 8 to 511 bytes can still be VHDX but never VHD.
    if (*size < kVhdFooterBytes) return out;

    std::vector<uint8_t> footer(kVhdFooterBytes);
    // The footer is the file's last 512 bytes: for 4096 bytes it starts at 3584.
    BCX_TRY_VOID(file.read_exact(*size - kVhdFooterBytes, footer));
    ByteReader r(footer, *size - kVhdFooterBytes);
    if (!r.matches(0, "conectix")) return out;
    FieldReader f(r);
    const uint32_t disk_type = f.be32(60, "disk type");
    // A disk type that cannot be read leaves the file raw rather than failing.
    if (!f.ok()) return out;
    out.format = disk_type == kVhdDynamic        ? ImageFormat::DynamicVhd
                 : disk_type == kVhdDifferencing ? ImageFormat::DifferencingVhd
                                                 : ImageFormat::FixedVhd;
    // Set for all three VHD kinds; a 512-byte VHD has 0 data bytes.
    out.vhd_data_size = *size - kVhdFooterBytes;
    return out;
}

Result<std::shared_ptr<const ByteDevice>, CoreError> open_image_backing_file(const std::string& path) {
    auto device = open_file_device(path);
    if (!device.ok()) {
        // The device opener words a refused open as a call for root, which is wrong for a file.
        if (device.error().kind == CoreErrorKind::AdminRequired) return err(CoreError::from_errno(EACCES));
        return err(std::move(device).error());
    }
    return std::shared_ptr<const ByteDevice>(std::move(device).value());
}

Result<SniffedImage, CoreError> sniff_image_format(const std::string& path) {
    BCX_TRY(auto file, open_image_backing_file(path));
    return sniff_image_device(*file);
}

}  // namespace bcx
