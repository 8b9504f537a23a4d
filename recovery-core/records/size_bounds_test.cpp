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
