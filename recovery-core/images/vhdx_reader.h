// VHDX: two checksummed headers, a region table naming the block allocation table and metadata,
// and payload blocks whose BAT entries interleave with sector-bitmap entries. Little-endian.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/byte_device.h"
#include "images/image_opener.h"
#include "images/image_util.h"
#include "records/byte_reader.h"

namespace bcx {

inline constexpr uint64_t kVhdxMiB = 1024 * 1024;

struct VhdxHeader {
    uint64_t sequence_number = 0;
    Guid data_write_guid{};
    Guid log_guid{};
    uint16_t version = 0;
};

struct VhdxRegion {
    Guid guid{};
    uint64_t file_offset = 0;
    uint32_t length = 0;
    bool required = false;
};

struct VhdxMetadata {
    uint32_t block_size = 0;
    bool leave_blocks_allocated = false;
    bool has_parent = false;
    uint64_t virtual_disk_size = 0;
    uint32_t logical_sector_size = 0;
    uint32_t physical_sector_size = 0;
    std::map<std::string, std::string> parent_locator;  // key -> value, UTF-8
};

// A 4 KiB header: nothing when its signature, checksum or version is wrong.
std::optional<VhdxHeader> parse_vhdx_header(ByteReader r);
// A 64 KiB region table: nothing when its signature, checksum or entry count is wrong.
std::optional<std::vector<VhdxRegion>> parse_vhdx_region_table(ByteReader r);
// The current header: of the two valid copies, the one with the higher sequence number.
Result<VhdxHeader, CoreError> read_vhdx_current_header(const ByteDevice& file, const std::string& image_path);

class VhdxReader final : public ByteDevice {
public:
    static Result<std::shared_ptr<VhdxReader>, CoreError> open(std::shared_ptr<const ByteDevice> file,
                                                               const std::string& path, ImageOpener& opener);

    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<uint64_t> size_bytes() const override { return m_meta.virtual_disk_size; }
    uint32_t logical_sector_size() const override { return m_meta.logical_sector_size; }

    const VhdxHeader& header() const { return m_header; }
    const VhdxMetadata& metadata() const { return m_meta; }
    bool is_differencing() const { return m_meta.has_parent; }

private:
    VhdxReader() = default;
    Result<void, CoreError> read_block_piece(uint64_t block, uint64_t in_block, std::span<uint8_t> out) const;
    Result<void, CoreError> read_parent(uint64_t offset, std::span<uint8_t> out) const;

    std::shared_ptr<const ByteDevice> m_file;
    std::string m_path;
    uint64_t m_file_size = 0;
    VhdxHeader m_header;
    VhdxMetadata m_meta;
    uint64_t m_chunk_ratio = 0;  // payload blocks per sector-bitmap block
    std::vector<uint64_t> m_bat;
    std::shared_ptr<const ByteDevice> m_parent;
    uint64_t m_parent_size = 0;
};

}  // namespace bcx
