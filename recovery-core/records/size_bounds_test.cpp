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

std::optional<VolumeFileLimit> format(const char* fs, uint64_t cluster) { return file_limit_of_format(fs, cluster).value(); }

// A row read from a file keeps its runs up to the first one its volume cannot give: outside it, over
// bytes an earlier run already gives (a run list repeating the same clusters would write a file many
// times the volume's size), or, from its first hole on, past the file's size (beyond the allocation
// unit it ends in) or past the largest file the volume's own format holds (2^40 zero bytes hashed at
// recovery), mapped runs after a hole counting too; or any hole on a format that has none. The limit
// is the volume's as read from it, whatever clusters the runs imply; without one (the volume could
// not be read at load) only the size holds the holes. A file larger than its volume is ordinary
// when its holes make it so. A refused row gets one note and is no longer Excellent.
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
    // Runs that imply 64 KiB clusters and reach 256 TiB; and 2 MiB clusters reaching 8 PiB.
    const std::vector<DataRun> wide_blocks = {mapped(0, 65536, 65536), sparse(256 * kTiB - 65536, 65536)};
    const std::vector<DataRun> ntfs_wide = {mapped(0, 2 << 20, 2 << 20), sparse(8192 * kTiB - (2 << 20), 2 << 20)};
    // A hole up to 2^32 blocks of 4 KiB, then 8 KiB mapped past them.
    const std::vector<DataRun> past_by_mapped = {mapped(0, 8192), sparse(16 * kTiB - 8192), mapped(8192, 8192)};
    const std::vector<DataRun> up_to_largest = {mapped(0, 8192), sparse(16 * kTiB - 8192)};
    constexpr std::string_view kEnds = "; it and the runs after it were refused when the session was loaded";
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        std::optional<uint64_t> volume;
        size_t kept;  // runs.size() when nothing is refused
        const char* note_starts;
        std::optional<VolumeFileLimit> limit = {};  // the volume not read unless given
        std::optional<uint64_t> size = {};          // the runs' bytes unless given
        RunsJudged when = RunsJudged::AtLoad;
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
        {"overlap, volume size unknown", {mapped(0, 4096), mapped(0, 4096)}, std::nullopt, 1, "Data run at byte"},
        {"not read: a hole of 2^40 as large as the file is kept", {sparse(kTiB)}, kVolume, 1, nullptr},
        {"not read: a hole past the file's size", {mapped(0, 4096), sparse(kTiB)}, kVolume, 1,
         "Data run 2 of 1099511627776 bytes brings the file's runs to more than its size of 1048576 bytes", {},
         1 << 20},
        {"unknown format: sparse up to the volume's size", {mapped(0, 4096), sparse(kVolume - 4096)}, kVolume, 2,
         nullptr, file_limit_of_unknown_format(kVolume)},
        {"unknown format: sparse past the volume's size", {mapped(0, 4096), sparse(kVolume), mapped(8192, 4096)},
         kVolume, 1, "Data run 2 of 8388608 bytes brings the file's runs to more than its volume of 8388608 bytes",
         file_limit_of_unknown_format(kVolume)},
        {"unknown format and size: no hole", {mapped(0, 4096), sparse(4096)}, std::nullopt, 1,
         "Data run 2 of 4096 bytes is a hole, and neither the volume's file system nor its size could be read to "
         "bound it",
         file_limit_of_unknown_format(std::nullopt)},
        {"ext4: 4.5 GiB of pieces and holes on 8 MiB", ext_pieces, kVolume, 5, nullptr, format("ext4", 4096)},
        {"ext4: the same, volume size unknown", ext_pieces, std::nullopt, 5, nullptr, format("ext4", 4096)},
        {"ext4: a hole past the file's size", {mapped(0, 4096), sparse(kTiB)}, kVolume, 1,
         "Data run 2 of 1099511627776 bytes brings the file's runs to more than its size of 1048576 bytes",
         format("ext4", 4096), 1 << 20},
        {"ext4: a size past 2^32 blocks of 4 KiB", {mapped(0, 4096), sparse(uint64_t{1} << 62)}, std::nullopt, 1,
         "Data run 2 of 4611686018427387904 bytes brings the file's runs to more than 17592186044416 bytes, the "
         "largest file ext4 holds with the volume's 4096-byte blocks",
         format("ext4", 4096)},
        {"ext4 of 4 KiB blocks: runs that imply 64 KiB count for nothing", wide_blocks, kVolume, 1,
         "Data run 2 of 281474976645120 bytes brings the file's runs to more than 17592186044416 bytes",
         format("ext4", 4096)},
        {"ext4 of 64 KiB blocks holds them", wide_blocks, kVolume, 2, nullptr, format("ext4", 65536)},
        {"ext4 of 4 KiB blocks: 8 PiB over 2 MiB clusters", ntfs_wide, kVolume, 1,
         "Data run 2 of 9007199252643840 bytes brings the file's runs to more than 17592186044416 bytes",
         format("ext4", 4096)},
        {"NTFS of 2 MiB clusters holds them", ntfs_wide, kVolume, 2, nullptr, format("NTFS", 2 << 20)},
        {"ext4: a mapped run after a hole ends past 2^32 blocks", past_by_mapped, kVolume, 2,
         "Data run 3 of 8192 bytes brings the file's runs to more than 17592186044416 bytes", format("ext4", 4096),
         16 * kTiB + 8192},
        {"ext4: runs up to 2^32 blocks exactly", up_to_largest, kVolume, 2, nullptr, format("ext4", 4096)},
        {"ext3: 5 TiB is past 2^32 blocks of 1 KiB", {mapped(0, 1024, 1024), sparse(5 * kTiB, 1024)}, kVolume, 1,
         "Data run 2 of 5497558138880 bytes brings the file's runs to more than 4398046511104 bytes, the largest "
         "file ext3 holds with the volume's 1024-byte blocks",
         format("ext3", 1024)},
        {"ext3: and within 2^32 blocks of 4 KiB", {mapped(0, 4096), sparse(5 * kTiB)}, kVolume, 2, nullptr,
         format("ext3", 4096)},
        {"NTFS: 64 KiB, a 1 TiB hole and 64 KiB on 8 MiB", {mapped(0, 65536), sparse(kTiB), mapped(65536, 65536)},
         kVolume, 3, nullptr, format("NTFS", 4096)},
        {"NTFS: a compressed file's last unit ends past its size", compressed, kVolume, 4, nullptr,
         format("NTFS", 4096), 98304},
        {"NTFS: a hole past the last unit", {mapped(0, 4096), sparse(2 << 20)}, kVolume, 1,
         "Data run 2 of 2097152 bytes brings the file's runs to more than its size of 4096 bytes",
         format("NTFS", 4096), 4096},
        {"FAT32: no holes", {mapped(0, 4096), sparse(1 << 20)}, kVolume, 1,
         "Data run 2 of 1048576 bytes is a hole, and FAT32 files have none; it and", format("FAT32", 4096)},
        {"exFAT: no holes", {sparse(4096), mapped(0, 4096)}, std::nullopt, 0,
         "Data run 1 of 4096 bytes is a hole, and exFAT files have none", format("exFAT", 4096)},
        {"judged at recovery, so said", {sparse(4096), mapped(0, 4096)}, std::nullopt, 0,
         "Data run 1 of 4096 bytes is a hole, and exFAT files have none; it and the runs after it were refused "
         "when recovery read the volume",
         format("exFAT", 4096), {}, RunsJudged::AtRecovery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReport report;
        report.volume.total_bytes = c.volume;
        report.volume.fs_type = "NTFS";  // the session's word, which nothing here takes
        RecoverableFile row;
        row.quality = RecoveryQuality::Excellent;
        row.data_runs = c.runs;
        row.size = c.size.value_or(bytes_of(c.runs));
        report.results = {row};
        EXPECT_EQ(refuse_runs_volume_cannot_give(report, c.limit, c.when), c.note_starts ? 1u : 0u);
        const RecoverableFile& out = report.results[0];
        EXPECT_EQ(out.data_runs, std::vector<DataRun>(c.runs.begin(), c.runs.begin() + static_cast<ptrdiff_t>(c.kept)));
        if (!c.note_starts) {
            EXPECT_TRUE(out.notes.empty()) << out.notes[0];
            EXPECT_EQ(out.quality, RecoveryQuality::Excellent);
            continue;
        }
        ASSERT_EQ(out.notes.size(), 1u);
        EXPECT_TRUE(out.notes[0].starts_with(c.note_starts)) << out.notes[0];
        if (c.when == RunsJudged::AtLoad) EXPECT_TRUE(out.notes[0].ends_with(kEnds)) << out.notes[0];
        EXPECT_TRUE(is_refused_runs_note(out.notes[0]));
        EXPECT_EQ(out.quality, RecoveryQuality::Partial);
    }
    EXPECT_FALSE(is_refused_runs_note("Recovered from a snapshot"));
}

