// Partition tables of a whole disk or disk image: the primary GPT, else the backup GPT, else the MBR
// with its chains of extended boot records. Nothing here fails: whatever cannot be read or does not
// make sense is taken as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/byte_device.h"
#include "records/enums.h"

namespace bcx {

struct PartitionEntry {
    std::optional<std::string> fs_type;  // from the boot-sector probe, or the MBR type byte
    uint64_t offset = 0;                 // bytes from the start of the disk or image
    uint64_t length = 0;                 // bytes, never past the limit
    PartitionSource source = PartitionSource::Mbr;
    std::optional<PartitionKind> kind;   // from the GPT type GUID or the MBR type byte

    bool operator==(const PartitionEntry&) const = default;
};

// Logical partitions read from one extended chain at most; longer chains are cut.
inline constexpr size_t kMaxExtendedBootRecords = 64;

// The sector size the tables are laid out in: the device's own when it is a power of two from 512
// to 4096, else 512.
uint32_t table_sector_size(const ByteDevice& device);

// The kind named by a 16-byte partition type GUID (on-disk mixed-endian layout).
std::optional<PartitionKind> gpt_type_to_partition_kind(std::span<const uint8_t> type_guid);

// The entries of the GPT whose header is at `header_offset`, or nothing when there is no plausible
// header there. LBAs count `sector_size` bytes. CRCs are not checked: a damaged table still
// describes where partitions were.
std::optional<std::vector<PartitionEntry>> parse_gpt(const ByteDevice& device, uint64_t limit,
                                                     uint64_t header_offset, PartitionSource source,
                                                     uint32_t sector_size = 512);

// Appends at most one entry with source Mbr for the partition at [offset, offset + length).
void push_mbr_partition(const ByteDevice& device, uint64_t limit, uint64_t offset, uint64_t length,
                        uint8_t type, std::vector<PartitionEntry>& out);

// GPT (primary, then backup), else MBR. `limit` is the size of the medium in bytes; UINT64_MAX when
// unknown. When the device reports 512-byte sectors and no GPT is found, a GPT laid out in
// 4096-byte sectors is looked for too (images of 4Kn disks), and the MBR is read in 4096-byte
// sectors when that reading lists more volumes (at its slots, or found by the sweep beside them)
// and loses none that the 512 reading puts at a slot. An MBR slot whose start holds nothing the
// probe knows is named from its type byte, unless it starts a format known not to be scannable.
std::vector<PartitionEntry> read_partition_table(const ByteDevice& device, uint64_t limit);

// How the medium is partitioned: Gpt or DynamicGpt (an LDM partition), Mbr or DynamicMbr (a
// partition of type 0x42), Raw without a partition table, nothing when sector 0 cannot be read.
std::optional<PartitionStyle> detect_partition_style(const ByteDevice& device, uint64_t limit);

}  // namespace bcx
