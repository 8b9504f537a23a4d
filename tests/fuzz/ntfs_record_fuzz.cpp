// FILE-record decoding and mapping-pair decoding over arbitrary bytes: the fixup, the attribute walk,
// the data runs of every attribute offset the walk could reach, attribute lists and the small text
// readers that see the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/attribute_list.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "records/recycle_bin_info.h"
#include "records/utf16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    // The first byte picks the geometry the decoders are handed, so every cluster-size branch is reached.
    const uint8_t selector = size > 0 ? data[0] : 0;
    bcx::NtfsBootSector boot;
    boot.bytes_per_sector = static_cast<uint16_t>(256u << (selector & 0x3));
    boot.sectors_per_cluster = static_cast<uint8_t>((selector & 0x80) ? 0xF0 | (selector & 0x0F) : (selector >> 2) & 0x1F);
    boot.total_sectors = 1u << 20;
    boot.clusters_per_file_record = -10;

    std::vector<uint8_t> record(input.begin(), input.end());
    auto parsed = bcx::parse_file_record(record, 1, boot);
    if (parsed.ok() && parsed.value()) (void)bcx::index_record_size_of(*parsed.value());

    // The same bytes without the fixup, as the $LogFile reader hands them over.
    (void)bcx::decode_attributes(input, 2, boot.bytes_per_sector, boot.sectors_per_cluster);
    (void)bcx::record_used_end(input);

    // Mapping pairs and resident values at every 8-byte aligned offset.
    for (size_t a = 0; a + 16 <= size; a += 8) {
        (void)bcx::decode_data_runs(input, a, boot.bytes_per_sector, boot.sectors_per_cluster);
        (void)bcx::read_resident_value(input, a);
    }
    (void)bcx::decode_mapping_pairs(bcx::ByteReader(input), 0, 4096);

    std::vector<uint8_t> page(input.begin(), input.end());
    (void)bcx::apply_fixup(page);
    (void)bcx::parse_attribute_list(input);
    (void)bcx::parse_file_name_value(input);
    (void)bcx::parse_ntfs_boot_sector(input);
    (void)bcx::parse_recycle_bin_info(input);
    (void)bcx::read_utf16z(input, selector, (selector & 1) != 0, selector);
    return 0;
}
