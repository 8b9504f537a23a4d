#include "records/size_bounds.h"

#include <gtest/gtest.h>

#include <vector>

namespace bcx {
namespace {

constexpr uint64_t kVolume = 8 << 20;

DataRun mapped(uint64_t offset, uint64_t len) {
    DataRun r;
    r.byte_offset = offset;
    r.lcn = offset / 4096;
    r.clusters = (len + 4095) / 4096;
    r.byte_len = len;
    return r;
}

DataRun sparse(uint64_t len) {
    DataRun r;
    r.clusters = (len + 4095) / 4096;
    r.byte_len = len;
    return r;
}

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
// times the volume's size), or sparse so that the runs add up to more than the volume holds (2^40
// zero bytes hashed at recovery). A refused row gets one note and is no longer Excellent.
TEST(RefuseRunsVolumeCannotGive, KeepsTheRunsBeforeTheFirstImpossibleOne) {
    std::vector<DataRun> repeated;
    for (int i = 0; i < 200'000; ++i) repeated.push_back(mapped(4096 * (i % 3), 4096));
    std::vector<DataRun> many_apart;
    for (uint64_t i = 0; i < 1000; ++i) many_apart.push_back(mapped(kVolume - 4096 * (i + 1), 4096));
    std::vector<DataRun> many_then_overlap = many_apart;
    many_then_overlap.push_back(mapped(kVolume - 4096 * 500 - 100, 200));
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        std::optional<uint64_t> volume;
        size_t kept;  // runs.size() when nothing is refused
        const char* note_starts;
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
        {"sparse past the volume's size", {mapped(0, 4096), sparse(kVolume), mapped(8192, 4096)}, kVolume, 1,
         "Data run 2 of 8388608 bytes brings the file's runs to more than its volume of 8388608 bytes"},
        {"sparse of 2^40", {sparse(1ull << 40)}, kVolume, 0, "Data run 1 of 1099511627776 bytes"},
        {"sparse of 2^40, volume size unknown", {sparse(1ull << 40)}, std::nullopt, 1, nullptr},
        {"overlap, volume size unknown", {mapped(0, 4096), mapped(0, 4096)}, std::nullopt, 1, "Data run at byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReport report;
        report.volume.total_bytes = c.volume;
        RecoverableFile row;
        row.quality = RecoveryQuality::Excellent;
        row.data_runs = c.runs;
        report.results = {row};
        EXPECT_EQ(refuse_runs_volume_cannot_give(report), c.note_starts ? 1u : 0u);
        const RecoverableFile& out = report.results[0];
        EXPECT_EQ(out.data_runs, std::vector<DataRun>(c.runs.begin(), c.runs.begin() + static_cast<ptrdiff_t>(c.kept)));
        if (!c.note_starts) {
            EXPECT_TRUE(out.notes.empty());
            EXPECT_EQ(out.quality, RecoveryQuality::Excellent);
            continue;
        }
        ASSERT_EQ(out.notes.size(), 1u);
        EXPECT_TRUE(out.notes[0].starts_with(c.note_starts)) << out.notes[0];
        EXPECT_TRUE(out.notes[0].ends_with("; it and the runs after it were refused when the session was loaded"));
        EXPECT_EQ(out.quality, RecoveryQuality::Partial);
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
