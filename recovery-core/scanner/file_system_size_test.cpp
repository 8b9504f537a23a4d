// The size each format's first sectors count, and the warning when the partition (or image, or
// device) holds less: boot sectors and a superblock built in code.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext/test_image.h"
#include "fat/test_images.h"
#include "records/scan_warnings.h"
#include "scanner/file_system_size.h"

namespace bcx {
namespace {

// 2,048 sectors of 512 bytes.
std::vector<uint8_t> ntfs_volume() {
    std::vector<uint8_t> b(1 << 20, 0);
    const std::string oem = "NTFS    ";
    std::copy(oem.begin(), oem.end(), b.begin() + 3);
    b[11] = 0x00, b[12] = 0x02;  // bytes per sector
    b[13] = 8;                   // sectors per cluster
    b[40] = 0x00, b[41] = 0x08;  // total sectors
    b[48] = 4;                   // MFT cluster
    b[64] = 0xF6;                // records of 2^10 bytes
    return b;
}

// 64 clusters of 4 KiB after a heap at sector 32: 278,528 bytes, the VolumeLength's 544 sectors.
std::vector<uint8_t> exfat_volume() {
    fat_testing::ExFatImage img({});
    std::vector<uint8_t> b = img.bytes();
    fat_testing::put64(b, 0x48, 544);
    return b;
}

struct Case {
    const char* name;
    const char* fs_type;
    std::vector<uint8_t> bytes;
    uint64_t counted;
};

std::vector<Case> volumes() {
    // The sectors counted in the 16-bit field, or in the 32-bit one (as FAT32 and large volumes have them).
    const fat_testing::FatLayout fat12 = fat_testing::fat12_layout(1000);
    fat_testing::FatLayout fat16 = fat_testing::fat16_layout(5000);
    fat16.fat32_fields = true;
    return {
        {"NTFS", "NTFS", ntfs_volume(), 1 << 20},
        {"FAT12", "FAT12", fat_testing::FatImage(fat12).bytes(), uint64_t{fat12.total_sectors} * 512},
        {"FAT16, sectors in the 32-bit field", "FAT16", fat_testing::FatImage(fat16).bytes(),
         uint64_t{fat16.total_sectors} * 512},
        {"exFAT", "exFAT", exfat_volume(), 544 * 512},
        {"ext4", "ext4", ext_testing::Image().bytes, 512 * 1024},
    };
}

ScanSource source_of(const Case& c, std::vector<uint8_t> bytes, std::optional<uint64_t> partition) {
    VolumeInfo v;
    v.id = c.name;
    v.fs_type = c.fs_type;
    v.total_bytes = partition;
    return make_scan_source(v, std::make_shared<MemoryDevice>(std::move(bytes)));
}

TEST(FileSystemSize, EachFormatCountsItsOwnBytes) {
    for (const Case& c : volumes()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), c.counted);
        EXPECT_EQ(file_system_bytes(source_of(c, c.bytes, std::nullopt), c.fs_type), c.counted);
        EXPECT_EQ(file_system_bytes(source_of(c, std::vector<uint8_t>(4096, 0), std::nullopt), c.fs_type), std::nullopt);
    }
    EXPECT_EQ(file_system_bytes(source_of(volumes()[0], ntfs_volume(), std::nullopt), "ReFS"), std::nullopt);
}

// Said when the listed partition or the medium holds less than the file system counts, never when
// it fits; with the smaller of the two as what is held.
TEST(FileSystemSize, AFileSystemLargerThanWhatHoldsItIsWarnedOf) {
    for (const Case& c : volumes()) {
        struct Held {
            const char* name;
            std::optional<uint64_t> partition;
            uint64_t medium;
            std::optional<uint64_t> held;  // what the warning names; nothing: no warning
        };
        const uint64_t n = c.counted;
        for (const Held& h : {Held{"fits, partition unlisted", std::nullopt, n, std::nullopt},
                              Held{"fits its listed partition", n, n, std::nullopt},
                              Held{"fits, with more medium after it", n, n + 4096, std::nullopt},
                              Held{"partition shrunk in the table", n - 4096, n, n - 4096},
                              Held{"image cut short", n, n - 8192, n - 8192},
                              Held{"image cut short, partition unlisted", std::nullopt, n - 8192, n - 8192},
                              Held{"both short", n - 4096, n - 8192, n - 8192}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + h.name);
            std::vector<uint8_t> bytes = c.bytes;
            bytes.resize(h.medium, 0);
            const auto warning = file_system_past_source_warning(source_of(c, bytes, h.partition), c.fs_type);
            if (!h.held) {
                EXPECT_EQ(warning, std::nullopt);
                continue;
            }
            EXPECT_EQ(warning, file_system_past_source_warning_text(c.fs_type, n, *h.held));
        }
    }
    EXPECT_EQ(file_system_past_source_warning_text("ext4", 41943040, 31457280),
              "The ext4 file system counts 41943040 bytes, more than the 31457280 bytes its partition (or image, or "
              "device) holds; the volume is taken to end there, and data past it cannot be read");
}

}  // namespace
}  // namespace bcx