// 2^32 clusters of the volume's own size for ext and NTFS, whose files may have holes; FAT and exFAT
// files have none; a format not known here is bounded by its volume's size, or, when even that is
// not known, allows no hole.
TEST(FileLimitOfFormat, TheVolumesOwnClustersDecide) {
    struct Case {
        const char* name;
        const char* fs;
        uint64_t cluster;
        std::optional<uint64_t> largest_file;  // what largest_file_format_holds says too, where it has holes
        uint64_t unit;
        const char* words;  // nullptr: a format not known here
    };
    const Case cases[] = {
        {"ext4 of 4 KiB blocks", "ext4", 4096, 16 * kTiB, 1 << 20,
         "17592186044416 bytes, the largest file ext4 holds with the volume's 4096-byte blocks"},
        {"ext2 of 1 KiB blocks", "EXT2", 1024, 4 * kTiB, 256 << 10,
         "4398046511104 bytes, the largest file EXT2 holds with the volume's 1024-byte blocks"},
        {"ext4 of 64 KiB blocks", "ext4", 65536, 256 * kTiB, 16 << 20,
         "281474976710656 bytes, the largest file ext4 holds with the volume's 65536-byte blocks"},
        {"NTFS of 4 KiB clusters", "NTFS", 4096, 16 * kTiB, 1 << 20,
         "17592186044416 bytes, the largest file NTFS holds with the volume's 4096-byte clusters"},
        {"NTFS of 2 MiB clusters", "ntfs", 2 << 20, 8192 * kTiB, 512 << 20,
         "9007199254740992 bytes, the largest file ntfs holds with the volume's 2097152-byte clusters"},
        {"FAT32", "FAT32", 65536, std::nullopt, 0, "FAT32 files have none"},
        {"FAT12", "FAT12", 512, std::nullopt, 0, "FAT12 files have none"},
        {"exFAT", "exFAT", 32 << 20, std::nullopt, 0, "exFAT files have none"},
        {"a format not known here", "btrfs", 4096, std::nullopt, 0, nullptr},
        {"no format", "", 4096, std::nullopt, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<VolumeFileLimit> limit = file_limit_of_format(c.fs, c.cluster);
        ASSERT_EQ(limit.has_value(), c.words != nullptr);
        if (!limit) continue;
        EXPECT_EQ(*limit, (VolumeFileLimit{c.largest_file, c.unit, c.words}));
        if (c.largest_file) EXPECT_EQ(largest_file_format_holds(c.fs, c.cluster), c.largest_file);
    }
    EXPECT_EQ(largest_file_format_holds("FAT16", 4096), (uint64_t{1} << 32) - 1);
    EXPECT_EQ(largest_file_format_holds("exFAT", 32 << 20), 128 * 1024 * kTiB);
    EXPECT_EQ(largest_file_format_holds("btrfs", 4096), std::nullopt);
    EXPECT_EQ(file_limit_of_unknown_format(kVolume), (VolumeFileLimit{kVolume, 512 << 20, "its volume of 8388608 bytes"}));
    EXPECT_EQ(file_limit_of_unknown_format(std::nullopt),
              (VolumeFileLimit{std::nullopt, 0,
                               "neither the volume's file system nor its size could be read to bound it"}));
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
