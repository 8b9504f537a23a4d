/*
 * Identifies the file system at a byte offset by reading a 512-byte sector there and matching
 * NTFS, exFAT or FAT signatures, and failing that by reading the ext superblock 1024 bytes in.
 * Sizes come from each format's own fields with range and overflow checks, and are left empty
 * rather than guessed when a field is out of range. An ext superblock copy, one with a nonzero
 * group number, found at a volume's start is kept only when the place its group would begin,
 * counted from that start, holds the same group's copy with the same UUID. try_probe_boot_sector
 * does the reads within the caller's limit and flags an unreadable first sector; probe_boot_sector
 * keeps only the result.
 */
#include "partitions/boot_sector_probe.h"

#include <algorithm>
#include <array>

#include "partitions/probe_detail.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr size_t kSectorBytes = 512;
constexpr uint64_t kExtSuperblockOffset = 1024;
constexpr uint16_t kExtMagic = 0xEF53;
// 64 KiB is the largest block any ext driver writes.
constexpr uint32_t kExtMaxLogBlockSize = 6;
// The incompat flag that lets the high half of the block count count, also used when naming ext4.
constexpr uint32_t kExtIncompat64Bit = 0x80;

// Only powers of two from 512 to 4096 pass: bps & (bps - 1) clears the lowest set bit, so it is
// zero only for a power of two; 520 fails, 1024 passes.
bool is_valid_bytes_per_sector(uint32_t bps) {
    return bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0;
}

// Nothing when checked_mul fails, so an NTFS total that would overflow 64 bits gives no size
// instead of a wrapped one.
std::optional<uint64_t> product(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    if (!checked_mul(a, b, out)) return std::nullopt;
    return out;
}

// FAT12/16/32 size: the 16-bit total, or the 32-bit one when the 16-bit field is 0.
std::optional<uint64_t> fat_size(const ByteReader& r, uint32_t bps) {
    // A bad sector size leaves the size empty, but the caller still reports the FAT type.
    if (!is_valid_bytes_per_sector(bps)) return std::nullopt;
    FieldReader f(r);
    const uint64_t total_16 = f.le16(0x13, "total sectors (16-bit)");  // BPB_TotSec16
    const uint64_t total_32 = f.le32(0x20, "total sectors (32-bit)");  // BPB_TotSec32
    if (!f.ok()) return std::nullopt;
    // For example a 16-bit total of 100 with 512-byte sectors gives 51200 even when the 32-bit
    // field holds 81920.
    const uint64_t total = total_16 != 0 ? total_16 : total_32;
    if (total == 0) return std::nullopt;
    return total * bps;  // at most 2^32 * 4096: cannot overflow
}

constexpr size_t kExtUuidOffset = 0x68;
constexpr size_t kExtUuidBytes = 16;

// What ties a superblock copy to its place: its group number, the volume UUID, and the byte offset
// at which that group begins.
struct ExtCopyIdentity {
    uint16_t group = 0;
    std::array<uint8_t, kExtUuidBytes> uuid{};
    uint64_t group_start = 0;  // bytes from the volume's start to the group's first block
};

// Nothing without the ext magic, with a block size past 64 KiB, when a field lies past the span,
// or when the group's byte offset overflows.
std::optional<ExtCopyIdentity> read_copy_identity(std::span<const uint8_t> superblock) {
    const ByteReader r(superblock);
    FieldReader f(r);
    const uint32_t first_data_block = f.le32(0x14, "s_first_data_block");
    const uint32_t log_block_size = f.le32(0x18, "s_log_block_size");
    const uint32_t blocks_per_group = f.le32(0x20, "s_blocks_per_group");
    const uint16_t magic = f.le16(0x38, "s_magic");
    const uint16_t group = f.le16(0x5A, "s_block_group_nr");
    const auto uuid = f.bytes(kExtUuidOffset, kExtUuidBytes, "s_uuid");
    if (!f.ok() || magic != kExtMagic || log_block_size > kExtMaxLogBlockSize) return std::nullopt;
    ExtCopyIdentity id;
    id.group = group;
    std::copy(uuid.begin(), uuid.end(), id.uuid.begin());
    const uint64_t block = uint64_t{first_data_block} + uint64_t{group} * blocks_per_group;  // below 2^49
    // Block size is 1024 << log_block_size; with 1 KiB blocks, first data block 1 and 8192 blocks
    // per group, group 1 begins (1 + 8192) × 1024 = 8 389 632 bytes in.
    if (!checked_mul(block, uint64_t{1024} << log_block_size, id.group_start)) return std::nullopt;
    return id;
}

