// Boot sectors, directory entries and whole small volumes from arbitrary bytes: nothing may crash,
// hang or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "fat/exfat_walk.h"
#include "fat/fat_walk.h"
#include "fat/free_space.h"

namespace {

bcx::ScanSource source_over(const uint8_t* data, size_t size) {
    bcx::VolumeInfo v;
    v.id = "fuzz.img";
    return bcx::make_scan_source(v, std::make_shared<bcx::MemoryDevice>(std::vector<uint8_t>(data, data + size)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)bcx::parse_fat_boot_sector_bytes(bcx::ByteReader(bytes));
    (void)bcx::parse_exfat_boot_sector_bytes(bcx::ByteReader(bytes));

    // The directory decoders on their own, with and without the Recycle Bin and restored-folder paths.
    bcx::FatGeometry fat;
    fat.bytes_per_sector = 512;
    fat.sectors_per_cluster = 1;
    fat.first_data_sector = 64;
    fat.cluster_count = 1000;
    fat.fat_type = bcx::FatType::Fat16;
    bcx::ExFatGeometry exfat;
    exfat.bytes_per_sector = 512;
    exfat.sectors_per_cluster = 8;
    exfat.cluster_size = 4096;
    exfat.cluster_heap_offset = 64;
    exfat.cluster_count = 1000;
    for (int variant = 0; variant < 3; ++variant) {
        bcx::DirectoryWork dir;
        dir.path = variant == 1 ? "\\$RECYCLE.BIN\\S-1" : "\\d";
        if (variant == 2) dir.display_path = "D:\\Old";
        bcx::DirectoryWalk walk;
        walk.entry_cap = 10000;
        (void)bcx::scan_fat_deleted_entries(fat, dir, variant == 1, bytes, walk);
        bcx::DirectoryWalk exwalk;
        exwalk.entry_cap = 10000;
        (void)bcx::scan_exfat_deleted_entries(exfat, dir, variant == 1, bytes, exwalk);
    }

    // The input as a whole volume: chains, the walk and the free-space readers.
    const bcx::ScanSource source = source_over(data, size);
    (void)bcx::scan_fat_volume(source, 2000);
    (void)bcx::scan_exfat_volume(source, 2000);
    (void)bcx::read_fat_free_cluster_bitmap(source, std::numeric_limits<uint64_t>::max());
    (void)bcx::read_exfat_allocation_bitmap(source, std::numeric_limits<uint64_t>::max());
    return 0;
}
