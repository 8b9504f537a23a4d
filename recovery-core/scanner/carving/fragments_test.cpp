/*
 * Tests two-segment carving: the 512-byte probe over an allocation bitmap with its phase, its
 * limit and a bitmap base, then build_fragment_result on images built in memory where a JPEG
 * footer or a ZIP end record is planted in a later free run. The last test runs the whole
 * signature scan with one worker, which must list each fragment row right after its ordinary row.
 */
#include "scanner/carving/fragments.h"

#include <gtest/gtest.h>

#include "scanner/carving/carving_test_util.h"
#include "scanner/carving/signature_scan.h"

namespace bcx {
namespace {

using namespace carving_samples;

constexpr uint64_t kMiB = 1024 * 1024;

// Table rows taken by position; the expected ids and names below show row 0 is the JPEG row and
// row 3 the ZIP row.
const FileSignature& jpg_row() { return FILE_SIGNATURES[0]; }
const FileSignature& zip_row() { return FILE_SIGNATURES[3]; }

// `size` bytes in clusters of `cluster`, with the given byte ranges allocated.
AllocationBitmap bitmap_with_used(uint64_t size, uint64_t cluster, std::vector<ByteRange> used, uint64_t base = 0) {
    // All clusters start free; each range then marks the clusters from the one holding its first
    // byte up to the one holding its end, excluded.
    AllocationBitmap b = new_allocation_bitmap((size - base) / cluster, cluster, base, false);
    for (const auto& r : used)
        for (uint64_t c = (r.offset - base) / cluster; c < (r.offset + r.length - base) / cluster; ++c)
            b.set_allocated(c, true);
    return b;
}

Bytes zip_end_record(uint32_t cd_size, uint32_t cd_offset, uint16_t comment) {
    // Signature, then four 16-bit fields: two zero disk numbers and entry counts of one, so the
    // size, offset and comment length land at +12, +16 and +20 as the carver reads them.
    Bytes b = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0};
    put_le32(b, cd_size);
    put_le32(b, cd_offset);
    put_le16(b, comment);
    filler(b, comment);
    return b;
}

TEST(NextUnallocatedOffset, Probes) {
    const AllocationBitmap b = bitmap_with_used(64 * 4096, 4096, {{0, 10 * 4096}});
    // Clusters 0 to 9 are allocated, so the first free probe is cluster 10's first byte.
    EXPECT_EQ(next_unallocated_offset(b, 0, 64 * 4096), 40'960u);
    EXPECT_EQ(next_unallocated_offset(b, 100, 64 * 4096), 41'060u);  // probes keep their 512-byte phase
    // The free probe at 41,060 is not below `to`, so nothing is found.
    EXPECT_EQ(next_unallocated_offset(b, 100, 41'060), std::nullopt);
    EXPECT_EQ(next_unallocated_offset(b, 64 * 4096, UINT64_MAX), std::nullopt);  // past the bits
    AllocationBitmap none = b;
    none.cluster_size = 0;
    EXPECT_EQ(next_unallocated_offset(none, 0, 64 * 4096), std::nullopt);
    // Probes below the base count as allocated.
    const AllocationBitmap based = bitmap_with_used(2 * kMiB, 4096, {}, kMiB);
    // 256 clusters from 1 MiB; probes jump over the base to the first one at or past it.
    EXPECT_EQ(next_unallocated_offset(based, 1000, 2 * kMiB), 1000u + 2047 * 512);
    // Past the base but in a cluster far beyond the bits, so the search ends at once.
    EXPECT_EQ(next_unallocated_offset(based, UINT64_MAX - 10, UINT64_MAX), std::nullopt);
}

TEST(BuildFragmentResult, JpegAcrossAnAllocatedGap) {
    const uint64_t s = kMiB;
    Bytes image(16 * kMiB, 0);
    Bytes head = jpeg(100);
    // Dropping the last two bytes leaves the first run without its footer, so only the later run
    // can end the file.
    head.resize(head.size() - 2);
    plant(image, s, head);
    Bytes tail;
    filler(tail, 300);
    put_bytes(tail, {0xFF, 0xD9});
    plant(image, s + 3 * kMiB, tail);
    const ScanSource source = source_over(image);
    // The first run is [s, s + 1 MiB); the second runs from s + 3 MiB to s + 8 MiB, and its footer
    // 300 bytes in gives 302 bytes of it.
    const AllocationBitmap bitmap = bitmap_with_used(16 * kMiB, 4096, {{s + kMiB, 2 * kMiB}, {s + 8 * kMiB, kMiB}});
    const auto f = build_fragment_result(source, bitmap, jpg_row(), s, kMiB, 16 * kMiB);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, "sig-jpg-1048576-frag");
    EXPECT_EQ(f->name, "carved_000000100000_frag.jpg");
    EXPECT_EQ(f->path, "\\carved\\carved_000000100000_frag.jpg");
    EXPECT_EQ(f->size, kMiB + 302);
    EXPECT_EQ(f->quality, RecoveryQuality::OverwrittenRisk);
    EXPECT_EQ(f->state, FileState::Deleted);
    EXPECT_EQ(f->source, DiscoverySource::Signature);
    EXPECT_EQ(f->content_kind, ContentKind::Image);
    EXPECT_FALSE(f->raw_offset || f->raw_length);
    EXPECT_EQ(f->data_runs, (std::vector<DataRun>{{0, std::nullopt, 0, s, kMiB}, {1, std::nullopt, 0, s + 3 * kMiB, 302}}));
    EXPECT_EQ(f->notes, (std::vector<std::string>{
                            "File signature scan result; file name and path are inferred",
                            "Two-segment fragment carving, skipping the allocated range in between",
                            "Signature start is in file-system unallocated space and is treated as a deleted candidate"}));

    // No footer before the second run ends (at the next allocated range).
    const AllocationBitmap short_run = bitmap_with_used(16 * kMiB, 4096, {{s + kMiB, 2 * kMiB}, {s + 3 * kMiB + 4096, kMiB}});
    // Clears the first byte of the footer at +300 and puts a footer 8192 bytes into the second
    // run, past its single free cluster.
    Bytes late = image;
    late[s + 3 * kMiB + 300] = 0;
    plant(late, s + 3 * kMiB + 8192, {0xFF, 0xD9});
    EXPECT_FALSE(build_fragment_result(source_over(late), short_run, jpg_row(), s, kMiB, 16 * kMiB));
    // The scan limit ends the search too.
    EXPECT_FALSE(build_fragment_result(source, bitmap, jpg_row(), s, kMiB, s + kMiB));
    // The second run is cut at 200 bytes, before the footer at 300.
    EXPECT_FALSE(build_fragment_result(source, bitmap, jpg_row(), s, kMiB, s + 3 * kMiB + 200));
    EXPECT_FALSE(build_fragment_result(source, bitmap, FILE_SIGNATURES[4], s, kMiB, 16 * kMiB));  // php: no footer
}

TEST(BuildFragmentResult, SeventyMiBOfAllocatedClustersIsTooFar) {
    const uint64_t s = kMiB;
    const uint64_t size = 80 * kMiB;
    Bytes image(size, 0);
    plant(image, s + 71 * kMiB + 300, {0xFF, 0xD9});
    // The 70 MiB of allocated clusters run past first run's end plus 64 MiB, so no free probe is
    // found; with 60 MiB the second run starts at s + 61 MiB.
    const AllocationBitmap bitmap = bitmap_with_used(size, 4096, {{s + kMiB, 70 * kMiB}});
    EXPECT_FALSE(build_fragment_result(source_over(image), bitmap, jpg_row(), s, kMiB, size));
    const AllocationBitmap near = bitmap_with_used(size, 4096, {{s + kMiB, 60 * kMiB}});
    plant(image, s + 61 * kMiB + 300, {0xFF, 0xD9});
    EXPECT_TRUE(build_fragment_result(source_over(image), near, jpg_row(), s, kMiB, size));
}

TEST(BuildFragmentResult, ZipEndRecordMustFitTheJoinedFile) {
    // First run of 1,150 bytes (512-byte clusters), allocated clusters, then the second run.
    const uint64_t cluster = 512;
    const uint64_t s = 64 * 1024 + 2 * cluster;
    const uint64_t first = 1150;
    const uint64_t gap_end = 80 * 1024;  // first free cluster after the gap
    const AllocationBitmap bitmap =
        bitmap_with_used(kMiB, cluster, {{0, s}, {s + 1024, gap_end - s - 1024}});
    // Computed as the carver does: probes from s + 1150 keep that phase, so the second run is
    // taken to start at 82,046, 126 bytes into the free cluster at 80 KiB.
    const uint64_t second = *next_unallocated_offset(bitmap, s + first, kMiB);
    ASSERT_GE(second, gap_end);
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Bytes>> records;  // offset into the second run
        std::optional<uint64_t> size;
    };
    const std::vector<Case> cases = {
        {"central directory ends where the record sits", {{50, zip_end_record(200, 1000, 7)}}, 1150 + 50 + 22 + 7},
        {"fields that do not add up are skipped",
         {{50, zip_end_record(200, 999, 0)}, {400, zip_end_record(150, 1400, 3)}},
         1150 + 400 + 22 + 3},
        {"no record adds up", {{50, zip_end_record(200, 999, 0)}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 'a' so that no stray end signature is found in the rest of the image.
        Bytes image(kMiB, 'a');
        plant(image, s, {0x50, 0x4B, 0x03, 0x04});
        for (const auto& [at, rec] : c.records) plant(image, second + at, rec);
        const auto f = build_fragment_result(source_over(image), bitmap, zip_row(), s, first, kMiB);
        ASSERT_EQ(f.has_value(), c.size.has_value());
        if (!f) continue;
        EXPECT_EQ(f->size, *c.size);
        EXPECT_EQ(f->id, "sig-zip-" + std::to_string(s) + "-frag");
        EXPECT_EQ(f->data_runs[1].byte_offset, second);
        EXPECT_EQ(f->data_runs[1].byte_len, *c.size - first);
    }
}

// Through the scan: the JPEG and the ZIP without their ends in their own free runs get a second,
// two-segment row beside the ordinary one.
TEST(BuildFragmentResult, OfferedBesideTheOrdinaryRow) {
    const uint64_t size = 8 * kMiB;
    Bytes image(size, 0);
    Bytes head = jpeg(5000);
    head.resize(head.size() - 2);
    plant(image, kMiB, head);
    plant(image, kMiB + 2 * 4096 + 5, {0xFF, 0xD9});  // the allocated cluster holds another file's footer
    plant(image, kMiB + 3 * 4096 + 10, {0xFF, 0xD9});
    const uint64_t zip_start = 4 * kMiB;
    plant(image, zip_start, {0x50, 0x4B, 0x03, 0x04});
    const Bytes end = zip_end_record(100, 2 * 4096 + 200 - 100, 0);  // record 200 bytes into the second run
    plant(image, zip_start + 3 * 4096 + 200, end);
    AllocationBitmap bitmap = new_allocation_bitmap(size / 4096, 4096, 0, true);
    // Free clusters 256 and 257 hold the JPEG's start, 258 is allocated, 259 to 262 are its second
    // run; the ZIP has the same layout from cluster 1024.
    for (uint64_t c : {256u, 257u, 259u, 260u, 261u, 262u, 1024u, 1025u, 1027u, 1028u}) bitmap.set_allocated(c, false);
    std::vector<std::string> warnings;
    auto result = scan_signatures_parallel(source_over(image), size, bitmap, 1, new_stop_flag(),
                                           [](uint64_t, uint64_t) {}, [](std::vector<RecoverableFile>) {}, warnings);
    ASSERT_TRUE(result.ok());
    std::vector<std::pair<std::string, uint64_t>> rows;
    for (const auto& r : *result) rows.emplace_back(r.id, r.size);
    // Each ordinary row is its 8192-byte first run; the JPEG's second segment ends at its footer
    // 10 bytes in, and the ZIP's at the end of its record 200 bytes in, whose directory ends at
    // 8192 + 200.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, uint64_t>>{
                        {"sig-jpg-1048576", 8192},
                        {"sig-jpg-1048576-frag", 8192 + 12},
                        {"sig-zip-4194304", 8192},
                        {"sig-zip-4194304-frag", 8192 + 200 + 22},
                    }));
}

}  // namespace
}  // namespace bcx
