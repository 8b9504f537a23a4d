#include "partitions/boot_sector_probe.h"

#include <array>

#include "partitions/probe_detail.h"
#include "records/byte_reader.h"

namespace bcx {

namespace {

constexpr size_t kSectorBytes = 512;
constexpr uint64_t kExtSuperblockOffset = 1024;
constexpr size_t kExtSuperblockBytes = 128;

bool is_valid_bytes_per_sector(uint32_t bps) {
    return bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0;
}

std::optional<uint64_t> product(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    if (!checked_mul(a, b, out)) return std::nullopt;
    return out;
}

// FAT12/16/32 size: the 16-bit total, or the 32-bit one when the 16-bit field is 0.
std::optional<uint64_t> fat_size(const ByteReader& r, uint32_t bps) {
    if (!is_valid_bytes_per_sector(bps)) return std::nullopt;
    uint64_t total = r.le16(0x13).value_or(0);  // BPB_TotSec16
    if (total == 0) total = r.le32(0x20).value_or(0);  // BPB_TotSec32
    if (total == 0) return std::nullopt;
    return total * bps;  // at most 2^32 * 4096: cannot overflow
}

}  // namespace

std::optional<BootSectorProbe> detect_boot_sector_fs(std::span<const uint8_t> sector) {
    if (sector.size() < kSectorBytes) return std::nullopt;
    const ByteReader r(sector.first(kSectorBytes));
    if (r.u8(510).value_or(0) != 0x55 || r.u8(511).value_or(0) != 0xAA) return std::nullopt;
    const uint32_t bps = r.le16(0x0B).value_or(0);  // bytes per sector

    if (r.matches(3, "NTFS    ")) {
        std::optional<uint64_t> size;
        const uint64_t total_sectors = r.le64(0x28).value_or(0);
        if (is_valid_bytes_per_sector(bps) && total_sectors != 0) size = product(total_sectors, bps);
        return BootSectorProbe{"NTFS", size};
    }
    if (r.matches(3, "EXFAT   ")) {
        std::optional<uint64_t> size;
        const uint64_t volume_length = r.le64(0x48).value_or(0);  // in sectors
        const uint8_t shift = r.u8(0x6C).value_or(0);             // BytesPerSectorShift
        if (shift >= 9 && shift <= 12 && volume_length != 0 && volume_length <= (UINT64_MAX >> shift))
            size = volume_length << shift;
        return BootSectorProbe{"exFAT", size};
    }
    if (r.matches(0x52, "FAT32   ")) return BootSectorProbe{"FAT32", fat_size(r, bps)};
    if (r.matches(0x36, "FAT1")) {
        const bool fat12 = r.u8(0x3A).value_or(0) == '2';
        return BootSectorProbe{fat12 ? "FAT12" : "FAT16", fat_size(r, bps)};
    }
    return std::nullopt;
}

std::optional<BootSectorProbe> detect_ext_superblock(std::span<const uint8_t> superblock) {
    if (superblock.size() < kExtSuperblockBytes) return std::nullopt;
    const ByteReader r(superblock.first(kExtSuperblockBytes));
    if (r.le16(56).value_or(0) != 0xEF53) return std::nullopt;  // s_magic
    const uint32_t incompat = r.le32(96).value_or(0);
    const uint32_t compat = r.le32(92).value_or(0);
    const char* name = "ext2";
    if ((incompat & (0x40 | 0x80)) != 0)  // extents or 64-bit
        name = "ext4";
    else if ((compat & 0x4) != 0)  // has a journal
        name = "ext3";
    std::optional<uint64_t> size;
    const uint64_t blocks = r.le32(4).value_or(0);          // s_blocks_count_lo
    const uint32_t log_block = r.le32(24).value_or(UINT32_MAX);  // s_log_block_size
    if (blocks != 0 && log_block < 7) size = blocks << (log_block + 10);
    return BootSectorProbe{name, size};
}

namespace detail {

ProbeAttempt try_probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset) {
    ProbeAttempt attempt;
    uint64_t end = 0;
    if (!checked_add(offset, kSectorBytes, end) || end > limit) return attempt;
    std::array<uint8_t, kSectorBytes> sector{};
    if (!device.read_exact(offset, sector)) {
        attempt.unreadable = true;
        return attempt;
    }
    attempt.found = detect_boot_sector_fs(sector);
    if (attempt.found) return attempt;

    uint64_t sb_offset = 0;
    if (!checked_add(offset, kExtSuperblockOffset, sb_offset) ||
        !checked_add(sb_offset, kExtSuperblockBytes, end) || end > limit)
        return attempt;
    std::array<uint8_t, kExtSuperblockBytes> superblock{};
    if (device.read_exact(sb_offset, superblock)) attempt.found = detect_ext_superblock(superblock);
    return attempt;
}

}  // namespace detail

std::optional<BootSectorProbe> probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset) {
    return detail::try_probe_boot_sector(device, limit, offset).found;
}

}  // namespace bcx
