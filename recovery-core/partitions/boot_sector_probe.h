// Naming the file system that starts at a byte offset from its first sectors alone: NTFS, exFAT and
// FAT boot sectors, and the ext superblock 1024 bytes in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "disk/byte_device.h"

namespace bcx {

struct BootSectorProbe {
    std::string fs_name;            // "NTFS", "exFAT", "FAT32", "FAT16", "FAT12", "ext2", "ext3", "ext4"
    std::optional<uint64_t> size;   // the file system's own idea of its size in bytes

    bool operator==(const BootSectorProbe&) const = default;
};

// A 512-byte boot sector (nothing for a shorter span; bytes past 512 are ignored).
std::optional<BootSectorProbe> detect_boot_sector_fs(std::span<const uint8_t> sector);

// The bytes of an ext superblock that the probe and the ext reader look at.
inline constexpr size_t kExtSuperblockBytes = 1024;

// Where an ext file system ends, as its superblock says: the one reading of these fields, so the
// partition probe and the volume's own reader never disagree on a volume's size.
struct ExtSuperblockSize {
    uint64_t blocks_count = 0;  // s_blocks_count_lo, with s_blocks_count_hi above it on 64-bit volumes
    uint32_t log_block_size = 0;

    // blocks_count blocks of 1024 << log_block_size bytes; nothing for no blocks, a block size no
    // driver writes (over 64 KiB) or a product past 64 bits.
    std::optional<uint64_t> bytes() const;
};

// The size fields of an ext superblock (its 1024 bytes from the start); nothing without the magic
// or when a field lies past `superblock`.
std::optional<ExtSuperblockSize> read_ext_superblock_size(std::span<const uint8_t> superblock);

// Where a probe looks, which decides what an ext superblock copy (one whose block group number is
// not 0) says. At an offset the user names it is read as asked. At a volume's start (a table
// entry's, byte 0 of a medium) it is that volume's own, a primary replaced by a copy by hand, only
// when it fits there: counted from that start, the place of the group it names holds that group's
// copy of the same file system; otherwise the start lies inside a larger volume. Where lost volumes
// are searched for, a copy lies inside a file system that began before it: nothing starts there.
enum class ProbePlace { NamedOffset, VolumeStart, LostVolumeSearch };

// An ext superblock (its 1024 bytes, read 1024 bytes into the partition). Bytes alone cannot tell
// whether a copy fits where it was read: only LostVolumeSearch refuses one here.
std::optional<BootSectorProbe> detect_ext_superblock(std::span<const uint8_t> superblock,
                                                     ProbePlace place = ProbePlace::VolumeStart);

// Reads the boot sector at `offset`, then the ext superblock, never past `limit`; a read error
// counts as nothing found.
std::optional<BootSectorProbe> probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset,
                                                 ProbePlace place = ProbePlace::VolumeStart);

}  // namespace bcx
