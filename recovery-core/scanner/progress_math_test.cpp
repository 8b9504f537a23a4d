/*
 * Checks the progress helpers against fixed values. These include unit boundaries and rounding,
 * the saturating product, the chunk rounding and the worker limits.
 */
#include "scanner/progress_math.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

TEST(ProgressMath, FormatSize) {
    struct Case { uint64_t n; const char* text; };
    // 1048575 sits just below 1 MiB; it stays in KB yet prints as "1024.0". 2^52 shows that TB is
    // the last unit.
    for (auto c : {Case{0, "0 B"}, Case{512, "512 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"},
                   Case{1536, "1.5 KB"}, Case{1572864, "1.5 MB"}, Case{1048575, "1024.0 KB"},
                   Case{uint64_t{1} << 40, "1.0 TB"}, Case{uint64_t{1} << 52, "4096.0 TB"}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(format_size(c.n), c.text);
    }
}

TEST(ProgressMath, UnitsAndWorkers) {
    EXPECT_EQ(scale_progress_units(5, 0, 10), 0u);
    EXPECT_EQ(scale_progress_units(50, 10, 7), 7u);
    EXPECT_EQ(scale_progress_units(5, 10, 7), 3u);
    // The product UINT64_MAX×UINT64_MAX is saturated to UINT64_MAX before the division, so the
    // result is 1, not UINT64_MAX.
    EXPECT_EQ(scale_progress_units(UINT64_MAX, UINT64_MAX, UINT64_MAX), 1u);  // product saturates first
    EXPECT_EQ(chunk_units(0), 1u);
    EXPECT_EQ(chunk_units(1), 1u);
    EXPECT_EQ(chunk_units(4194304), 1u);
    EXPECT_EQ(chunk_units(4194305), 2u);
    VolumeInfo v;
    v.media_kind = StorageMediaKind::Hdd;
    EXPECT_EQ(worker_count(1ull << 40, v), 1u);
    v.media_kind = StorageMediaKind::Ssd;
    EXPECT_EQ(worker_count((128ull << 20) - 1, v), 1u);
    // At the threshold on Ssd, the count depends on the machine's hardware concurrency, so only
    // the range 1 to 4 is asserted.
    EXPECT_GE(worker_count(128ull << 20, v), 1u);
    EXPECT_LE(worker_count(128ull << 20, v), 4u);
    EXPECT_GT(now_unix_ms(), 1600000000000);
}

}  // namespace
}  // namespace bcx
