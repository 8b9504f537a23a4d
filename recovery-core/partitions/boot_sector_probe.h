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

// The first 128 bytes of an ext superblock (the bytes 1024 into the partition).
std::optional<BootSectorProbe> detect_ext_superblock(std::span<const uint8_t> superblock);

// Reads the boot sector at `offset`, then the ext superblock, never past `limit`; a read error
// counts as nothing found.
std::optional<BootSectorProbe> probe_boot_sector(const ByteDevice& device, uint64_t limit, uint64_t offset);

}  // namespace bcx
