// Tests only: disks built in code. A SparseDisk holds only the sectors a test writes (everything
// else reads as zeros), so a fixture of hundreds of MiB costs a few KiB, and it records where it was
// read so tests can check which offsets were probed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/byte_device.h"
#include "partitions/boot_sector_probe.h"
#include "partitions/partition_table.h"

namespace bcx {

// Readable failure messages.
inline void PrintTo(const PartitionEntry& e, std::ostream* os) {
    *os << "{" << (e.fs_type ? *e.fs_type : "-") << " @" << e.offset << " +" << e.length << " "
        << enum_name(e.source) << " " << (e.kind ? enum_name(*e.kind) : "-") << "}";
}
inline void PrintTo(const BootSectorProbe& p, std::ostream* os) {
    *os << "{" << p.fs_name << " " << (p.size ? std::to_string(*p.size) : "-") << "}";
}

}  // namespace bcx

namespace bcx::testing {

inline constexpr uint64_t kMiB = 1048576;

class SparseDisk : public ByteDevice {
public:
    // size: the readable bytes; reported_size: what size_bytes() says (nothing = unknown).
    SparseDisk(uint64_t size, std::optional<uint64_t> reported_size, uint32_t sector = 512)
        : m_size(size), m_reported(reported_size), m_sector(sector) {}
    explicit SparseDisk(uint64_t size, uint32_t sector = 512) : SparseDisk(size, size, sector) {}

