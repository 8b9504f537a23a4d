/*
 * Exercises decode_data_runs on attributes built by the shared test builder and placed at offset 8
 * of a padded buffer. Each case gives raw pair bytes and checks the decoded runs, the header
 * sizes, the runs_before_volume count or the error text. Several cases set the header's last VCN
 * only to show that the decoder never compares it with the runs.
 */
#include "ntfs/data_runs.h"

#include <gtest/gtest.h>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using ntfs_test::NonResident;
using ntfs_test::non_resident_attribute;

// 512-byte sectors times 8 sectors per cluster, the geometry that decode passes.
constexpr uint64_t kCluster = 4096;

DataRun mapped(uint64_t vcn, uint64_t lcn, uint64_t clusters) {
    return DataRun{vcn, lcn, clusters, lcn * kCluster, clusters * kCluster};
}
// A hole keeps its byte length but has neither an LCN nor a byte offset.
DataRun sparse(uint64_t vcn, uint64_t clusters) { return DataRun{vcn, std::nullopt, clusters, std::nullopt, clusters * kCluster}; }

// The attribute at offset 8 of a buffer, followed by bytes that look like more pairs: a decoder that
// reads past the attribute would pick them up.
std::vector<uint8_t> in_record(const NonResident& a) {
    // Eight filler bytes put the attribute at a nonzero offset, so every header field must be read
    // relative to the attribute.
    std::vector<uint8_t> rec(8, 0xEE);
    const auto attr = non_resident_attribute(a).bytes;
    rec.insert(rec.end(), attr.begin(), attr.end());
    for (int i = 0; i < 16; ++i) rec.push_back(0x11);
    return rec;
}

Result<DecodedRuns, CoreError> decode(const NonResident& a) {
    const auto rec = in_record(a);
    return decode_data_runs(rec, 8, 512, 8);
}

TEST(DataRuns, DecodesMappedNegativeDeltaAndSparseRuns) {
    NonResident a;
    // 0x18 clusters at LCN 0x5634; 8 clusters at 0x5634 - 16; 16 sparse clusters.
    a.pairs = {0x21, 0x18, 0x34, 0x56, 0x11, 0x08, 0xF0, 0x01, 0x10, 0x00};
    a.last_vcn = 0x2F;
    a.allocated_size = 0x30 * kCluster;
    // The header sizes come back as stored; a data size below the allocated size changes no run.
    a.data_size = 0x2F * kCluster + 100;
    auto d = decode(a);
    ASSERT_TRUE(d.ok()) << core_error_display(d.error());
    // The second LCN is 0x5634 + (0xF0 = -16) = 0x5624; the sparse run starts at VCN 0x18 + 8 =
    // 0x20.
    const std::vector<DataRun> want = {mapped(0, 0x5634, 0x18), mapped(0x18, 0x5624, 8), sparse(0x20, 16)};
    EXPECT_EQ(d->runs, want);
    EXPECT_EQ(d->data_size, 0x2F * kCluster + 100);
    EXPECT_EQ(d->allocated_size, 0x30 * kCluster);
}

TEST(DataRuns, ExtensionPieceStartsAtItsOwnVcn) {
    NonResident a;
    a.pairs = {0x11, 0x04, 0x20, 0x00};
    // Run VCNs count from the header's starting VCN, not from zero.
    a.starting_vcn = 100;
    a.last_vcn = 103;
    auto d = decode(a);
    ASSERT_TRUE(d.ok()) << core_error_display(d.error());
    EXPECT_EQ(d->runs, std::vector<DataRun>{mapped(100, 0x20, 4)});
}

TEST(DataRuns, LcnOfMinusOneIsAHoleAndTheNextDeltaStartsFromIt) {
    NonResident a;
    a.pairs = {0x11, 0x04, 0xFF, 0x11, 0x02, 0x0B, 0x00};  // 0 - 1 = -1 (hole), then -1 + 11 = 10
    a.last_vcn = 5;
    auto d = decode(a);
    ASSERT_TRUE(d.ok()) << core_error_display(d.error());
    // The hole keeps the base at -1, so delta 0x0B lands at LCN 10; a base of exactly -1 adds
    // nothing to runs_before_volume.
    EXPECT_EQ(d->runs, (std::vector<DataRun>{sparse(0, 4), mapped(4, 10, 2)}));
}

