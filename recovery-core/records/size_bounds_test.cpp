#include "records/size_bounds.h"

#include <gtest/gtest.h>

#include <vector>

namespace bcx {
namespace {

constexpr uint64_t kVolume = 8 << 20;

DataRun mapped(uint64_t offset, uint64_t len, uint64_t cluster = 4096) {
    DataRun r;
    r.byte_offset = offset;
    r.lcn = offset / cluster;
    r.clusters = (len + cluster - 1) / cluster;
    r.byte_len = len;
    return r;
}

DataRun sparse(uint64_t len, uint64_t cluster = 4096) {
    DataRun r;
    r.clusters = (len + cluster - 1) / cluster;
    r.byte_len = len;
    return r;
}

uint64_t bytes_of(const std::vector<DataRun>& runs) {
    uint64_t total = 0;
    for (const DataRun& r : runs) total += r.byte_len;
    return total;
}

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

TEST(RunOutsideVolume, JudgesWhereAMappedRunEnds) {
    struct Case {
        const char* name;
        DataRun run;
        std::optional<uint64_t> volume;
        bool outside;
    };
    const Case cases[] = {
        {"inside", mapped(4096, 4096), kVolume, false},
        {"ends at the volume's end", mapped(kVolume - 4096, 4096), kVolume, false},
        {"one byte past", mapped(kVolume - 4096, 4097), kVolume, true},
        {"starts past", mapped(kVolume, 1), kVolume, true},
        {"length of 2^64-1", mapped(4096, UINT64_MAX), std::nullopt, true},
        {"unknown volume, end fits", mapped(1ull << 50, 1ull << 40), std::nullopt, false},
        {"sparse of 2^40", sparse(1ull << 40), kVolume, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_outside_volume(c.run, c.volume), c.outside);
    }
}

// A row read from a file keeps its runs up to the first one its volume cannot give: outside it, over
// bytes an earlier run already gives (a run list repeating the same clusters would write a file many
// times the volume's size), a hole that takes the runs past the file's size (beyond the allocation
// unit it ends in) or past the largest file the volume's format holds (2^40 zero bytes hashed at
// recovery), or any hole on a format that has none. A file larger than its volume is ordinary when
// its holes make it so. A refused row gets one note and is no longer Excellent.
TEST(RefuseRunsVolumeCannotGive, KeepsTheRunsBeforeTheFirstImpossibleOne) {
    std::vector<DataRun> repeated;
    for (int i = 0; i < 200'000; ++i) repeated.push_back(mapped(4096 * (i % 3), 4096));
    std::vector<DataRun> many_apart;
    for (uint64_t i = 0; i < 1000; ++i) many_apart.push_back(mapped(kVolume - 4096 * (i + 1), 4096));
    std::vector<DataRun> many_then_overlap = many_apart;
    many_then_overlap.push_back(mapped(kVolume - 4096 * 500 - 100, 200));
    // Three 8 KiB pieces at 0, 2 GiB and the end of a 4.5 GiB file, as ext rows give them.
    const std::vector<DataRun> ext_pieces = {mapped(0, 8192), sparse(2 * kGiB - 8192), mapped(8192, 8192),
                                             sparse(kGiB * 5 / 2 - 16384), mapped(16384, 8192)};
    // Two 16-cluster compression units of a 98,304-byte file: each stored in fewer clusters, the rest
    // of the unit a hole, the second unit's hole past the file's end.
    const std::vector<DataRun> compressed = {mapped(0, 12288), sparse(53248), mapped(65536, 8192), sparse(57344)};
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        std::optional<uint64_t> volume;
        size_t kept;  // runs.size() when nothing is refused
        const char* note_starts;
        const char* fs = "";                  // a format not known here unless named
        std::optional<uint64_t> size = {};  // the runs' bytes unless given
    };
    const Case cases[] = {
        {"apart, in the volume", {mapped(0, 4096), sparse(8192), mapped(4096, 4096)}, kVolume, 3, nullptr},
        {"touching runs do not overlap", {mapped(0, 4096), mapped(4096, 4096)}, kVolume, 2, nullptr},
        {"empty runs claim nothing", {mapped(4096, 0), mapped(4096, 4096), mapped(4096, 0)}, kVolume, 3, nullptr},
        {"outside the volume", {mapped(0, 4096), mapped(kVolume, 4096), mapped(8192, 4096)}, kVolume, 1,
         "Data run at byte offset 8388608 of 4096 bytes lies outside the volume"},
        {"the same clusters again", {mapped(0, 8192), mapped(8192, 4096), mapped(4096, 4096)}, kVolume, 2,
         "Data run at byte offset 4096 of 4096 bytes covers bytes an earlier run of this file covers"},
        {"inside a longer earlier run", {mapped(0, 1 << 20), mapped(4096, 100)}, kVolume, 1,
         "Data run at byte offset 4096 of 100 bytes covers"},
        {"200,000 runs over three clusters", repeated, kVolume, 3,
         "Data run at byte offset 0 of 4096 bytes covers"},
        {"1,000 runs apart", many_apart, kVolume, 1000, nullptr},
        {"an overlap after 1,000 runs", many_then_overlap, kVolume, 1000, "Data run at byte offset"},
        {"sparse up to the volume's size", {mapped(0, 4096), sparse(kVolume - 4096)}, kVolume, 2, nullptr},
        {"unknown format: sparse past the volume's size", {mapped(0, 4096), sparse(kVolume), mapped(8192, 4096)},
         kVolume, 1, "Data run 2 of 8388608 bytes brings the file's runs to more than its volume of 8388608 bytes"},
        {"unknown format: sparse of 2^40", {sparse(kTiB)}, kVolume, 0, "Data run 1 of 1099511627776 bytes"},
        {"unknown format: sparse of 2^40, volume size unknown", {sparse(kTiB)}, std::nullopt, 1, nullptr},
        {"overlap, volume size unknown", {mapped(0, 4096), mapped(0, 4096)}, std::nullopt, 1, "Data run at byte"},
        {"ext4: 4.5 GiB of pieces and holes on 8 MiB", ext_pieces, kVolume, 5, nullptr, "ext4"},
        {"ext4: the same, volume size unknown", ext_pieces, std::nullopt, 5, nullptr, "ext4"},
        {"ext4: a hole past the file's size", {mapped(0, 4096), sparse(kTiB)}, kVolume, 1,
         "Data run 2 of 1099511627776 bytes brings the file's runs to more than its size of 1048576 bytes", "ext4",
         1 << 20},
        {"ext4: a size past 2^32 blocks of 4 KiB", {mapped(0, 4096), sparse(uint64_t{1} << 62)}, std::nullopt, 1,
         "Data run 2 of 4611686018427387904 bytes brings the file's runs to more than 17592186044416 bytes, the "
         "largest file ext4 holds with the 4096-byte clusters its runs imply",
         "ext4"},
        {"ext3: 5 TiB is past 2^32 blocks of 1 KiB", {mapped(0, 1024, 1024), sparse(5 * kTiB, 1024)}, kVolume, 1,
         "Data run 2 of 5497558138880 bytes brings the file's runs to more than 4398046511104 bytes, the largest "
         "file ext3 holds with the 1024-byte clusters",
         "ext3"},
        {"ext3: and within 2^32 blocks of 4 KiB", {mapped(0, 4096), sparse(5 * kTiB)}, kVolume, 2, nullptr, "ext3"},
        {"ext4: a forged 1 MiB per block counts as 64 KiB", {mapped(0, 1 << 20, 1 << 20), sparse(uint64_t{1} << 50)},
         kVolume, 1, "Data run 2 of 1125899906842624 bytes brings the file's runs to more than 281474976710656 bytes",
         "ext4"},
        {"NTFS: 64 KiB, a 1 TiB hole and 64 KiB on 8 MiB", {mapped(0, 65536), sparse(kTiB), mapped(65536, 65536)},
         kVolume, 3, nullptr, "NTFS"},
        {"NTFS: a compressed file's last unit ends past its size", compressed, kVolume, 4, nullptr, "NTFS", 98304},
        {"NTFS: a hole past the last unit", {mapped(0, 4096), sparse(2 << 20)}, kVolume, 1,
         "Data run 2 of 2097152 bytes brings the file's runs to more than its size of 4096 bytes", "NTFS", 4096},
        {"FAT32: no holes", {mapped(0, 4096), sparse(1 << 20)}, kVolume, 1,
         "Data run 2 of 1048576 bytes is a hole, and FAT32 files have none; it and", "FAT32"},
        {"exFAT: no holes", {sparse(4096), mapped(0, 4096)}, std::nullopt, 0,
         "Data run 1 of 4096 bytes is a hole, and exFAT files have none", "exFAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReport report;
        report.volume.total_bytes = c.volume;
        report.volume.fs_type = c.fs;
        RecoverableFile row;
        row.quality = RecoveryQuality::Excellent;
        row.data_runs = c.runs;
        row.size = c.size.value_or(bytes_of(c.runs));
        report.results = {row};
        EXPECT_EQ(refuse_runs_volume_cannot_give(report), c.note_starts ? 1u : 0u);
        const RecoverableFile& out = report.results[0];
        EXPECT_EQ(out.data_runs, std::vector<DataRun>(c.runs.begin(), c.runs.begin() + static_cast<ptrdiff_t>(c.kept)));
        if (!c.note_starts) {
            EXPECT_TRUE(out.notes.empty()) << out.notes[0];
            EXPECT_EQ(out.quality, RecoveryQuality::Excellent);
            continue;
        }
        ASSERT_EQ(out.notes.size(), 1u);
        EXPECT_TRUE(out.notes[0].starts_with(c.note_starts)) << out.notes[0];
        EXPECT_TRUE(out.notes[0].ends_with("; it and the runs after it were refused when the session was loaded"));
        EXPECT_EQ(out.quality, RecoveryQuality::Partial);
    }
}

// 2^32 clusters of the size the runs imply: a run cut at the file's end implies less than its
// cluster, never more; forged bytes per cluster go no higher than the format allows.
TEST(LargestFileFormatHolds, TwoTo32ClustersOfWhatTheRunsImply) {
    struct Case {
        const char* name;
        const char* fs;
        std::vector<DataRun> runs;
        std::optional<uint64_t> bytes;
        std::optional<uint64_t> cluster;
    };
    const Case cases[] = {
        {"ext4 of 4 KiB blocks", "ext4", {mapped(0, 8192), sparse(kGiB)}, 16 * kTiB, 4096},
        {"a cut last run implies less, the whole one decides", "ext4", {mapped(0, 8192), mapped(8192, 100)}, 16 * kTiB,
         4096},
        {"only a cut run: no less than 1 KiB blocks", "EXT2", {mapped(0, 100)}, 4 * kTiB, 1024},
        {"no runs", "ext3", {}, 4 * kTiB, 1024},
        {"ext4 of 64 KiB blocks", "ext4", {mapped(0, 65536, 65536)}, 256 * kTiB, 65536},
        {"forged 1 MiB per block", "ext4", {mapped(0, 1 << 20, 1 << 20)}, 256 * kTiB, 65536},
        {"5,000 bytes over 3 clusters", "ext4", {DataRun{0, 0, 3, 0, 5000}}, 8 * kTiB, 2048},
        {"NTFS of 4 KiB clusters", "NTFS", {mapped(0, 4096)}, 16 * kTiB, 4096},
        {"NTFS of 2 MiB clusters", "ntfs", {mapped(0, 2 << 20, 2 << 20)}, 8192 * kTiB, 2 << 20},
        {"NTFS of 512-byte clusters", "NTFS", {mapped(0, 512, 512)}, 2 * kTiB, 512},
        {"exFAT of 32 MiB clusters", "exFAT", {mapped(0, 32 << 20, 32 << 20)}, 128 * 1024 * kTiB, 32 << 20},
        {"FAT32", "FAT32", {mapped(0, 65536, 65536)}, (uint64_t{1} << 32) - 1, std::nullopt},
        {"FAT12", "FAT12", {}, (uint64_t{1} << 32) - 1, std::nullopt},
        {"FAT", "FAT", {}, (uint64_t{1} << 32) - 1, std::nullopt},
        {"a format not known here", "btrfs", {mapped(0, 4096)}, std::nullopt, std::nullopt},
        {"no format", "", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto largest = largest_file_format_holds(c.fs, c.runs);
        ASSERT_EQ(largest.has_value(), c.bytes.has_value());
        if (!largest) continue;
        EXPECT_EQ(largest->bytes, *c.bytes);
        EXPECT_EQ(largest->cluster_bytes, c.cluster);
    }
}

TEST(ImpossibleSizeLimit, OnlySizesNoVolumeOrRunCouldHold) {
    struct Case {
        const char* name;
        uint64_t size;
        std::vector<DataRun> runs;
        std::optional<uint64_t> shown;
    };
    const Case cases[] = {
        {"a size the runs cover", 10000, {mapped(4096, 12288)}, std::nullopt},
        {"runs missing, size within the volume", kVolume, {mapped(4096, 4096)}, std::nullopt},
        {"16 EiB on one run", UINT64_MAX, {mapped(4096, 65536)}, 65536},
        {"a run cut at the volume's end", 1ull << 57, {mapped(kVolume - 4096, 1ull << 57)}, 4096},
        {"a sparse file larger than its volume", 1ull << 40, {mapped(0, 4096), sparse((1ull << 40) - 4096)},
         std::nullopt},
        {"larger than even its sparse runs", 1ull << 41, {mapped(0, 4096), sparse(1ull << 40)},
         (1ull << 40) + 4096},
        {"no runs", UINT64_MAX, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(impossible_size_limit(c.size, c.runs, kVolume), c.shown);
    }
}

TEST(ImpossibleSizeNote, NamesBothSizes) {
    EXPECT_EQ(impossible_size_note(18446744073709551615ull, 65536),
              "Recorded size of 18446744073709551615 bytes is more than the volume can hold; the size shown is the "
              "65536 bytes its data can give");
}

}  // namespace
}  // namespace bcx
