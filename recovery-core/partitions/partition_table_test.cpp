/*
 * Tests the partition table reader on sparse disk images that the test_disk helpers fill with MBR
 * slots, GPT headers and arrays, and boot sectors or superblocks at chosen byte offsets. Each test
 * builds a fresh disk and compares the whole vector from read_partition_table or parse_gpt, or the
 * style from detect_partition_style, with one exact expected value. Offsets, lengths, sources,
 * probed names and kinds must therefore all agree. Table-driven tests loop over their cases and
 * name each one with SCOPED_TRACE.
 */
#include "partitions/partition_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "partitions/test_disk.h"

namespace bcx {
namespace {

using testing::GptLayout;
using testing::GptPart;
using testing::kMiB;
using testing::SparseDisk;

// Builds an entry in PartitionEntry's field order. The kind defaults to nullopt, which is what the
// reader gives for a basic data GUID or for an MBR type byte that maps to no kind.
PartitionEntry entry(std::optional<std::string> fs, uint64_t offset, uint64_t length, PartitionSource source,
                     std::optional<PartitionKind> kind = std::nullopt) {
    return PartitionEntry{std::move(fs), offset, length, source, kind};
}

TEST(GptTypeToPartitionKind, MapsEachKnownGuid) {
    struct Case {
        std::string_view guid;
        std::optional<PartitionKind> kind;
    };
    // The first twelve rows repeat kGptKinds one to one, so a GUID added to that table needs a row
    // here. The last three rows must map to nothing.
    const std::vector<Case> cases = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", PartitionKind::EfiSystem},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", PartitionKind::MicrosoftReserved},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", PartitionKind::WindowsRecovery},
        {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", PartitionKind::LdmMetadata},
        {"AF9B60A0-1431-4F62-BC68-3311714A69AD", PartitionKind::LdmData},
        {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", PartitionKind::StorageSpaces},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", PartitionKind::LinuxSwap},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", PartitionKind::LinuxLvm},
        {"A19D880F-05FC-4D3B-A006-743F0F84911E", PartitionKind::LinuxRaid},
        {"21686148-6449-6E6F-744E-656564454649", PartitionKind::BiosBoot},
        {"48465300-0000-11AA-AA11-00306543ECAC", PartitionKind::AppleHfs},
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", PartitionKind::AppleApfs},
        {testing::kBasicDataGuid, std::nullopt},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", std::nullopt},  // Linux file system data
        // Same bytes as the EFI GUID read without the mixed-endian swap: must not match.
        {"28732AC1-1FF8-D211-BA4B-00A0C93EC93B", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guid);
        // The GUID goes in as the 16 on-disk bytes that guid_bytes produces, so a match also
        // checks guid_text's reordering of the first three fields.
        EXPECT_EQ(gpt_type_to_partition_kind(testing::guid_bytes(c.guid)), c.kind);
    }
    // A 15-byte span fails the 16-byte size check before any text is built.
    const auto efi = testing::guid_bytes(testing::kEfiGuid);
    EXPECT_EQ(gpt_type_to_partition_kind(std::span(efi).first(15)), std::nullopt);
}

// 64 MiB disk: EFI (FAT32) at 1 MiB, basic data (NTFS) at 2 MiB, both in the primary GPT.
SparseDisk good_gpt_disk() {
    SparseDisk d(64 * kMiB);
    // Type 0xEE covers 64 * 2048 - 1 = 131071 sectors from LBA 1, the whole disk after sector 0.
    // read_mbr_records skips this type whenever it falls back to the MBR.
    testing::write_mbr_slot(d, 0, 0, 0xEE, 1, 64 * 2048 - 1);
    // EFI spans LBAs 2048 to 4095, which is 2048 sectors or 1 MiB, starting at 1 MiB. Basic data
    // runs from LBA 4096 (2 MiB) to 131038 inclusive.
    testing::write_gpt(d, 512, {{testing::kEfiGuid, 2048, 4095}, {testing::kBasicDataGuid, 4096, 131038}});
    testing::write_fat32_boot(d, kMiB, 2048);
    // The NTFS counts 126942 sectors, one fewer than its 126943-sector entry.
    testing::write_ntfs_boot(d, 2 * kMiB, 126942);
    return d;
}

// Lengths come from the GPT's inclusive LBAs, not from probed sizes: (131038 - 4096 + 1) * 512.
// The NTFS entry has no kind because the basic data GUID is not in kGptKinds.
const std::vector<PartitionEntry> kGoodGptEntries = {
    entry("FAT32", kMiB, kMiB, PartitionSource::Gpt, PartitionKind::EfiSystem),
    entry("NTFS", 2 * kMiB, (131038 - 4096 + 1) * 512ull, PartitionSource::Gpt),
};

// The primary header at LBA 1 is found first, so neither the backup nor the MBR is consulted.
TEST(ReadPartitionTable, PrimaryGptGivesEntriesWithProbedNamesAndKinds) {
    const SparseDisk d = good_gpt_disk();
    EXPECT_EQ(read_partition_table(d, 64 * kMiB), kGoodGptEntries);
}

TEST(ParseGpt, HeaderFieldsOutsideTheirRangesMeanNoGpt) {
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> patch;
        bool is_gpt;
    };
    // The primary header sits in LBA 1. The patches below write its fields at their byte offsets:
    // the CRCs at 16 and 88, the entry LBA at 72, the count at 80 and the entry size at 84.
    const uint64_t h = 512;
    // Each row changes one header field of a good disk. is_gpt tells whether read_gpt_array's
    // range checks still accept the header. CRC rows stay true because no CRC is checked.
    const std::vector<Case> cases = {
        {"header CRC wrong is still read", [&](SparseDisk& d) { d.write_le(h + 16, 0xDEADBEEF, 4); }, true},
        {"entry array CRC wrong is still read", [&](SparseDisk& d) { d.write_le(h + 88, 0xDEADBEEF, 4); }, true},
        {"signature wrong", [&](SparseDisk& d) { d.write_text(h, "EFI PARX"); }, false},
        {"entry LBA 0", [&](SparseDisk& d) { d.write_le(h + 72, 0, 8); }, false},
        {"entry LBA 2^55", [&](SparseDisk& d) { d.write_le(h + 72, uint64_t{1} << 55, 8); }, false},
        {"entry LBA 2^64-1", [&](SparseDisk& d) { d.write_le(h + 72, UINT64_MAX, 8); }, false},
        {"entry array past the end of the disk", [&](SparseDisk& d) { d.write_le(h + 72, 131070, 8); }, false},
        {"0 entries", [&](SparseDisk& d) { d.write_le(h + 80, 0, 4); }, false},
        {"513 entries", [&](SparseDisk& d) { d.write_le(h + 80, 513, 4); }, false},
        {"512 entries is allowed", [&](SparseDisk& d) { d.write_le(h + 80, 512, 4); }, true},
        {"entry size 127", [&](SparseDisk& d) { d.write_le(h + 84, 127, 4); }, false},
        {"entry size 4097", [&](SparseDisk& d) { d.write_le(h + 84, 4097, 4); }, false},
        {"512 entries of 4096 bytes (2 MiB)",
         [&](SparseDisk& d) {
             // 512 entries * 4096 bytes is 2 MiB, past the 1 MiB cap on the entry array.
             d.write_le(h + 80, 512, 4);
             d.write_le(h + 84, 4096, 4);
         },
         false},
        {"256 entries of 4096 bytes (1 MiB) is allowed",
         [&](SparseDisk& d) {
             // 256 * 4096 is exactly 1 MiB, and only a larger array is refused. The array is now
             // read at a 4096-byte stride, so entry 0 is still the EFI entry and the table is not
             // empty.
             d.write_le(h + 80, 256, 4);
             d.write_le(h + 84, 4096, 4);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh good_gpt_disk, so one case's patch never carries into the
        // next.
        SparseDisk d = good_gpt_disk();
        c.patch(d);
        // parse_gpt's sector size defaults to 512, so LBAs here count 512 bytes.
        const auto gpt = parse_gpt(d, 64 * kMiB, 512, PartitionSource::Gpt);
        EXPECT_EQ(gpt.has_value(), c.is_gpt);
        // Without a GPT the protective MBR's 0xEE slot is skipped, leaving nothing.
        const auto table = read_partition_table(d, 64 * kMiB);
        if (c.is_gpt)
            EXPECT_FALSE(table.empty());
        else
            EXPECT_TRUE(table.empty());
    }
}

TEST(ParseGpt, EntriesAreSkippedOrCutByTheirLbas) {
    SparseDisk d(64 * kMiB);
    const uint64_t limit = 64 * kMiB;
    // 131071 is the last 512-byte LBA below the 64 MiB limit.
    const uint64_t last_lba = limit / 512 - 1;
    // Only three of the nine entries survive parse_gpt's checks. Each of the others has last below
    // first, a start at or past the limit, a start above 2^55 - 1, a span of 2^55 sectors or more,
    // or a zero type GUID, and is skipped.
    testing::write_gpt(d, 512,
                       {
                           {testing::kBasicDataGuid, 2048, 2048},           // one sector
                           {testing::kBasicDataGuid, 4096, 4095},           // last < first
                           {testing::kBasicDataGuid, last_lba + 1, last_lba + 100},  // starts at the limit
                           {testing::kBasicDataGuid, 8192, last_lba + 5000},        // runs past the limit
                           {testing::kBasicDataGuid, uint64_t{1} << 55, (uint64_t{1} << 55) + 1},
                           {testing::kBasicDataGuid, 0, (uint64_t{1} << 55) - 1},   // 2^55 sectors long
                           {testing::kBasicDataGuid, 0, UINT64_MAX},
                           {"00000000-0000-0000-0000-000000000000", 10240, 20000},  // unused slot
                           {testing::kEfiGuid, last_lba, last_lba},                  // the last sector
                       });
    const auto gpt = parse_gpt(d, limit, 512, PartitionSource::Gpt);
    ASSERT_TRUE(gpt.has_value());
    // The one-sector entry gives 512 bytes at 1 MiB. The entry from LBA 8192 runs to LBA 136071,
    // so its length is cut to limit - 4 MiB = 60 MiB. The last-sector EFI entry sits at limit -
    // 512. No file system is written, so every fs_type is nullopt.
    EXPECT_EQ(*gpt, (std::vector<PartitionEntry>{
                        entry(std::nullopt, kMiB, 512, PartitionSource::Gpt),
                        entry(std::nullopt, 4 * kMiB, limit - 4 * kMiB, PartitionSource::Gpt),
                        entry(std::nullopt, limit - 512, 512, PartitionSource::Gpt, PartitionKind::EfiSystem),
                    }));
}

TEST(ReadPartitionTable, BackupGptIsUsedWhenThePrimaryHeaderIsGone) {
    SparseDisk d = good_gpt_disk();
    const uint64_t limit = 64 * kMiB;
    // Writes a backup copy with its header in LBA 131071, the last sector. It has 128 entries of
    // 128 bytes (16 KiB, 32 sectors) from LBA 131039, ending just before the header.
    testing::write_gpt(d, 512, {{testing::kEfiGuid, 2048, 4095}, {testing::kBasicDataGuid, 4096, 131038}},
                       GptLayout{limit / 512 - 1, limit / 512 - 33, 128, 128});
    // With the primary header zeroed, the "EFI PART" check at byte 512 fails, so find_gpt falls
    // back to the header at (limit / 512) * 512 - 512.
    d.fill(512, 512, 0);  // primary header wiped
    auto expected = kGoodGptEntries;
    for (auto& e : expected) e.source = PartitionSource::GptBackup;
    // The expected entries are the same, with source GptBackup. With limit + 300, (limit + 300) /
    // 512 is still 131072, so the backup header is looked for at the same byte, 67108352.
    EXPECT_EQ(read_partition_table(d, limit), expected);

    // A limit that is not a whole number of sectors: the backup is in the last whole sector.
    EXPECT_EQ(read_partition_table(d, limit + 300).size(), 2u);
}

TEST(ReadPartitionTable, SmallLimitsLookForNoBackupAndBelowOneSectorForNothing) {
    // A backup header in sector 1 would be found with a limit of 1536 bytes but not 1535.
    SparseDisk d(4096);
    testing::write_mbr_slot(d, 0, 0, 0x07, 100, 100);
    // The header is in LBA 2 (byte 1024), and the array of four 128-byte entries fills LBA 1. The
    // only entry covers LBA 2 itself. LBA 1 holds entries rather than a header, so the primary
    // search fails.
    testing::write_gpt(d, 512, {{testing::kBasicDataGuid, 2, 2}}, GptLayout{2, 1, 4, 128});
    // Clearing lets reads() list only the offsets touched by the next call.
    d.clear_reads();
    // 1535 / 512 is 2 whole sectors, below the three that find_gpt needs before it tries a backup,
    // so byte 1024 is never read.
    const auto at_1535 = read_partition_table(d, 1535);
    for (uint64_t off : d.reads()) EXPECT_NE(off, 1024u) << "backup header read with limit 1535";
    EXPECT_TRUE(at_1535.empty());  // the MBR slot starts past the limit
    // 1536 / 512 = 3, so the backup header is read at 3 * 512 - 512 = 1024. The entry at LBA 2
    // starts at byte 1024 and fits the 512 bytes left below the limit.
    EXPECT_EQ(read_partition_table(d, 1536), (std::vector<PartitionEntry>{
                                                 entry(std::nullopt, 1024, 512, PartitionSource::GptBackup)}));
    d.clear_reads();
    // Below one sector, read_partition_table returns before any read, which the empty reads() list
    // shows.
    EXPECT_TRUE(read_partition_table(d, 511).empty());
    EXPECT_TRUE(d.reads().empty());
}

// MBR: a FAT32 primary, an extended partition with three logical ones, and an NTFS primary.
SparseDisk mbr_disk() {
    // Slots here count 512-byte sectors. The FAT32 primary is at 2048 (1 MiB) for 4096 sectors (2
    // MiB), the extended partition starts at 8192 (4 MiB) and the NTFS at 81920 (40 MiB).
    SparseDisk d(64 * kMiB);
    testing::write_mbr_slot(d, 0, 0, 0x0C, 2048, 4096);     // 1 MiB .. 3 MiB
    testing::write_mbr_slot(d, 0, 1, 0x0F, 8192, 65536);    // extended 4 MiB .. 36 MiB
    testing::write_mbr_slot(d, 0, 2, 0x07, 81920, 20480);   // 40 MiB .. 50 MiB
    testing::write_fat32_boot(d, kMiB, 4096);
    testing::write_ntfs_boot(d, 40 * kMiB, 20479);
    // EBR 1 at 4 MiB: logical at +2048 (5 MiB), 4 MiB long; next EBR at extended + 16384 (12 MiB).
    testing::write_mbr_slot(d, 4 * kMiB, 0, 0x83, 2048, 8192);
    // The next-EBR slot counts from the extended partition's start, not from this EBR: 8192 +
    // 16384 = 24576 is 12 MiB. The logical slot counts from this EBR: 8192 + 2048 = 10240 is 5
    // MiB.
    testing::write_mbr_slot(d, 4 * kMiB, 1, 0x05, 16384, 10240);
    // The probe names this superblock ext3, and the expected entry takes that name over the type
    // byte's ext4.
    testing::write_ext_superblock(d, 5 * kMiB, 4096, 0, 0x4, 0);
    // EBR 2 at 12 MiB: swap at 13 MiB; next at extended + 32768 (20 MiB).
    testing::write_mbr_slot(d, 12 * kMiB, 0, 0x82, 2048, 2048);
    // 8192 + 32768 = 40960 is 20 MiB. The swap logical at 24576 + 2048 (13 MiB) gets only a kind
    // from its type byte.
    testing::write_mbr_slot(d, 12 * kMiB, 1, 0x05, 32768, 4096);
    // EBR 3 at 20 MiB: FAT16 by type byte only (its first sector is blank); end of chain.
    testing::write_mbr_slot(d, 20 * kMiB, 0, 0x06, 2048, 2048);
    // EBR 3 has no slot 1, so its zero type ends the chain after the FAT16 at 40960 + 2048, which
    // is 21 MiB.
    return d;
}

TEST(ReadPartitionTable, MbrWithExtendedChainKeepsTableOrder) {
    const SparseDisk d = mbr_disk();
    // The three logical partitions stand where the extended slot was, between slot 0's FAT32 and
    // slot 2's NTFS.
    EXPECT_EQ(read_partition_table(d, 64 * kMiB),
              (std::vector<PartitionEntry>{
                  entry("FAT32", kMiB, 2 * kMiB, PartitionSource::Mbr),
                  entry("ext3", 5 * kMiB, 4 * kMiB, PartitionSource::Mbr),
                  entry(std::nullopt, 13 * kMiB, kMiB, PartitionSource::Mbr, PartitionKind::LinuxSwap),
                  entry("FAT16", 21 * kMiB, kMiB, PartitionSource::Mbr),
                  entry("NTFS", 40 * kMiB, 10 * kMiB, PartitionSource::Mbr),
              }));
}

TEST(ReadPartitionTable, MbrTypeBytesNameUnreadableFileSystemsAndKinds) {
    struct Case {
        uint8_t type;
        std::optional<std::string> fs;
        std::optional<PartitionKind> kind;
    };
    // Each type byte is put in a slot whose first sector is blank. So fs comes only from
    // fs_name_from_mbr_type and kind only from kind_from_mbr_type; 0x17 maps to neither.
    const std::vector<Case> cases = {
        {0x01, "FAT12", std::nullopt}, {0x04, "FAT16", std::nullopt}, {0x06, "FAT16", std::nullopt},
        {0x0E, "FAT16", std::nullopt}, {0x07, "NTFS", std::nullopt},  {0x0B, "FAT32", std::nullopt},
        {0x0C, "FAT32", std::nullopt}, {0x83, "ext4", std::nullopt},  {0x17, std::nullopt, std::nullopt},
        {0x27, std::nullopt, PartitionKind::WindowsRecovery},         {0x42, std::nullopt, PartitionKind::LdmData},
        {0x82, std::nullopt, PartitionKind::LinuxSwap},               {0x8E, std::nullopt, PartitionKind::LinuxLvm},
        {0xAF, std::nullopt, PartitionKind::AppleHfs},                {0xEF, std::nullopt, PartitionKind::EfiSystem},
        {0xFD, std::nullopt, PartitionKind::LinuxRaid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        SparseDisk d(8 * kMiB);
        // LBA 2048 for 4096 sectors is 1 MiB long 2 MiB. The 8 MiB disk is too small for a
        // 4096-byte reading to place a volume.
        testing::write_mbr_slot(d, 0, 0, c.type, 2048, 4096);
        EXPECT_EQ(read_partition_table(d, 8 * kMiB),
                  (std::vector<PartitionEntry>{entry(c.fs, kMiB, 2 * kMiB, PartitionSource::Mbr, c.kind)}));
    }
}

// A slot that starts a format the program knows it cannot scan is not named from its type byte.
TEST(ReadPartitionTable, MbrSlotsHoldingAFormatThatIsNotScannedAreNotNamedFromTheirType) {
    struct Signature {
        const char* name;
        uint64_t at;
        std::string_view magic;
    };
    using namespace std::string_view_literals;
    // Each magic is written at its offset from the slot's start. The expected nullopt names show
    // that the probe takes none of them for a file system while starts_foreign_format recognises
    // every one.
    const std::vector<Signature> signatures = {
        {"LUKS", 0, "LUKS\xBA\xBE"sv}, {"swap", 4086, "SWAPSPACE2"}, {"btrfs", 0x10040, "_BHRfS_M"},
        {"XFS", 0, "XFSB"},             {"LVM2", 512, "LABELONE"},    {"BitLocker", 3, "-FVE-FS-"},
    };
    // Two of these types would name a file system, and 0x8E names a kind. The kind survives
    // because it is read from the type byte whatever the slot holds.
    const std::vector<std::pair<uint8_t, std::optional<PartitionKind>>> types = {
        {0x83, std::nullopt}, {0x8E, PartitionKind::LinuxLvm}, {0x07, std::nullopt}};
    for (const auto& sig : signatures) {
        for (const auto& [type, kind] : types) {
            SCOPED_TRACE(std::string(sig.name) + " in a slot of type " + std::to_string(type));
            SparseDisk d(8 * kMiB);
            testing::write_mbr_slot(d, 0, 0, type, 2048, 4096);
            d.write_text(kMiB + sig.at, sig.magic);
            EXPECT_EQ(read_partition_table(d, 8 * kMiB),
                      (std::vector<PartitionEntry>{entry(std::nullopt, kMiB, 2 * kMiB, PartitionSource::Mbr, kind)}));
        }
    }
}

TEST(ReadPartitionTable, MbrSlotsThatDescribeNothingAreSkipped) {
    // The four slots each fail one check. 0xEE is skipped, and read_mbr_records also skips a zero
    // start and a zero size. LBA 16384 is byte 8 MiB, at the limit, which push_mbr_partition
    // drops.
    SparseDisk d(8 * kMiB);
    testing::write_mbr_slot(d, 0, 0, 0xEE, 1, 16383);       // protective
    testing::write_mbr_slot(d, 0, 1, 0x07, 0, 100);         // start 0
    testing::write_mbr_slot(d, 0, 2, 0x07, 2048, 0);        // zero size
    testing::write_mbr_slot(d, 0, 3, 0x07, 16384, 100);     // starts at the limit
    EXPECT_TRUE(read_partition_table(d, 8 * kMiB).empty());

    // A slot running past the limit is cut at it.
    testing::write_mbr_slot(d, 0, 3, 0x07, 14336, 100000);
    // LBA 14336 is 7 MiB, and 100000 sectors run past the limit, so the length is cut to 8 MiB - 7
    // MiB. The blank slot is named NTFS from its type byte.
    EXPECT_EQ(read_partition_table(d, 8 * kMiB),
              (std::vector<PartitionEntry>{entry("NTFS", 7 * kMiB, kMiB, PartitionSource::Mbr)}));

    // Without the boot signature there is no MBR at all.
    d.fill(510, 2, 0);
    // With bytes 510 and 511 cleared there is no boot signature, so read_mbr_records gives nothing
    // at all.
    EXPECT_TRUE(read_partition_table(d, 8 * kMiB).empty());
}

TEST(ReadPartitionTable, ExtendedChainsEndSafely) {
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> make;
        size_t logical_count;
    };
    // Extended partition at LBA 2048; EBR k at LBA 2048 + 2k with its logical partition just after it.
    auto chain = [](SparseDisk& d, int records, std::optional<int> loop_back_to) {
        // The extended slot at LBA 2048 is 200000 sectors long, so every EBR of the chain lies
        // inside it.
        testing::write_mbr_slot(d, 0, 0, 0x05, 2048, 200000);
        for (int k = 0; k < records; ++k) {
            const uint64_t ebr = 2048 + 2 * k;
            // Each EBR's logical slot starts one sector after the EBR and is one sector long, so
            // logical k sits at (2048 + 2k + 1) * 512.
            testing::write_mbr_slot(d, ebr * 512, 0, 0x83, 1, 1);
            // The next-EBR start is relative to the extended partition, so 2 * (k + 1) lands on
            // EBR k + 1. The loop_back_to form points the last EBR at an earlier one, and the
            // visited list stops the walk there.
            if (k + 1 < records)
                testing::write_mbr_slot(d, ebr * 512, 1, 0x05, 2 * (k + 1), 2);
            else if (loop_back_to)
                testing::write_mbr_slot(d, ebr * 512, 1, 0x05, 2 * *loop_back_to, 2);
        }
    };
    const std::vector<Case> cases = {
        {"70 records: the first 64 only", [&](SparseDisk& d) { chain(d, 70, std::nullopt); }, 64},
        {"a record pointing to itself", [&](SparseDisk& d) { chain(d, 3, 2); }, 3},
        {"a loop back to the second record", [&](SparseDisk& d) { chain(d, 3, 1); }, 3},
        {"a loop back to the middle", [&](SparseDisk& d) { chain(d, 5, 2); }, 5},
        {"next record beyond the disk",
         [&](SparseDisk& d) {
             chain(d, 2, std::nullopt);
             // 2048 + 0xFFFFFFF0 sectors is about 2 TiB in bytes, far past 128 MiB. read_sector
             // refuses it, and the chain ends after two logical partitions.
             testing::write_mbr_slot(d, 2050 * 512, 1, 0x05, 0xFFFFFFF0u, 2);
         },
         2},
        {"next record without a boot signature",
         [&](SparseDisk& d) {
             chain(d, 3, std::nullopt);
             // Clearing the boot signature of EBR 2 at LBA 2052 ends the chain before its logical
             // partition is read.
             d.fill(2052 * 512 + 510, 2, 0);
         },
         2},
        {"next record unreadable",
         [&](SparseDisk& d) {
             chain(d, 3, std::nullopt);
             // A single bad byte inside EBR 2 makes the read of its whole sector fail.
             d.add_bad_range(2052 * 512, 1);
         },
         2},
        {"extended partition starting beyond the disk",
         [&](SparseDisk& d) { testing::write_mbr_slot(d, 0, 0, 0x85, 0xFFFFFF00u, 10); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(128 * kMiB);
        c.make(d);
        const auto entries = read_partition_table(d, 128 * kMiB);
        // ASSERT rather than EXPECT, so the loop below never indexes past a shorter result.
        ASSERT_EQ(entries.size(), c.logical_count);
        for (size_t k = 0; k < entries.size(); ++k) {
            // Logical partitions come back in chain order, each one sector after its EBR. A
            // looping chain adds none of them twice.
            EXPECT_EQ(entries[k].offset, (2048 + 2 * k + 1) * 512);
            EXPECT_EQ(entries[k].length, 512u);
            // Nothing is written at these sectors, so the name comes from type 0x83.
            EXPECT_EQ(entries[k].fs_type, "ext4");
        }
    }
}

TEST(ReadPartitionTable, FileSystemBootSectorAtZeroIsNotAnMbr) {
    // Boot code of a bare volume that happens to fill a slot with plausible numbers.
    SparseDisk d(8 * kMiB);
    testing::write_mbr_slot(d, 0, 1, 0x07, 2048, 4096);
    // A FAT32 boot sector at sector 0 makes detect_boot_sector_fs claim it. read_mbr_records then
    // returns an empty list, and the NTFS at 1 MiB that slot 1 points to is not listed.
    testing::write_fat32_boot(d, 0, 16384);
    testing::write_ntfs_boot(d, kMiB, 4095);
    EXPECT_TRUE(read_partition_table(d, 8 * kMiB).empty());
}

TEST(ReadPartitionTable, GptInFourKibSectors) {
    // reported_sector is what the disk tells table_sector_size. The tables and boot sectors are
    // written in 4096-byte units either way.
    auto make = [](uint32_t reported_sector) {
        SparseDisk d(64 * kMiB, reported_sector);
        testing::write_mbr_slot(d, 0, 0, 0xEE, 1, 16383);
        // In 4096-byte LBAs, EFI 256..511 is 1 MiB starting at 1 MiB, and basic data 512..16378
        // starts at 2 MiB. The 64 MiB disk holds 16384 such sectors.
        testing::write_gpt(d, 4096, {{testing::kEfiGuid, 256, 511}, {testing::kBasicDataGuid, 512, 16378}});
        testing::write_fat32_boot(d, kMiB, 256, 4096);
        testing::write_ntfs_boot(d, 2 * kMiB, 15866, 4096);
        return d;
    };
    const std::vector<PartitionEntry> expected = {
        entry("FAT32", kMiB, kMiB, PartitionSource::Gpt, PartitionKind::EfiSystem),
        entry("NTFS", 2 * kMiB, (16378 - 512 + 1) * 4096ull, PartitionSource::Gpt),
    };
    {
        SCOPED_TRACE("device reports 4096-byte sectors");
        EXPECT_EQ(read_partition_table(make(4096), 64 * kMiB), expected);
    }
    {
        SCOPED_TRACE("image file reporting 512-byte sectors");
        // When the disk reports 512, find_gpt in 512 finds no header at byte 512 or in the last
        // 512-byte sector. read_partition_table then retries find_gpt in 4096.
        EXPECT_EQ(read_partition_table(make(512), 64 * kMiB), expected);
    }
    {
        SCOPED_TRACE("backup header in the last 4096-byte sector");
        SparseDisk d = make(512);
        // The backup header is in LBA 16383 at byte limit - 4096, which the 512-byte backup search
        // at limit - 512 does not reach. Its 16 KiB array fills LBAs 16379 to 16382.
        testing::write_gpt(d, 4096, {{testing::kEfiGuid, 256, 511}, {testing::kBasicDataGuid, 512, 16378}},
                           GptLayout{16383, 16379, 128, 128});
        // Wipes the primary header at byte 4096, which is LBA 1 in 4096-byte units.
        d.fill(4096, 512, 0);
        auto backup = expected;
        for (auto& e : backup) e.source = PartitionSource::GptBackup;
        EXPECT_EQ(read_partition_table(d, 64 * kMiB), backup);
    }
}

TEST(ReadPartitionTable, MbrInFourKibSectorsOnA4KnDevice) {
    SparseDisk d(64 * kMiB, 4096);
    // A device that reports 4096 makes mbr_sector_size return that size without comparing
    // readings. LBA 256 is 1 MiB, and 1024 sectors are 4 MiB.
    testing::write_mbr_slot(d, 0, 0, 0x07, 256, 1024);
    testing::write_ntfs_boot(d, kMiB, 1023, 4096);
    EXPECT_EQ(read_partition_table(d, 64 * kMiB),
              (std::vector<PartitionEntry>{entry("NTFS", kMiB, 4 * kMiB, PartitionSource::Mbr)}));
}

// An image file reports 512-byte sectors whatever disk it was copied from. A table written in
// 4096-byte sectors is read in them only when that reading lists more volumes, or as many with more
// at its slots, and loses none that 512 puts at a slot.
TEST(ReadPartitionTable, MbrUnitOfAnImageIsTheOneWhoseSlotsStartFileSystems) {
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> make;
        std::vector<PartitionEntry> expected;
    };
    // Each case uses a 128 MiB disk that reports 512-byte sectors. The inline comments give a
    // slot's start and length in the unit that reads it right, or in both units.
    const uint64_t limit = 128 * kMiB;
    const std::vector<Case> cases = {
        {"4096: one ext4 slot at 1 MiB",
         [](SparseDisk& d) {
             // In 4096 the slot is 1 MiB long 63 MiB and starts the ext4. In 512 it would start at
             // 128 KiB, where nothing is written.
             testing::write_mbr_slot(d, 0, 0, 0x83, 256, 16128);
             testing::write_ext_superblock(d, kMiB, 16128, 2, 0x4, 0x40);
         },
         {entry("ext4", kMiB, 63 * kMiB, PartitionSource::Mbr)}},
        {"4096: NTFS, a blank slot and an extended chain, all in the same unit",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x07, 256, 2048);      // 1 MiB .. 9 MiB
             testing::write_mbr_slot(d, 0, 1, 0x82, 2304, 256);      // 9 MiB .. 10 MiB, swap
             testing::write_mbr_slot(d, 0, 2, 0x0F, 2560, 8192);     // extended 10 MiB .. 42 MiB
             testing::write_ntfs_boot(d, kMiB, 2047, 4096);
             // EBR at 10 MiB: FAT32 at +256 (11 MiB), 4 MiB; next EBR at extended + 2048 (18 MiB).
             testing::write_mbr_slot(d, 10 * kMiB, 0, 0x0C, 256, 1024);
             testing::write_mbr_slot(d, 10 * kMiB, 1, 0x05, 2048, 1280);
             testing::write_fat32_boot(d, 11 * kMiB, 1024, 4096);
             // EBR at 18 MiB: a logical partition of type 0x07 with a blank first sector.
             testing::write_mbr_slot(d, 18 * kMiB, 0, 0x07, 256, 256);
         },
         {entry("NTFS", kMiB, 8 * kMiB, PartitionSource::Mbr),
          entry(std::nullopt, 9 * kMiB, kMiB, PartitionSource::Mbr, PartitionKind::LinuxSwap),
          entry("FAT32", 11 * kMiB, 4 * kMiB, PartitionSource::Mbr),
          entry("NTFS", 19 * kMiB, kMiB, PartitionSource::Mbr)}},
        {"4096: only the extended chain starts file systems",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x05, 256, 4096);
             // In 512 the extended slot starts at 128 KiB, where no EBR is written, so that
             // reading has no records. In 4096 the EBR at 1 MiB points to 256 + 256 = 512, which
             // is 2 MiB.
             testing::write_mbr_slot(d, kMiB, 0, 0x83, 256, 1024);
             testing::write_ext_superblock(d, 2 * kMiB, 1024, 2, 0, 0x40);
         },
         {entry("ext4", 2 * kMiB, 4 * kMiB, PartitionSource::Mbr)}},
        {"512 kept: a slot starts a file system in 512, another would in 4096",
         [](SparseDisk& d) {
             // Each reading has one file system at its slots: the NTFS at 1 MiB in 512 and the
             // FAT32 at 16 MiB in 4096. The expected entries keep 512.
             testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 2048);     // 1 MiB in 512, 8 MiB in 4096
             testing::write_mbr_slot(d, 0, 1, 0x0C, 4096, 2048);     // 2 MiB in 512, 16 MiB in 4096
             testing::write_ntfs_boot(d, kMiB, 2047);
             testing::write_fat32_boot(d, 16 * kMiB, 2048);
         },
         {entry("NTFS", kMiB, kMiB, PartitionSource::Mbr), entry("FAT32", 2 * kMiB, kMiB, PartitionSource::Mbr)}},
        {"512 kept: only a logical partition starts a file system in 512",
         [](SparseDisk& d) {
             // In 512, only the logical ext4 at 4 MiB + 1 MiB = 5 MiB starts a file system, and
             // 4096 would put slot 0 on the NTFS at 8 MiB. Slot 0 stays a blank 1 MiB slot named
             // NTFS by its type.
             testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 2048);     // blank in 512, NTFS at 8 MiB in 4096
             testing::write_mbr_slot(d, 0, 1, 0x05, 8192, 8192);     // extended at 4 MiB in 512
             testing::write_mbr_slot(d, 4 * kMiB, 0, 0x83, 2048, 2048);
             testing::write_ext_superblock(d, 5 * kMiB, 1024, 0, 0, 0x40);
             testing::write_ntfs_boot(d, 8 * kMiB, 2047);
         },
         {entry("NTFS", kMiB, kMiB, PartitionSource::Mbr), entry("ext4", 5 * kMiB, kMiB, PartitionSource::Mbr)}},
        {"512 kept: no file system in either unit",
         [](SparseDisk& d) { testing::write_mbr_slot(d, 0, 0, 0x83, 256, 16128); },
         {entry("ext4", 128 * 1024, 16128 * 512ull, PartitionSource::Mbr)}},
        // A 4 KiB-sector disk: slot 2 starts at 8x slot 1's, so in 512 it lands on slot 1's ext4.
        {"4096: both slots read right, the one 512 puts on a file system stays there",
         [](SparseDisk& d) {
             // In 512, slot 1 starts at 2048 * 512 = 1 MiB, on the ext4 that 4096 puts at slot 0.
             // So 4096 keeps that volume at a slot, as reads_better_in_4096 requires.
             testing::write_mbr_slot(d, 0, 0, 0x83, 256, 256);       // 1 MiB, 1 MiB
             testing::write_mbr_slot(d, 0, 1, 0x07, 2048, 2048);     // 8 MiB, 8 MiB
             testing::write_ext_superblock(d, kMiB, 1024, 0, 0, 0x40);
             // 16385 * 512 = 8389120 bytes, 512 over the 8 MiB slot. fits_slot allows an NTFS the
             // slot plus 4096 bytes (8392704), so this volume is not counted as cut.
             testing::write_ntfs_boot(d, 8 * kMiB, 16385);           // its boot copy counted: one sector over
         },
         {entry("ext4", kMiB, kMiB, PartitionSource::Mbr), entry("NTFS", 8 * kMiB, 8 * kMiB, PartitionSource::Mbr)}},
        // A 512-byte disk: a swap slot at 1 MiB, an old NTFS at 8 MiB whose slot was deleted.
        {"512 kept: a swap slot reads right, its start in 4096 is a larger NTFS",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x82, 2048, 14336);    // 1 MiB, 7 MiB
             // The signature 4086 bytes into the slot at 1 MiB makes that start count as a foreign
             // volume in 512. In 4096 the slot would start at 8 MiB, on the NTFS.
             d.write_text(kMiB + 4086, "SWAPSPACE2");
             testing::write_ntfs_boot(d, 8 * kMiB, 40 * 2048 - 1);
         },
         {entry(std::nullopt, kMiB, 7 * kMiB, PartitionSource::Mbr, PartitionKind::LinuxSwap)}},
        {"512 kept: a slot of unknown content, its start in 4096 a file system larger than the slot",
         [](SparseDisk& d) {
             // In 512 the slot at 1 MiB holds nothing. In 4096 it would be 8 MiB long at 8 MiB,
             // where the NTFS counts 81919 sectors, nearly 40 MiB, and so runs past that slot.
             testing::write_mbr_slot(d, 0, 0, 0x83, 2048, 2048);     // 1 MiB, 1 MiB
             testing::write_ntfs_boot(d, 8 * kMiB, 40 * 2048 - 1);
         },
         {entry("ext4", kMiB, kMiB, PartitionSource::Mbr)}},
        {"512 kept: 4096 reads two slots right but a third would cut a volume the sweep finds",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x83, 2048, 2048);     // 8 MiB in 4096
             testing::write_mbr_slot(d, 0, 1, 0x0C, 4096, 2048);     // 16 MiB in 4096
             // In 4096 this slot is at 24 MiB and 256 * 4096 = 1 MiB long, shorter than the
             // 8191-sector NTFS there. In 512 it is at 3 MiB for 128 KiB, the length in the
             // expected entry.
             testing::write_mbr_slot(d, 0, 2, 0x07, 6144, 256);      // 24 MiB, 1 MiB in 4096
             testing::write_ext_superblock(d, 8 * kMiB, 4096, 0, 0, 0x40);
             testing::write_fat32_boot(d, 16 * kMiB, 8192);
             testing::write_ntfs_boot(d, 24 * kMiB, 8191);
         },
         {entry("ext4", kMiB, kMiB, PartitionSource::Mbr), entry("FAT32", 2 * kMiB, kMiB, PartitionSource::Mbr),
          entry("NTFS", 3 * kMiB, 128 * 1024, PartitionSource::Mbr)}},
        // 4 KiB-sector disks whose file systems outgrew a slot shrunk under them.
        {"4096: a single ext4 at 1 MiB whose slot was shrunk below it",
         [](SparseDisk& d) {
             // 4096 reads 1 MiB for 16 MiB, and 512 reads 128 KiB for 2 MiB with nothing there.
             // The entry keeps the slot's 16 MiB, not the file system's own size.
             testing::write_mbr_slot(d, 0, 0, 0x83, 256, 4096);      // 1 MiB, 16 MiB; in 512 over 1 MiB
             testing::write_ext_superblock(d, kMiB, 8192, 2, 0x4, 0x40);  // 32 MiB
         },
         {entry("ext4", kMiB, 16 * kMiB, PartitionSource::Mbr)}},
        {"4096: an NTFS that fits, then an ext4 larger than its slot",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x07, 256, 2048);      // 1 MiB, 8 MiB
             // In 512, slot 0 falls at 128 KiB and slot 1 at 2304 * 512 = 1.125 MiB. Neither of
             // those places starts a volume written here.
             testing::write_mbr_slot(d, 0, 1, 0x83, 2304, 1024);     // 9 MiB, 4 MiB
             testing::write_ntfs_boot(d, kMiB, 2048 * 8 - 1);
             testing::write_ext_superblock(d, 9 * kMiB, 2048, 2, 0x4, 0x40);  // 8 MiB
         },
         {entry("NTFS", kMiB, 8 * kMiB, PartitionSource::Mbr), entry("ext4", 9 * kMiB, 4 * kMiB, PartitionSource::Mbr)}},
        {"4096: a disk that held one NTFS, repartitioned into two slots never formatted",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x83, 256, 1024);      // 1 MiB, 4 MiB
             testing::write_mbr_slot(d, 0, 1, 0x07, 1280, 8192);     // 5 MiB, 32 MiB
             // One NTFS of 81919 sectors spans both 4096 slots. Slot 0's entry keeps its own 4 MiB
             // length, and slot 1 at 5 MiB is blank and named NTFS from 0x07.
             testing::write_ntfs_boot(d, kMiB, 40 * 2048 - 1);
         },
         {entry("NTFS", kMiB, 4 * kMiB, PartitionSource::Mbr), entry("NTFS", 5 * kMiB, 32 * kMiB, PartitionSource::Mbr)}},
        {"4096: an NTFS that fits, then a logical ext4 larger than its slot",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x07, 256, 2048);      // 1 MiB, 8 MiB
             testing::write_mbr_slot(d, 0, 1, 0x05, 2304, 4096);     // extended 9 MiB .. 25 MiB
             // The logical slot counts from the EBR at 9 MiB: (2304 + 256) * 4096 is 10 MiB, and
             // 512 * 4096 is 2 MiB.
             testing::write_mbr_slot(d, 9 * kMiB, 0, 0x83, 256, 512);  // 10 MiB, 2 MiB
             testing::write_ntfs_boot(d, kMiB, 2048 * 8 - 1);
             testing::write_ext_superblock(d, 10 * kMiB, 2048, 2, 0x4, 0x40);  // 8 MiB
         },
         {entry("NTFS", kMiB, 8 * kMiB, PartitionSource::Mbr), entry("ext4", 10 * kMiB, 2 * kMiB, PartitionSource::Mbr)}},
        // A superblock copy speaks for neither reading.
        {"4096: slot 2's start in 512 is group 1's copy of slot 1's 1 KiB-block ext4",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x83, 256, 71 * 256);  // 1 MiB, 71 MiB
             // 72 * 256 = 18432 sectors. In 512 units that is 9 MiB, 8 MiB past the ext4's start,
             // where its group 1 copy lies. That copy must not count as a volume for the 512
             // reading.
             testing::write_mbr_slot(d, 0, 1, 0x07, 72 * 256, 600 * 256);  // 72 MiB; 9 MiB, 75 MiB in 512
             testing::write_ext_volume(d, kMiB, testing::ExtLayout{71 * 1024, 0, 8192, 1, {1, 3, 5, 7}});
             // 600 * 256 sectors of 4096 bytes from 72 MiB run far past 128 MiB, so the entry is
             // cut to 128 - 72 = 56 MiB.
             testing::write_ntfs_boot(d, 72 * kMiB, 600 * 2048 - 1);
         },
         {entry("ext4", kMiB, 71 * kMiB, PartitionSource::Mbr), entry("NTFS", 72 * kMiB, 56 * kMiB, PartitionSource::Mbr)}},
        {"512 kept: a shrunk 1 KiB-block ext4 whose slot in 4096 lands on its group 7 copy",
         [](SparseDisk& d) {
             // In 512 the slot is 8 MiB long 20 MiB. In 4096 it is 64 MiB, 56 MiB into the 100 MiB
             // ext4, which is 7 * 8192 one-KiB blocks, the start of group 7, whose copy is no
             // volume's start.
             testing::write_mbr_slot(d, 0, 0, 0x83, 16384, 40960);   // 8 MiB, 20 MiB; 64 MiB, 160 MiB in 4096
             testing::write_ext_volume(d, 8 * kMiB, testing::ExtLayout{100 * 1024, 0, 8192, 1, {1, 3, 5, 7}});
         },
         {entry("ext4", 8 * kMiB, 20 * kMiB, PartitionSource::Mbr)}},
        {"512 kept: one NTFS at 1 MiB whose slot was shrunk, 4096 finding it only by the sweep",
         [](SparseDisk& d) {
             // A 12 MiB NTFS at 1 MiB lies under a 4 MiB slot. In 4096 the slot would start at 8
             // MiB, inside that NTFS, where nothing is written.
             testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 8192);     // 1 MiB, 4 MiB; 8 MiB in 4096
             testing::write_ntfs_boot(d, kMiB, 12 * 2048 - 1);
         },
         {entry("NTFS", kMiB, 4 * kMiB, PartitionSource::Mbr)}},
        {"512 kept: 4096 reads two slots right but moves the volume 512 puts at a slot",
         [](SparseDisk& d) {
             // 4096 puts a FAT32 at each of its two slots, one more volume than 512. But the ext4
             // that 512 puts at its slot at 1 MiB is at neither 4096 slot, so 512 is kept.
             testing::write_mbr_slot(d, 0, 0, 0x83, 2048, 2048);     // 1 MiB in 512, 8 MiB in 4096
             testing::write_mbr_slot(d, 0, 1, 0x0C, 4096, 2048);     // 2 MiB in 512, 16 MiB in 4096
             testing::write_ext_superblock(d, kMiB, 1024, 0, 0, 0x40);
             testing::write_fat32_boot(d, 8 * kMiB, 2048);
             testing::write_fat32_boot(d, 16 * kMiB, 2048);
         },
         {entry("ext4", kMiB, kMiB, PartitionSource::Mbr), entry("FAT32", 2 * kMiB, kMiB, PartitionSource::Mbr)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(limit);
        c.make(d);
        EXPECT_EQ(read_partition_table(d, limit), c.expected);
    }
}

