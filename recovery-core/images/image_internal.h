// Pieces the image readers share inside this library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk/byte_device.h"
#include "records/errors.h"

namespace bcx::image_detail {

inline CoreError damaged(std::string_view kind, const std::string& path, const std::string& detail) {
    return CoreError::message(fmt::format("The {} image \"{}\" is damaged: {}", kind, path, detail));
}

// The same words for damage met while serving a read of the disk: to the caller that read failed,
// as a device's would, while the image as a whole still opens.
inline CoreError damaged_read(std::string_view kind, const std::string& path, const std::string& detail) {
    return CoreError::image_read(fmt::format("The {} image \"{}\" is damaged: {}", kind, path, detail));
}

inline bool is_short_read(const CoreError& e) { return e == short_read_error(); }

// Reads [offset, offset + length) of a file, or nothing when the file ends first; other failures
// (the device's I/O errors) pass through.
inline Result<std::optional<std::vector<uint8_t>>, CoreError> read_if_present(const ByteDevice& file, uint64_t offset,
                                                                              size_t length) {
    std::vector<uint8_t> bytes(length);
    auto r = file.read_exact(offset, bytes);
    if (r.ok()) return std::optional<std::vector<uint8_t>>(std::move(bytes));
    if (is_short_read(r.error())) return std::optional<std::vector<uint8_t>>();
    return err(std::move(r).error());
}

// True when [offset, offset + length) lies inside a file of file_size bytes.
inline bool fits_in_file(uint64_t offset, uint64_t length, uint64_t file_size) {
    return offset <= file_size && length <= file_size - offset;
}

// Walks [offset, offset + length) of one block in runs of sectors whose bitmap bits agree and
// hands each run to fn(run_offset, run_length, present). Offsets are relative to the block;
// bit_at takes a sector index relative to the block. At most length / sector_size + 2 steps.
template <class BitAt, class Fn>
Result<void, CoreError> for_each_sector_run(uint64_t offset, uint64_t length, uint64_t sector_size, BitAt bit_at,
                                            Fn&& fn) {
    const uint64_t end = offset + length;
    uint64_t pos = offset;
    while (pos < end) {
        const bool present = bit_at(pos / sector_size);
        uint64_t run_end = std::min(end, (pos / sector_size + 1) * sector_size);
        while (run_end < end && bit_at(run_end / sector_size) == present)
            run_end = std::min(end, run_end + sector_size);
        BCX_TRY_VOID(fn(pos, run_end - pos, present));
        pos = run_end;
    }
    return {};
}

// Reads from a parent disk that may be shorter than its child: beyond its end the child reads zeros.
inline Result<void, CoreError> read_from_parent(const ByteDevice& parent, uint64_t parent_size, uint64_t offset,
                                                std::span<uint8_t> out) {
    const uint64_t available = offset < parent_size ? std::min<uint64_t>(out.size(), parent_size - offset) : 0;
    if (available > 0) BCX_TRY_VOID(parent.read_exact(offset, out.first(available)));
    if (available < out.size()) std::memset(out.data() + available, 0, out.size() - available);
    return {};
}

}  // namespace bcx::image_detail
