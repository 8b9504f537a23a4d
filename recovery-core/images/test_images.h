// Builders of small VHD and VHDX files for tests, laid out at fixed, documented offsets so that a
// test can damage one field and know where it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "images/image_util.h"

namespace bcx::testing {

void put_be32(std::vector<uint8_t>& b, size_t off, uint32_t v);
void put_be64(std::vector<uint8_t>& b, size_t off, uint64_t v);
void put_le16(std::vector<uint8_t>& b, size_t off, uint16_t v);
void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v);
void put_le64(std::vector<uint8_t>& b, size_t off, uint64_t v);
std::vector<uint8_t> utf16_bytes(const std::string& ascii, bool big_endian);

// Virtual content whose every 512-byte sector starts with a recognisable tag ("<tag> sector N"),
// the rest filled with bytes derived from the offset; sectors in `zero_ranges` are all zero.
std::vector<uint8_t> tagged_content(uint64_t size, const std::string& tag,
                                    std::vector<std::pair<uint64_t, uint64_t>> zero_ranges = {});

// Dynamic/differencing VHD. Layout: footer copy at 0, sparse header at 512, BAT at 1536, parent
// locator data after the BAT, then the blocks (sector bitmap, data), then the footer.
inline constexpr size_t kTestVhdHeaderOffset = 512;
inline constexpr size_t kTestVhdBatOffset = 1536;

struct VhdBuild {
    std::vector<uint8_t> content;  // the virtual disk; size a multiple of 512
    uint32_t block_size = 64 * 1024;
    bool differencing = false;
    // Sectors this file holds. Default: every sector of each block that has a non-zero byte.
    // Sectors of an allocated block that are not held carry 0xEE filler, which no read may show.
    std::function<bool(uint64_t sector)> present;
    Guid unique_id{};
    Guid parent_unique_id{};
    std::string parent_name;                                   // stored as big-endian UTF-16
    std::vector<std::pair<std::string, std::string>> locators;  // ("W2ru" | "W2ku", path)
};
std::vector<uint8_t> build_vhd(const VhdBuild& build);
// Recomputes the checksums of both footers and the sparse header after a test changed a field.
void refresh_vhd_checksums(std::vector<uint8_t>& file);

// VHDX. Layout: identifier at 0, headers at 64 KiB and 128 KiB, region tables at 192 KiB and
// 256 KiB, metadata region at 1 MiB (table, then items from 1 MiB + 64 KiB in the order file
// parameters, virtual disk size, logical sector size, physical sector size, disk id, parent
// locator), BAT at 2 MiB, then blocks.
inline constexpr size_t kTestVhdxHeaderOffsets[2] = {64 * 1024, 128 * 1024};
inline constexpr size_t kTestVhdxRegionTableOffsets[2] = {192 * 1024, 256 * 1024};
inline constexpr size_t kTestVhdxMetadataOffset = 1024 * 1024;
inline constexpr size_t kTestVhdxFileParametersOffset = kTestVhdxMetadataOffset + 64 * 1024;
inline constexpr size_t kTestVhdxBatOffset = 2 * 1024 * 1024;

struct VhdxBuild {
    std::vector<uint8_t> content;
    uint32_t block_size = 1024 * 1024;
    uint32_t logical_sector = 512;
    bool differencing = false;
    // Differencing: logical sectors this file holds (default: none). Blocks with none are
    // NOT_PRESENT, with all FULLY_PRESENT, else PARTIALLY_PRESENT with a sector bitmap.
    std::function<bool(uint64_t sector)> present;
    std::vector<std::pair<std::string, std::string>> parent_locator;  // key, value
    // Non-differencing: the state given to all-zero blocks (2 ZERO, 0 NOT_PRESENT, 1, 3).
    uint64_t zero_block_state = 2;
    Guid data_write_guid{};
    Guid log_guid{};
};
std::vector<uint8_t> build_vhdx(const VhdxBuild& build);
// Recomputes the CRC-32C of both headers and both region tables.
void refresh_vhdx_checksums(std::vector<uint8_t>& file);

}  // namespace bcx::testing