TEST(DetectPartitionStyle, ReadsAnImagesMbrInTheUnitItsEntriesAreReadIn) {
    // The LDM partition is a logical one of a chain counted in 4096-byte sectors.
    SparseDisk d(64 * kMiB);
    // In 4096 units the extended partition is at 1 MiB and its EBR's NTFS logical at (256 + 256) *
    // 4096 = 2 MiB. The next EBR is at 256 + 512 = 768 (3 MiB), and its 0x42 logical at 4 MiB. In
    // 512 the extended slot points to 128 KiB, where no EBR exists.
    testing::write_mbr_slot(d, 0, 0, 0x05, 256, 4096);
    testing::write_mbr_slot(d, kMiB, 0, 0x07, 256, 256);
    testing::write_mbr_slot(d, kMiB, 1, 0x05, 512, 512);
    testing::write_mbr_slot(d, 3 * kMiB, 0, 0x42, 256, 256);
    testing::write_ntfs_boot(d, 2 * kMiB, 2047);
    // detect_partition_style reads records through mbr_sector_size, so the 4096 reading wins, and
    // its 0x42 logical makes the disk dynamic. Sector 0 itself has no 0x42 slot.
    EXPECT_EQ(detect_partition_style(d, 64 * kMiB), PartitionStyle::DynamicMbr);
}

