/*
 * Tests file-system detection from boot sectors and ext superblocks by writing structures into a
 * SparseDisk and probing them. Table-driven cases cover how a name is chosen, when a size is
 * reported or left empty, how ext superblock copies are treated at each ProbePlace, and how the
 * byte limit and bad ranges stop a probe. Each case starts from a new disk, so nothing written for
 * one case is seen by the next.
 */
#include "partitions/boot_sector_probe.h"

#include <gtest/gtest.h>

#include <functional>

#include "partitions/test_disk.h"

namespace bcx {
namespace {

using testing::SparseDisk;

// Reads bytes 0 to 511; a failed read fails the test through EXPECT_TRUE rather than stopping it.
std::vector<uint8_t> first_sector(const SparseDisk& d) {
    std::vector<uint8_t> s(512);
    EXPECT_TRUE(d.read_exact(0, s).ok());
    return s;
}

TEST(DetectBootSectorFs, NamesAndSizesEachFileSystem) {
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> make;
        std::optional<BootSectorProbe> expected;
    };
    // Worked sizes: 1000 sectors of 4096 bytes give 4096000, 100 exFAT sectors at shift 12 give
    // 409600, and a 16-bit FAT total of 100 beats 81920 for 51200. Each sized case has a twin with
    // one field out of range that still names the file system but reports no size.
    const std::vector<Case> cases = {
        {"ntfs", [](SparseDisk& d) { testing::write_ntfs_boot(d, 0, 204799); }, BootSectorProbe{"NTFS", 204799ull * 512}},
        {"ntfs 4096-byte sectors", [](SparseDisk& d) { testing::write_ntfs_boot(d, 0, 1000, 4096); },
         BootSectorProbe{"NTFS", 4096000}},
        {"ntfs 520 bytes per sector has no size", [](SparseDisk& d) { testing::write_ntfs_boot(d, 0, 1000, 520); },
         BootSectorProbe{"NTFS", std::nullopt}},
        {"ntfs zero total has no size", [](SparseDisk& d) { testing::write_ntfs_boot(d, 0, 0); },
         BootSectorProbe{"NTFS", std::nullopt}},
        {"ntfs size overflowing 64 bits has none", [](SparseDisk& d) { testing::write_ntfs_boot(d, 0, UINT64_MAX / 256); },
         BootSectorProbe{"NTFS", std::nullopt}},
        {"exfat shift 9", [](SparseDisk& d) { testing::write_exfat_boot(d, 0, 65536, 9); },
         BootSectorProbe{"exFAT", 65536ull * 512}},
        {"exfat shift 12", [](SparseDisk& d) { testing::write_exfat_boot(d, 0, 100, 12); },
         BootSectorProbe{"exFAT", 409600}},
        {"exfat shift 13 has no size", [](SparseDisk& d) { testing::write_exfat_boot(d, 0, 100, 13); },
         BootSectorProbe{"exFAT", std::nullopt}},
        {"exfat length overflowing has no size", [](SparseDisk& d) { testing::write_exfat_boot(d, 0, UINT64_MAX >> 8, 9); },
         BootSectorProbe{"exFAT", std::nullopt}},
        {"fat32 uses the 32-bit total when the 16-bit one is 0",
         [](SparseDisk& d) { testing::write_fat32_boot(d, 0, 81920); }, BootSectorProbe{"FAT32", 81920ull * 512}},
        {"fat32 prefers a non-zero 16-bit total", [](SparseDisk& d) { testing::write_fat32_boot(d, 0, 81920, 512, 100); },
         BootSectorProbe{"FAT32", 51200}},
        {"fat32 bad bytes per sector has no size", [](SparseDisk& d) { testing::write_fat32_boot(d, 0, 81920, 1000); },
         BootSectorProbe{"FAT32", std::nullopt}},
        {"fat32 zero totals have no size", [](SparseDisk& d) { testing::write_fat32_boot(d, 0, 0); },
         BootSectorProbe{"FAT32", std::nullopt}},
        {"fat16", [](SparseDisk& d) { testing::write_fat16_boot(d, 0, 20480, 0); }, BootSectorProbe{"FAT16", 20480ull * 512}},
        {"fat12", [](SparseDisk& d) { testing::write_fat16_boot(d, 0, 2880, 0, true); }, BootSectorProbe{"FAT12", 2880ull * 512}},
        {"no boot signature", [](SparseDisk& d) { d.write_text(3, "NTFS    "); }, std::nullopt},
        {"signature but no known name", [](SparseDisk& d) { testing::write_boot_signature(d, 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(4096);
        c.make(d);
        EXPECT_EQ(detect_boot_sector_fs(first_sector(d)), c.expected);
    }
}

// A 511-byte span is refused before its signature is looked at, even though the disk holds a full
// NTFS sector.
TEST(DetectBootSectorFs, ShortSpanIsNothing) {
    SparseDisk d(4096);
    testing::write_ntfs_boot(d, 0, 100);
    const auto sector = first_sector(d);
    EXPECT_EQ(detect_boot_sector_fs(std::span(sector).first(511)), std::nullopt);
}

// Each case writes the whole count and expects the high half to count only with the 64-bit flag
// 0x80; 0xC0 sets both extents and 64-bit.
TEST(DetectExtSuperblock, NamesByFeaturesAndSizesFromTheWholeBlockCount) {
    struct Case {
        const char* name;
        uint64_t blocks;
        uint32_t log_block_size;
        uint32_t compat;
        uint32_t incompat;
        uint16_t group;
        std::optional<BootSectorProbe> expected;
    };
    constexpr uint64_t k20TiBBlocks = 5'368'709'120;  // 20 TiB of 4 KiB blocks: the high half is 1
    // Without 0x80 the count is cut to its low 32 bits: 5 368 709 120 & 0xFFFFFFFF = 1 073 741 824
    // blocks; 2^60 blocks of 4 KiB overflow 64 bits and give no size.
    const std::vector<Case> cases = {
        {"extents make ext4", 8192, 2, 0x4, 0x40, 0, BootSectorProbe{"ext4", 8192ull * 4096}},
        {"64-bit makes ext4", 100, 0, 0, 0x80, 0, BootSectorProbe{"ext4", 102400}},
        {"journal makes ext3", 100, 0, 0x4, 0x2, 0, BootSectorProbe{"ext3", 102400}},
        {"neither is ext2", 100, 1, 0, 0, 0, BootSectorProbe{"ext2", 204800}},
        {"zero blocks has no size", 0, 2, 0, 0, 0, BootSectorProbe{"ext2", std::nullopt}},
        {"log block size 7 has no size", 100, 7, 0, 0, 0, BootSectorProbe{"ext2", std::nullopt}},
        {"log block size 6 is the largest", 1, 6, 0, 0, 0, BootSectorProbe{"ext2", 65536}},
        {"64-bit counts the high half", k20TiBBlocks, 2, 0x4, 0xC0, 0, BootSectorProbe{"ext4", k20TiBBlocks * 4096}},
        {"without 64-bit the high half is not read", k20TiBBlocks, 2, 0x4, 0x40, 0,
         BootSectorProbe{"ext4", (k20TiBBlocks & 0xFFFFFFFF) * 4096}},
        {"a count past 64 bits of bytes has no size", uint64_t{1} << 60, 2, 0, 0x80, 0, BootSectorProbe{"ext4", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(4096);
        testing::write_ext_superblock(d, 0, c.blocks, c.log_block_size, c.compat, c.incompat, c.group);
        std::vector<uint8_t> sb(1024);
        ASSERT_TRUE(d.read_exact(1024, sb).ok());
        EXPECT_EQ(detect_ext_superblock(sb), c.expected);
    }
}

// A copy is its volume's own superblock where a volume starts (one replaced by hand still mounts)
// and starts nothing where lost volumes are searched for.
// From its bytes alone a copy is refused only where lost volumes are searched for; at a named
// offset it is read as asked.
TEST(DetectExtSuperblock, ACopyIsRefusedOnlyWhereLostVolumesAreSearchedFor) {
    struct Case {
        const char* name;
        uint16_t group;
        std::optional<BootSectorProbe> at_start;
        std::optional<BootSectorProbe> in_search;
    };
    const BootSectorProbe ext4{"ext4", 8192ull * 1024};
    // 8192 blocks of 1 KiB give 8 MiB in every case; only the group number changes between them.
    const std::vector<Case> cases = {
        {"the primary", 0, ext4, ext4},
        {"group 1's copy", 1, ext4, std::nullopt},
        {"group 5's copy", 5, ext4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(16 * testing::kMiB);
        // The volume starts at 1 MiB, so its superblock lies 1024 bytes further in, where sb is
        // read.
        testing::write_ext_superblock(d, testing::kMiB, 8192, 0, 0x4, 0x40, c.group);
        std::vector<uint8_t> sb(1024);
        ASSERT_TRUE(d.read_exact(testing::kMiB + 1024, sb).ok());
        EXPECT_EQ(detect_ext_superblock(sb), c.at_start);
        EXPECT_EQ(detect_ext_superblock(sb, ProbePlace::NamedOffset), c.at_start);
        EXPECT_EQ(detect_ext_superblock(sb, ProbePlace::LostVolumeSearch), c.in_search);
        // Through the device, NamedOffset keeps a copy without checking where its group lies, and
        // LostVolumeSearch refuses it as detect_ext_superblock does.
        EXPECT_EQ(probe_boot_sector(d, 16 * testing::kMiB, testing::kMiB, ProbePlace::NamedOffset), c.at_start);
        EXPECT_EQ(probe_boot_sector(d, 16 * testing::kMiB, testing::kMiB, ProbePlace::LostVolumeSearch), c.in_search);
    }
}

// At a volume's start a copy is that volume's own (a primary restored from it) only when the place
// of its group, counted from that start, holds the same group's copy of the same file system.
TEST(ProbeBootSector, ACopyAtAVolumesStartIsItsOwnOnlyWhereItsGroupFits) {
    using testing::ExtLayout;
    using testing::kMiB;
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> make;
        uint64_t probe_at;
        bool found;
    };
    // 1 KiB blocks: group g starts (1 + 8192 g) KiB in; 4 KiB blocks of 32768 a group: 128 MiB g.
    const uint64_t kDisk = 512 * kMiB;
    // Group 1 of a 1 KiB-block volume at 1 MiB begins (1 + 8192) KiB after that start, so probing
    // at 1 MiB + 8 MiB lands on group 1's copy; from there, group 1's place would be group 2 of
    // the volume, which holds no copy in this layout.
    const ExtLayout small{64 * 1024, 0, 8192, 7, {1, 3, 5, 7}};
    const ExtLayout large{96 * 1024, 2, 32768, 9, {1, 3}};
    const std::vector<Case> cases = {
        {"a primary", [&](SparseDisk& d) { testing::write_ext_volume(d, kMiB, small); }, kMiB, true},
        {"a primary restored from group 1's copy",
         [&](SparseDisk& d) {
             testing::write_ext_volume(d, kMiB, small);
             // Writing 1 as the 2-byte group number at 0x5A makes the primary look like group 1's
             // copy; its fit check then reads the real group 1 copy 8 MiB + 1 KiB later.
             d.write_le(kMiB + 1024 + 0x5A, 1, 2);
         },
         kMiB, true},
        {"a primary of 4 KiB blocks restored from group 3's copy",
         [&](SparseDisk& d) {
             testing::write_ext_volume(d, kMiB, large);
             d.write_le(kMiB + 1024 + 0x5A, 3, 2);
         },
         kMiB, true},
        {"an entry on group 1's copy of a larger volume",
         [&](SparseDisk& d) { testing::write_ext_volume(d, kMiB, small); }, kMiB + 8 * kMiB, false},
        {"an entry on group 3's copy, group 6 of the volume without one",
         [&](SparseDisk& d) { testing::write_ext_volume(d, kMiB, small); }, kMiB + 24 * kMiB, false},
        {"an entry on group 1's copy where group 2 has a copy too",
         [&](SparseDisk& d) { testing::write_ext_volume(d, kMiB, ExtLayout{64 * 1024, 0, 8192, 7, {1, 2}}); },
         kMiB + 8 * kMiB, false},
        {"group 1's place holds another file system's copy",
         [&](SparseDisk& d) {
             testing::write_ext_volume(d, kMiB, small);
             d.write_le(kMiB + 1024 + 0x5A, 1, 2);
             // One byte of that copy's UUID at 0x68 changes, so magic and group still match but
             // the file system does not.
             d.write_le(kMiB + 8 * kMiB + 1024 + 0x68, 8, 1);
         },
         kMiB, false},
        {"group 1's place lies past the medium",
         [&](SparseDisk& d) {
             // Group 1's place, 8 MiB past a start only 2 MiB before the end, lies beyond kDisk,
             // so the fit check fails on the limit.
             testing::write_ext_volume(d, kDisk - 2 * kMiB, ExtLayout{small.blocks, 0, 8192, 7, {}});
             d.write_le(kDisk - 2 * kMiB + 1024 + 0x5A, 1, 2);
         },
         kDisk - 2 * kMiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(kDisk);
        c.make(d);
        EXPECT_EQ(probe_boot_sector(d, kDisk, c.probe_at).has_value(), c.found);
        // NamedOffset finds ext4 in every case, copy or not, fitting or not.
        EXPECT_EQ(probe_boot_sector(d, kDisk, c.probe_at, ProbePlace::NamedOffset).has_value(), true);
        // LostVolumeSearch finds only the unmodified primary; each other case reads a superblock
        // whose group number is nonzero.
        EXPECT_EQ(probe_boot_sector(d, kDisk, c.probe_at, ProbePlace::LostVolumeSearch).has_value(),
                  c.found && std::string(c.name) == "a primary");
    }
    // A failed read of the group's place counts as no fit.
    SparseDisk d(kDisk);
    testing::write_ext_volume(d, kMiB, small);
    d.write_le(kMiB + 1024 + 0x5A, 1, 2);
    ASSERT_TRUE(probe_boot_sector(d, kDisk, kMiB).has_value());
    // A bad range over group 1's copy makes the fit read fail, so the probe that just passed now
    // finds nothing.
    d.add_bad_range(kMiB + 8 * kMiB + 1024, 1024);
    EXPECT_FALSE(probe_boot_sector(d, kDisk, kMiB).has_value());
}

// The magic lies little-endian at bytes 56 and 57 (0x38): 53 EE is refused and 53 EF accepted,
// even with every other field zero.
TEST(DetectExtSuperblock, WrongMagicOrShortBytesAreNothing) {
    std::vector<uint8_t> sb(1024, 0);
    sb[56] = 0x53;
    sb[57] = 0xEE;
    EXPECT_EQ(detect_ext_superblock(sb), std::nullopt);
    sb[57] = 0xEF;
    EXPECT_TRUE(detect_ext_superblock(sb).has_value());
    // The high half of the count lies 0x150 in: a span that stops before it reads nothing.
    EXPECT_EQ(detect_ext_superblock(std::span(sb).first(0x150)), std::nullopt);
}

// Each offset is probed on its own: NTFS at 1 MiB, ext4 at 4 MiB found through the superblock
// since no boot signature lies there, and nothing at 2 MiB.
TEST(ProbeBootSector, ReadsBootSectorThenSuperblockWithinLimit) {
    SparseDisk d(8 * testing::kMiB);
    testing::write_ntfs_boot(d, testing::kMiB, 2048);
    testing::write_ext_superblock(d, 4 * testing::kMiB, 1024, 0, 0, 0x40);

    EXPECT_EQ(probe_boot_sector(d, 8 * testing::kMiB, testing::kMiB), (BootSectorProbe{"NTFS", 2048 * 512}));
    EXPECT_EQ(probe_boot_sector(d, 8 * testing::kMiB, 4 * testing::kMiB), (BootSectorProbe{"ext4", 1024 * 1024}));
    EXPECT_EQ(probe_boot_sector(d, 8 * testing::kMiB, 2 * testing::kMiB), std::nullopt);
}

TEST(ProbeBootSector, LimitCutsOffWhatLiesBeyondIt) {
    SparseDisk d(8 * testing::kMiB);
    testing::write_ntfs_boot(d, testing::kMiB, 2048);
    testing::write_ext_superblock(d, 4 * testing::kMiB, 1024, 0, 0, 0x40);
    // limit is an end offset: the boot sector needs offset + 512 <= limit, so one byte short finds
    // nothing.
    EXPECT_EQ(probe_boot_sector(d, testing::kMiB + 511, testing::kMiB), std::nullopt);
    EXPECT_TRUE(probe_boot_sector(d, testing::kMiB + 512, testing::kMiB).has_value());
    // The superblock needs offset + 2048 within the limit.
    EXPECT_EQ(probe_boot_sector(d, 4 * testing::kMiB + 2047, 4 * testing::kMiB), std::nullopt);
    EXPECT_TRUE(probe_boot_sector(d, 4 * testing::kMiB + 2048, 4 * testing::kMiB).has_value());
    // offset + 512 overflows here, and the probe finds nothing rather than reading at a wrapped
    // offset.
    EXPECT_EQ(probe_boot_sector(d, UINT64_MAX, UINT64_MAX - 100), std::nullopt);
}

TEST(ProbeBootSector, UnreadableSectorsAreNothing) {
    SparseDisk d(8 * testing::kMiB);
    testing::write_ntfs_boot(d, testing::kMiB, 2048);
    testing::write_ext_superblock(d, 4 * testing::kMiB, 1024, 0, 0, 0x40);
    // A bad NTFS sector ends that probe as unreadable, and one bad byte inside the ext superblock
    // is enough to lose that read too.
    d.add_bad_range(testing::kMiB, 512);
    d.add_bad_range(4 * testing::kMiB + 1024, 1);
    EXPECT_EQ(probe_boot_sector(d, 8 * testing::kMiB, testing::kMiB), std::nullopt);
    EXPECT_EQ(probe_boot_sector(d, 8 * testing::kMiB, 4 * testing::kMiB), std::nullopt);
}

}  // namespace
}  // namespace bcx