    void write(uint64_t offset, std::span<const uint8_t> bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint64_t at = offset + i;
            auto& chunk = m_chunks[at / kChunk];
            if (chunk.empty()) chunk.assign(kChunk, 0);
            chunk[at % kChunk] = bytes[i];
        }
    }
    void write_le(uint64_t offset, uint64_t value, size_t width) {
        std::vector<uint8_t> b(width);
        for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
        write(offset, b);
    }
    void write_text(uint64_t offset, std::string_view text) {
        write(offset, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    void fill(uint64_t offset, uint64_t length, uint8_t value) {
        write(offset, std::vector<uint8_t>(length, value));
    }
    // Makes reads touching [offset, offset + length) fail with EIO.
    void add_bad_range(uint64_t offset, uint64_t length) { m_bad.push_back({offset, length}); }

    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        {
            std::lock_guard lock(*m_mutex);
            m_reads.push_back(offset);
        }
        for (const auto& [bad_offset, bad_length] : m_bad)
            if (offset < bad_offset + bad_length && bad_offset < offset + out.size())
                return err(CoreError::from_errno(5));
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        for (size_t i = 0; i < out.size(); ++i) {
            const uint64_t at = offset + i;
            auto it = m_chunks.find(at / kChunk);
            out[i] = it == m_chunks.end() ? 0 : it->second[at % kChunk];
        }
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_reported; }
    uint32_t logical_sector_size() const override { return m_sector; }

    std::vector<uint64_t> reads() const {
        std::lock_guard lock(*m_mutex);
        return m_reads;
    }
    void clear_reads() {
        std::lock_guard lock(*m_mutex);
        m_reads.clear();
    }

private:
    static constexpr uint64_t kChunk = 4096;
    uint64_t m_size;
    std::optional<uint64_t> m_reported;
    uint32_t m_sector;
    std::map<uint64_t, std::vector<uint8_t>> m_chunks;
    std::vector<std::pair<uint64_t, uint64_t>> m_bad;
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
    mutable std::vector<uint64_t> m_reads;
};

// ---- file-system boot sectors (only the fields the probe reads) ----

inline void write_boot_signature(SparseDisk& d, uint64_t at) { d.write(at + 510, std::array<uint8_t, 2>{0x55, 0xAA}); }

inline void write_ntfs_boot(SparseDisk& d, uint64_t at, uint64_t total_sectors, uint16_t bytes_per_sector = 512) {
    d.write(at, std::array<uint8_t, 3>{0xEB, 0x52, 0x90});
    d.write_text(at + 3, "NTFS    ");
    d.write_le(at + 0x0B, bytes_per_sector, 2);
    d.write_le(at + 0x28, total_sectors, 8);
    write_boot_signature(d, at);
}

inline void write_exfat_boot(SparseDisk& d, uint64_t at, uint64_t volume_length, uint8_t sector_shift = 9) {
    d.write(at, std::array<uint8_t, 3>{0xEB, 0x76, 0x90});
    d.write_text(at + 3, "EXFAT   ");
    d.write_le(at + 0x48, volume_length, 8);
    d.write_le(at + 0x6C, sector_shift, 1);
    write_boot_signature(d, at);
}

inline void write_fat32_boot(SparseDisk& d, uint64_t at, uint32_t total32, uint16_t bytes_per_sector = 512,
                             uint16_t total16 = 0) {
    d.write(at, std::array<uint8_t, 3>{0xEB, 0x58, 0x90});
    d.write_le(at + 0x0B, bytes_per_sector, 2);
    d.write_le(at + 0x13, total16, 2);
    d.write_le(at + 0x20, total32, 4);
    d.write_text(at + 0x52, "FAT32   ");
    write_boot_signature(d, at);
}

inline void write_fat16_boot(SparseDisk& d, uint64_t at, uint16_t total16, uint32_t total32, bool fat12 = false) {
    d.write(at, std::array<uint8_t, 3>{0xEB, 0x3C, 0x90});
    d.write_le(at + 0x0B, 512, 2);
    d.write_le(at + 0x13, total16, 2);
    d.write_le(at + 0x20, total32, 4);
    d.write_text(at + 0x36, fat12 ? "FAT12   " : "FAT16   ");
    write_boot_signature(d, at);
}

inline void write_ext_superblock(SparseDisk& d, uint64_t partition_at, uint64_t blocks, uint32_t log_block_size,
                                 uint32_t compat, uint32_t incompat, uint16_t group = 0) {
    const uint64_t sb = partition_at + 1024;
    d.write_le(sb + 4, blocks & 0xFFFFFFFF, 4);  // s_blocks_count_lo
    d.write_le(sb + 0x150, blocks >> 32, 4);     // s_blocks_count_hi
    d.write_le(sb + 0x5A, group, 2);             // s_block_group_nr
    d.write_le(sb + 24, log_block_size, 4);  // s_log_block_size
    d.write_le(sb + 56, 0xEF53, 2);          // s_magic
    d.write_le(sb + 92, compat, 4);          // s_feature_compat
    d.write_le(sb + 96, incompat, 4);        // s_feature_incompat
}

// An ext file system at `volume_at` as the probe sees it: its superblock, and the copies that groups
// `copies` keep at their first block, each the primary's bytes with its own group number.
struct ExtLayout {
    uint64_t blocks = 0;
    uint32_t log_block_size = 0;  // 0: 1 KiB blocks, whose first data block is 1
    uint32_t blocks_per_group = 8192;
    uint8_t uuid_tag = 1;          // the first byte of s_uuid
    std::vector<uint16_t> copies;  // groups with a superblock copy
};

inline void write_ext_group_superblock(SparseDisk& d, uint64_t volume_at, const ExtLayout& l, uint16_t group) {
    const uint64_t block_bytes = uint64_t{1024} << l.log_block_size;
    const uint64_t first_data_block = l.log_block_size == 0 ? 1 : 0;
    // write_ext_superblock writes 1024 bytes past the place it is given.
    const uint64_t at =
        group == 0 ? volume_at : volume_at + (first_data_block + uint64_t{group} * l.blocks_per_group) * block_bytes - 1024;
    write_ext_superblock(d, at, l.blocks, l.log_block_size, 0x4, 0x40, group);
    d.write_le(at + 1024 + 0x14, first_data_block, 4);  // s_first_data_block
    d.write_le(at + 1024 + 0x20, l.blocks_per_group, 4);  // s_blocks_per_group
    d.write_le(at + 1024 + 0x68, l.uuid_tag, 1);        // s_uuid
}

inline void write_ext_volume(SparseDisk& d, uint64_t volume_at, const ExtLayout& l) {
    write_ext_group_superblock(d, volume_at, l, 0);
    for (uint16_t g : l.copies) write_ext_group_superblock(d, volume_at, l, g);
}

// ---- partition tables ----

inline void write_mbr_slot(SparseDisk& d, uint64_t sector_at, int slot, uint8_t type, uint32_t start, uint32_t count) {
    const uint64_t e = sector_at + 446 + 16 * static_cast<uint64_t>(slot);
    d.write_le(e + 4, type, 1);
    d.write_le(e + 8, start, 4);
    d.write_le(e + 12, count, 4);
    write_boot_signature(d, sector_at);
}

// The 16 on-disk bytes of a GUID written in its text form.
inline std::array<uint8_t, 16> guid_bytes(std::string_view text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    std::array<uint8_t, 16> plain{};
    for (size_t i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    static constexpr std::array<int, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i) out[kOrder[i]] = plain[i];
    return out;
}

inline constexpr std::string_view kBasicDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline constexpr std::string_view kEfiGuid = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr std::string_view kLdmMetadataGuid = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";

struct GptPart {
    std::string_view type;
    uint64_t first_lba;
    uint64_t last_lba;
};

struct GptLayout {
    uint64_t header_lba = 1;
    uint64_t entry_lba = 2;
    uint32_t count = 128;
    uint32_t entry_size = 128;
};

// A GPT header and its entry array (CRCs left zero: the reader does not check them).
inline void write_gpt(SparseDisk& d, uint32_t sector, const std::vector<GptPart>& parts, GptLayout layout = {}) {
    const uint64_t h = layout.header_lba * sector;
    d.write_text(h, "EFI PART");
    d.write_le(h + 8, 0x00010000, 4);   // revision
    d.write_le(h + 12, 92, 4);          // header size
    d.write_le(h + 24, layout.header_lba, 8);
    d.write_le(h + 72, layout.entry_lba, 8);
    d.write_le(h + 80, layout.count, 4);
    d.write_le(h + 84, layout.entry_size, 4);
    for (size_t i = 0; i < parts.size(); ++i) {
        const uint64_t e = layout.entry_lba * sector + i * layout.entry_size;
        d.write(e, guid_bytes(parts[i].type));
        d.write_le(e + 16, 0x1111 + i, 8);  // unique partition GUID: any non-zero value
        d.write_le(e + 32, parts[i].first_lba, 8);
        d.write_le(e + 40, parts[i].last_lba, 8);
    }
}

}  // namespace bcx::testing