TEST(DetectPartitionStyle, TellsTableKindsAndDynamicDisks) {
    struct Case {
        const char* name;
        std::function<void(SparseDisk&)> make;
        std::optional<PartitionStyle> style;
    };
    // A GPT counts as dynamic when any entry's first 18 GUID characters match an LDM type, so a
    // changed tail still matches. A GPT with no entry in use is still Gpt.
    const std::vector<Case> cases = {
        {"no boot signature", [](SparseDisk&) {}, PartitionStyle::Raw},
        {"mbr", [](SparseDisk& d) { testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 100); }, PartitionStyle::Mbr},
        {"mbr with an LDM partition",
         [](SparseDisk& d) {
             testing::write_mbr_slot(d, 0, 0, 0x07, 2048, 100);
             testing::write_mbr_slot(d, 0, 1, 0x42, 4096, 100);
         },
         PartitionStyle::DynamicMbr},
        {"gpt", [](SparseDisk& d) { testing::write_gpt(d, 512, {{testing::kBasicDataGuid, 2048, 4095}}); },
         PartitionStyle::Gpt},
        {"gpt without entries", [](SparseDisk& d) { testing::write_gpt(d, 512, {}); }, PartitionStyle::Gpt},
        {"gpt with LDM metadata",
         [](SparseDisk& d) { testing::write_gpt(d, 512, {{testing::kLdmMetadataGuid, 34, 2047}}); },
         PartitionStyle::DynamicGpt},
        {"gpt with an LDM data GUID whose last bytes differ",
         [](SparseDisk& d) { testing::write_gpt(d, 512, {{"AF9B60A0-1431-4F62-0000-000000000000", 34, 2047}}); },
         PartitionStyle::DynamicGpt},
        {"sector 0 unreadable", [](SparseDisk& d) { d.add_bad_range(0, 512); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(8 * kMiB);
        c.make(d);
        // A blank 8 MiB disk has no 55 AA and gives Raw. An unreadable sector 0 gives nullopt,
        // because the GPT searches find nothing and read_sector at 0 then fails.
        EXPECT_EQ(detect_partition_style(d, 8 * kMiB), c.style);
    }
}

}  // namespace
}  // namespace bcx
