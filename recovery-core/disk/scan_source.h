// An opened volume, partition or image, and the one read operation every parser uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "disk/byte_device.h"
#include "records/records.h"

namespace bcx {

struct ScanSource {
    VolumeInfo volume;  // own copy, is_read_only_scan_supported true
    std::shared_ptr<const ByteDevice> device;
};

// Opens volume.id read-only: an image registered in the attached-image registry is read through its
// reader, anything else is opened O_RDONLY|O_CLOEXEC. ReadOnlyScanUnsupported when the volume is
// marked unsupported (nothing opened); AdminRequired on EACCES/EPERM; Io otherwise.
Result<ScanSource, CoreError> open_volume_source(const VolumeInfo& volume);

// A source over a device the caller already has (tests, image readers).
ScanSource make_scan_source(VolumeInfo volume, std::shared_ptr<const ByteDevice> device);

// Fills buf from volume offset `offset` (+ read_offset). InvalidNtfs "read offset overflow" /
// "read range overflow" on 64-bit overflow; Io on a failed or short read. Raw devices are read in
// 4096-byte-aligned spans.
Result<void, CoreError> read_at(const ScanSource& source, uint64_t offset, std::span<uint8_t> buf);

// The bytes of the volume's partition (or image, or device) from its offset 0 on: its listed length
// (total_bytes), never more than the medium holds past read_offset. Nothing when neither is known.
// Bytes past them are another partition's or none at all, so nothing sized from a number on the
// medium reads beyond.
std::optional<uint64_t> readable_length(const ScanSource& source);

// Where a volume ends: the smaller of what its file system counts (`fs_bytes`) and what its
// partition holds. A file system larger than its partition (shrunk in the table, restored into a
// smaller one, a flipped bit in its count) ends with the partition.
uint64_t volume_end(const ScanSource& source, uint64_t fs_bytes);

// True for "\\.\..." and (any case) "\\?\GLOBALROOT..." paths.
bool is_raw_device_path(std::string_view path);

// File-system name tests.
bool is_ntfs_fs_name(std::string_view name);
bool is_fat_fs_name(std::string_view name);
bool is_exfat_fs_name(std::string_view name);
bool is_ext_fs_name(std::string_view name);

}  // namespace bcx
