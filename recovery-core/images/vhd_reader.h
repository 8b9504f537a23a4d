// Dynamic and differencing VHD: a footer, a sparse header, a block allocation table and blocks
// that each start with a sector bitmap. All fields are big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/byte_device.h"
#include "images/image_opener.h"
#include "images/image_util.h"
#include "records/byte_reader.h"

namespace bcx {

inline constexpr uint32_t kVhdDiskTypeFixed = 2;
inline constexpr uint32_t kVhdDiskTypeDynamic = 3;
inline constexpr uint32_t kVhdDiskTypeDifferencing = 4;

struct VhdFooter {
    uint64_t data_offset = 0;   // byte offset of the sparse header
    uint64_t current_size = 0;  // virtual disk size in bytes
    uint32_t disk_type = 0;
    Guid unique_id{};
};

struct VhdParentLocator {
    uint32_t platform_code = 0;  // 'W2ku' absolute, 'W2ru' relative, others unused here
    uint32_t data_length = 0;    // bytes
    uint64_t data_offset = 0;    // absolute byte offset of the path
};

struct VhdSparseHeader {
    uint64_t table_offset = 0;  // byte offset of the block allocation table
    uint32_t max_table_entries = 0;
    uint32_t block_size = 0;  // bytes
    Guid parent_unique_id{};
    std::string parent_name;  // UTF-8
    std::vector<VhdParentLocator> locators;
};

// Parse a 512-byte footer / 1024-byte sparse header; the message names the image.
Result<VhdFooter, CoreError> parse_vhd_footer(ByteReader r, const std::string& image_path);
Result<VhdSparseHeader, CoreError> parse_vhd_sparse_header(ByteReader r, const std::string& image_path);
// The footer at the end of the file, or its copy at offset 0 when the end is damaged.
Result<VhdFooter, CoreError> read_vhd_footer(const ByteDevice& file, const std::string& image_path);

class VhdReader final : public ByteDevice {
public:
    // Reads the structures of a dynamic or differencing VHD held in `file`; a differencing image's
    // parent is opened through `opener`.
    static Result<std::shared_ptr<VhdReader>, CoreError> open(std::shared_ptr<const ByteDevice> file,
                                                              const std::string& path, ImageOpener& opener);

    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<uint64_t> size_bytes() const override { return m_footer.current_size; }

    const VhdFooter& footer() const { return m_footer; }
    uint32_t block_size() const { return m_block_size; }
    bool is_differencing() const { return m_parent != nullptr; }

private:
    VhdReader() = default;
    Result<void, CoreError> read_block_piece(uint64_t block, uint64_t in_block, std::span<uint8_t> out) const;
    Result<void, CoreError> read_parent(uint64_t offset, std::span<uint8_t> out) const;

    std::shared_ptr<const ByteDevice> m_file;
    std::string m_path;
    uint64_t m_file_size = 0;
    VhdFooter m_footer;
    uint32_t m_block_size = 0;
    uint64_t m_bitmap_bytes = 0;     // sector bitmap before each block's data, padded to 512
    std::vector<uint32_t> m_bat;     // sector offset of each block, or kUnallocated
    std::shared_ptr<const ByteDevice> m_parent;
    uint64_t m_parent_size = 0;
};

}  // namespace bcx