// Any valid superblock with a nonzero group number counts as a copy; group 0 is the primary.
bool is_ext_copy(std::span<const uint8_t> superblock) {
    const auto id = read_copy_identity(superblock);
    return id && id->group != 0;
}

// Whether the copy read at `offset` + 1024 is that volume's own: its group, counted from `offset`,
// starts with the same group's copy of the same file system.
bool ext_copy_fits_at(const ByteDevice& device, uint64_t limit, uint64_t offset, std::span<const uint8_t> superblock) {
    const auto here = read_copy_identity(superblock);
    uint64_t at = 0;
    uint64_t end = 0;
    // Both the group's place and its 1024 bytes must lie within limit without overflow; otherwise
    // there is no fit.
    if (!here || !checked_add(offset, here->group_start, at) || !checked_add(at, kExtSuperblockBytes, end) ||
        end > limit)
        return false;
    std::array<uint8_t, kExtSuperblockBytes> copy{};
    // A read error at the group's place counts as no fit.
    if (!device.read_exact(at, copy).ok()) return false;
    const auto there = read_copy_identity(copy);
    // Group and UUID must both match, so a same-group copy of a different volume fails.
    return there && there->group == here->group && there->uuid == here->uuid;
}

}  // namespace

// The 55 AA signature at bytes 510 and 511 is required before any name is checked; names are then
// matched at fixed offsets, NTFS and exFAT at 3, FAT32 at 0x52 and FAT12/16 at 0x36, in that
// order.
std::optional<BootSectorProbe> detect_boot_sector_fs(std::span<const uint8_t> sector) {
    if (sector.size() < kSectorBytes) return std::nullopt;
    const ByteReader r(sector.first(kSectorBytes));
    // Every field below lies inside the 512 bytes.
    FieldReader f(r);
    const uint8_t signature_low = f.u8(510, "boot signature");
    const uint8_t signature_high = f.u8(511, "boot signature");
    const uint32_t bps = f.le16(0x0B, "bytes per sector");
    const uint64_t ntfs_total_sectors = f.le64(0x28, "NTFS total sectors");
    const uint64_t exfat_volume_length = f.le64(0x48, "exFAT volume length");  // in sectors
    const uint8_t exfat_shift = f.u8(0x6C, "exFAT bytes per sector shift");
    const uint8_t fat_type_digit = f.u8(0x3A, "FAT type text");
    if (!f.ok() || signature_low != 0x55 || signature_high != 0xAA) return std::nullopt;

    if (r.matches(3, "NTFS    ")) {
        std::optional<uint64_t> size;
        const uint64_t total_sectors = ntfs_total_sectors;
        // A sector size outside 512 to 4096 or a zero total leaves the size empty but still
        // reports NTFS.
        if (is_valid_bytes_per_sector(bps) && total_sectors != 0) size = product(total_sectors, bps);
        return BootSectorProbe{"NTFS", size};
    }
    if (r.matches(3, "EXFAT   ")) {
        std::optional<uint64_t> size;
        const uint64_t volume_length = exfat_volume_length;
        const uint8_t shift = exfat_shift;
        // Shifts 9 to 12 mean sectors of 512 to 4096 bytes; the length bound stops the shift from
        // losing bits, so UINT64_MAX >> 8 sectors at shift 9 is refused.
        if (shift >= 9 && shift <= 12 && volume_length != 0 && volume_length <= (UINT64_MAX >> shift))
            size = volume_length << shift;
        return BootSectorProbe{"exFAT", size};
    }
    if (r.matches(0x52, "FAT32   ")) return BootSectorProbe{"FAT32", fat_size(r, bps)};
    if (r.matches(0x36, "FAT1")) {
        // The character after "FAT1" picks the type: '2' means FAT12, anything else is taken as
        // FAT16.
        const bool fat12 = fat_type_digit == '2';
        return BootSectorProbe{fat12 ? "FAT12" : "FAT16", fat_size(r, bps)};
    }
    return std::nullopt;
}

