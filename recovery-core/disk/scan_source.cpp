#include "disk/scan_source.h"

#include <algorithm>
#include <array>
#include <vector>

#include "disk/attached_images.h"
#include "disk/file_device.h"
#include "records/ascii_text.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr uint64_t kRawUnit = 4096;

bool is_unit_aligned(uint64_t v) { return (v & (kRawUnit - 1)) == 0; }

// A dynamic or differencing VHD or a VHDX keeps its disk behind a block map, so its file's bytes
// at a partition's offset are not the partition's. Without its registered reader (released, or
// opened in an earlier run) such a file must not be read as if it were the disk.
bool is_block_map_image_file(const ByteDevice& file) {
    const auto size = file.size_bytes();
    if (!size) return false;
    std::array<uint8_t, 8> head{};
    if (*size >= head.size() && file.read_exact(0, head).ok() && ByteReader(head).matches(0, "vhdxfile")) return true;
    std::array<uint8_t, 512> footer{};
    if (*size < footer.size() || !file.read_exact(*size - footer.size(), footer).ok()) return false;
    FieldReader f{ByteReader(footer)};
    const uint32_t disk_type = f.be32(60, "disk type");  // VHD footer disk type: 3 dynamic, 4 differencing
    return f.ok() && f.reader().matches(0, "conectix") && (disk_type == 3 || disk_type == 4);
}

}  // namespace

Result<ScanSource, CoreError> open_volume_source(const VolumeInfo& volume) {
    if (!volume.is_read_only_scan_supported) return err(CoreError::read_only_scan_unsupported());
    if (auto image = find_attached_image(volume.id)) return make_scan_source(volume, std::move(image));
    BCX_TRY(auto device, open_file_device(volume.id));
    if (!device->is_raw_device() && is_block_map_image_file(*device))
        return err(CoreError::message("The image \"" + volume.id +
                                      "\" is not attached; open it again before reading from it."));
    return make_scan_source(volume, std::move(device));
}

ScanSource make_scan_source(VolumeInfo volume, std::shared_ptr<const ByteDevice> device) {
    volume.is_read_only_scan_supported = true;
    return ScanSource{std::move(volume), std::move(device)};
}

Result<void, CoreError> read_at(const ScanSource& source, uint64_t offset, std::span<uint8_t> buf) {
    uint64_t absolute = 0;
    if (__builtin_add_overflow(offset, source.volume.read_offset, &absolute))
        return err(CoreError::invalid_ntfs("read offset overflow"));

    const ByteDevice& device = *source.device;
    const uint64_t len = buf.size();
    if (!device.is_raw_device() || (is_unit_aligned(absolute) && is_unit_aligned(len))) {
        if (len == 0) return {};
        return device.read_exact(absolute, buf);
    }

    // Raw devices are read in whole 4096-byte units covering the request.
    uint64_t end = 0;
    if (__builtin_add_overflow(absolute, len, &end)) return err(CoreError::invalid_ntfs("read range overflow"));
    const uint64_t span_start = absolute & ~(kRawUnit - 1);
    uint64_t span_end = end;
    if (!is_unit_aligned(end) && __builtin_add_overflow(end & ~(kRawUnit - 1), kRawUnit, &span_end))
        return err(CoreError::invalid_ntfs("read range overflow"));
    // A device whose size is not a whole number of units still has readable last bytes: stop the
    // span at the device's end rather than fail a request that lies inside it.
    if (auto size = device.size_bytes(); size && span_end > *size && end <= *size) span_end = *size;

    std::vector<uint8_t> span(span_end - span_start);
    BCX_TRY_VOID(device.read_exact(span_start, span));
    const uint64_t head = absolute - span_start;
    if (len != 0) std::copy_n(span.begin() + static_cast<std::ptrdiff_t>(head), len, buf.begin());
    return {};
}

bool is_raw_device_path(std::string_view path) {
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT";
    if (path.starts_with(kDevicePrefix)) return true;
    return path.size() >= kGlobalRoot.size() && ascii_iequals(path.substr(0, kGlobalRoot.size()), kGlobalRoot);
}

bool is_ntfs_fs_name(std::string_view name) { return ascii_iequals(name, "NTFS"); }

bool is_fat_fs_name(std::string_view name) {
    return ascii_iequals(name, "FAT12") || ascii_iequals(name, "FAT16") || ascii_iequals(name, "FAT32") ||
           ascii_iequals(name, "FAT");
}

bool is_exfat_fs_name(std::string_view name) { return ascii_iequals(name, "EXFAT"); }

bool is_ext_fs_name(std::string_view name) {
    return ascii_iequals(name, "EXT2") || ascii_iequals(name, "EXT3") || ascii_iequals(name, "EXT4");
}

std::optional<uint64_t> readable_length(const ScanSource& source) {
    std::optional<uint64_t> bytes = source.volume.total_bytes;
    if (const auto size = source.device->size_bytes()) {
        const uint64_t medium = *size > source.volume.read_offset ? *size - source.volume.read_offset : 0;
        bytes = std::min(bytes.value_or(medium), medium);
    }
    return bytes;
}

uint64_t volume_end(const ScanSource& source, uint64_t fs_bytes) {
    return std::min(fs_bytes, readable_length(source).value_or(fs_bytes));
}

}  // namespace bcx