// Runs a damaged or half-rewritten record still carries: each is kept, the part with no place on the
// volume reads as a hole, and a negative LCN stays the base of the next delta.
TEST(DataRuns, OddRunsAreKeptAsTheirRunsSay) {
    struct Case {
        const char* name;
        std::vector<uint8_t> pairs;
        uint64_t last_vcn;
        std::vector<DataRun> runs;
        size_t runs_before_volume;
    };
    // In the second case the base goes 0x10, then 0x10 - 32 = -16 (a counted hole at VCN 4), then
    // -16 + 40 = 24 = 0x18 at VCN 8. The last three cases differ only in last_vcn, which the
    // decoder never reads.
    const Case cases[] = {
        {"LCN below -1", {0x11, 0x04, 0xFE, 0x00}, 3, {sparse(0, 4)}, 1},
        {"a later delta goes negative, the next comes back", {0x11, 0x04, 0x10, 0x11, 0x04, 0xE0, 0x11, 0x02, 0x28, 0x00},
         9, {mapped(0, 0x10, 4), sparse(4, 4), mapped(8, 0x18, 2)}, 1},
        {"runs end before the last VCN", {0x11, 0x04, 0x20, 0x00}, 9, {mapped(0, 0x20, 4)}, 0},
        {"runs end after the last VCN", {0x11, 0x04, 0x20, 0x00}, 2, {mapped(0, 0x20, 4)}, 0},
        {"last VCN far past the runs", {0x11, 0x04, 0x20, 0x00}, ~uint64_t{0} >> 1, {mapped(0, 0x20, 4)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonResident a;
        a.pairs = c.pairs;
        a.last_vcn = c.last_vcn;
        auto d = decode(a);
        ASSERT_TRUE(d.ok()) << core_error_display(d.error());
        EXPECT_EQ(d->runs, c.runs);
        EXPECT_EQ(d->runs_before_volume, c.runs_before_volume);
    }
}

TEST(DataRuns, EmptyAttributeHasNoRuns) {
    NonResident a;
    // A zero header byte at the start ends the walk before any run.
    a.pairs = {0x00};
    a.last_vcn = ~uint64_t{0};  // -1: nothing allocated
    auto d = decode(a);
    ASSERT_TRUE(d.ok()) << core_error_display(d.error());
    EXPECT_TRUE(d->runs.empty());
}

TEST(DataRuns, LastVcnOfZeroIsNotCrossChecked) {
    NonResident a;
    a.pairs = {0x11, 0x04, 0x20, 0x00};
    a.last_vcn = 0;
    EXPECT_TRUE(decode(a).ok());
}

TEST(DataRuns, ByteOffsetSaturatesForHugeLcn) {
    NonResident a;
    // Header 0x81 reads a 1-byte count and an 8-byte delta; the LCN fits in int64_t, but
    // multiplied by 4096 it would overflow, so byte_offset saturates.
    a.pairs = {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00};  // LCN 2^63 - 1
    a.last_vcn = 0;
    auto d = decode(a);
    ASSERT_TRUE(d.ok()) << core_error_display(d.error());
    ASSERT_EQ(d->runs.size(), 1u);
    EXPECT_EQ(d->runs[0].lcn, uint64_t{INT64_MAX});
    EXPECT_EQ(d->runs[0].byte_offset, UINT64_MAX);
}

TEST(DataRuns, CorruptPairsAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> pairs;
        uint64_t last_vcn;
        std::string text;
    };
    // In the last case eight 0xFF bytes make a hole of UINT64_MAX clusters that ends at VCN
    // UINT64_MAX, and the next one-cluster pair overflows the VCN. Every failure surfaces as
    // InvalidNtfs with this same text, whatever detail the decoder passed.
    const Case cases[] = {
        {"length field of 0 bytes (0x10)", {0x10, 0x05, 0x00}, 0, "invalid data run"},
        {"delta field of 9 bytes (0x90)", {0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, 0, "invalid data run"},
        {"length field of 9 bytes", {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, 0, "invalid data run"},
        {"VCN overflows", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x00}, 0,
         "invalid data run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonResident a;
        a.pairs = c.pairs;
        a.last_vcn = c.last_vcn;
        auto d = decode(a);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().kind, CoreErrorKind::InvalidNtfs);
        EXPECT_EQ(d.error().text, c.text);
    }
}

TEST(DataRuns, PairsEndWhereTheAttributeEnds) {
    NonResident a;
    a.pairs = {0x11, 0x04, 0x20};  // no terminator inside the attribute
    a.last_vcn = 3;
    auto rec = in_record(a);
    // Shrink the attribute so that it ends right after the first pair's three bytes.
    const size_t pairs_at = 8 + 64;
    // Offset 4 of the attribute is its length field.
    ntfs_test::put32(rec, 8 + 4, static_cast<uint32_t>(64 + 3));
    rec[pairs_at + 3] = 0x11;  // what follows would decode as another pair
    auto d = decode_data_runs(rec, 8, 512, 8);
    ASSERT_TRUE(d.ok()) << core_error_display(d.error());
    EXPECT_EQ(d->runs, std::vector<DataRun>{mapped(0, 0x20, 4)});

    // A pair cut by the attribute end is malformed, even though the buffer holds its bytes.
    ntfs_test::put32(rec, 8 + 4, static_cast<uint32_t>(64 + 2));
    // With 66 bytes only the header and count of pair 0x11 fit, so the delta read fails.
    auto cut = decode_data_runs(rec, 8, 512, 8);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().text, "invalid data run");
}

TEST(DataRuns, HeaderAndPairsOffsetMustFit) {
    NonResident a;
    a.pairs = {0x11, 0x04, 0x20, 0x00};
    a.last_vcn = 3;
    auto rec = in_record(a);

    // 55 header bytes stop one short of the data size field, which ends at offset 56.
    auto short_header = decode_data_runs(std::span<const uint8_t>(rec).first(8 + 55), 8, 512, 8);
    ASSERT_FALSE(short_header.ok());
    EXPECT_EQ(short_header.error().text, "unexpected end of structure");

    // Offset 32 is the pairs offset field; 0x200 lies beyond the attribute's stored length.
    ntfs_test::put16(rec, 8 + 32, 0x200);  // mapping pairs offset beyond the attribute
    auto outside = decode_data_runs(rec, 8, 512, 8);
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().text, "invalid data run");
}

TEST(DataRuns, ClusterSizeFollowsTheStoredSectorsPerClusterByte) {
    NonResident a;
    a.pairs = {0x11, 0x01, 0x02, 0x00};
    a.last_vcn = 0;
    const auto rec = in_record(a);
    auto d = decode_data_runs(rec, 8, 512, 0xF8);  // 256 sectors: 128 KiB clusters
    ASSERT_TRUE(d.ok());
    // LCN 2 with 128 KiB clusters.
    EXPECT_EQ(d->runs[0].byte_offset, 2u * 128 * 1024);
    EXPECT_EQ(d->runs[0].byte_len, 128u * 1024);
}

}  // namespace
}  // namespace bcx