// For example 8192 blocks with log 2 shift by 12, giving 33 554 432 bytes; the overflow test runs
// before the shift.
std::optional<uint64_t> ExtSuperblockSize::bytes() const {
    if (blocks_count == 0 || log_block_size > kExtMaxLogBlockSize) return std::nullopt;
    const uint32_t shift = log_block_size + 10;
    if (blocks_count > (UINT64_MAX >> shift)) return std::nullopt;
    return blocks_count << shift;
}

// The read at 0x150 needs 0x154 bytes, so a shorter span gives nothing even with a valid magic.
std::optional<ExtSuperblockSize> read_ext_superblock_size(std::span<const uint8_t> superblock) {
    FieldReader f{ByteReader(superblock)};
    const uint32_t blocks_lo = f.le32(0x04, "s_blocks_count_lo");
    const uint32_t log_block_size = f.le32(0x18, "s_log_block_size");
    const uint16_t magic = f.le16(0x38, "s_magic");
    const uint32_t incompat = f.le32(0x60, "s_feature_incompat");
    const uint32_t blocks_hi = f.le32(0x150, "s_blocks_count_hi");
    if (!f.ok() || magic != kExtMagic) return std::nullopt;
    ExtSuperblockSize size{blocks_lo, log_block_size};
    // The high half counts only on 64-bit volumes; elsewhere the field may hold anything.
    if ((incompat & kExtIncompat64Bit) != 0) size.blocks_count |= uint64_t{blocks_hi} << 32;
    return size;
}

// Extents (0x40) or 64-bit is checked first, so a journaled volume with extents is named ext4, not
// ext3.
std::optional<BootSectorProbe> detect_ext_superblock(std::span<const uint8_t> superblock, ProbePlace place) {
    const std::optional<ExtSuperblockSize> size = read_ext_superblock_size(superblock);
    if (!size) return std::nullopt;
    FieldReader f{ByteReader(superblock)};
    const uint32_t compat = f.le32(0x5C, "s_feature_compat");
    const uint16_t group = f.le16(0x5A, "s_block_group_nr");
    const uint32_t incompat = f.le32(0x60, "s_feature_incompat");
    // Only LostVolumeSearch refuses a copy here; the fit check at a volume's start needs device
    // reads and happens in try_probe_boot_sector.
    if (!f.ok() || (place == ProbePlace::LostVolumeSearch && group != 0)) return std::nullopt;
    const char* name = "ext2";
    if ((incompat & (0x40 | kExtIncompat64Bit)) != 0)  // extents or 64-bit
        name = "ext4";
    else if ((compat & 0x4) != 0)  // has a journal
        name = "ext3";
    return BootSectorProbe{name, size->bytes()};
}

namespace detail {

// An offset whose first 512 bytes pass limit gives an empty attempt without reading; a failed read
// of that sector sets unreadable, while a failed superblock read only leaves found empty.
ProbeAttempt try_probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset, ProbePlace place) {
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
    // The superblock needs offset + 2048 within limit, so a stretch too short for it is judged on
    // its boot sector alone.
    if (!checked_add(offset, kExtSuperblockOffset, sb_offset) ||
        !checked_add(sb_offset, kExtSuperblockBytes, end) || end > limit)
        return attempt;
    std::array<uint8_t, kExtSuperblockBytes> superblock{};
    if (!device.read_exact(sb_offset, superblock)) return attempt;
    attempt.found = detect_ext_superblock(superblock, place);
    // Only at VolumeStart is a copy checked against the device; NamedOffset keeps it as read and
    // LostVolumeSearch has already refused it.
    if (attempt.found && place == ProbePlace::VolumeStart && is_ext_copy(superblock) &&
        !ext_copy_fits_at(device, limit, offset, superblock))
        attempt.found.reset();
    return attempt;
}

}  // namespace detail

// Drops the unreadable flag, so here a read error and no match look the same.
std::optional<BootSectorProbe> probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset,
                                                 ProbePlace place) {
    return detail::try_probe_boot_sector(device, limit, offset, place).found;
}

}  // namespace bcx
