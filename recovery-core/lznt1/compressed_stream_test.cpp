/*
 * Tests the compressed-stream reader against an in-memory volume: Volume places test-encoder LZNT1
 * data or plain text at chosen clusters, mapped and sparse build data runs, and compressed_file
 * wraps them in a record whose path shows up in error text. Cases cover geometry and its refusals,
 * run-order cluster mapping, the three unit kinds in one file, limits, corrupt units, where
 * compressed input ends, units smaller than clusters, source and sink errors, and forged sizes
 * that must cost neither memory nor time.
 */
#include "lznt1/compressed_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "lznt1/lznt1.h"
#include "lznt1/lznt1_test_encoder.h"

namespace bcx {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCluster = 4096;
// 16 clusters per unit, the same 65,536 / 4,096 that compression_geometry derives.
constexpr uint64_t kUnit = 16 * kCluster;

DataRun mapped(uint64_t vcn, uint64_t lcn, uint64_t clusters, uint64_t cluster_size = kCluster) {
    // The byte offset follows from lcn at the given cluster size, so lcn 4 lands at byte 16,384 of
    // a Volume; byte_len is clusters times the size, which compression_geometry divides back.
    return DataRun{vcn, lcn, clusters, lcn * cluster_size, clusters * cluster_size};
}
DataRun sparse(uint64_t vcn, uint64_t clusters, uint64_t cluster_size = kCluster) {
    // No lcn and no byte offset, but a byte_len, so a sparse run alone still yields a cluster
    // size.
    return DataRun{vcn, std::nullopt, clusters, std::nullopt, clusters * cluster_size};
}

RecoverableFile compressed_file(uint64_t size, std::optional<uint64_t> unit, std::vector<DataRun> runs) {
    RecoverableFile f;
    f.id = "mft-40";
    f.name = "a.bin";
    f.path = "/docs/a.bin";
    f.size = size;
    f.compression_unit = unit;
    f.data_runs = std::move(runs);
    return f;
}

// Same seed, same bytes; different seeds give different units, and the repeated words give the
// encoder something to compress. The last word is cut so the length is exactly n.
Bytes text_like(size_t n, unsigned seed) {
    static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "cluster ", "unit ", "\n", "run "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

// A volume of 4,096-byte clusters filled with a marker byte, so stray reads show.
struct Volume {
    Bytes bytes;
    explicit Volume(uint64_t clusters) : bytes(clusters * kCluster, 0xEE) {}
    void put(uint64_t lcn, const Bytes& data) {
        // lcn counts 4,096-byte clusters regardless of the cluster size a run claims.
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(lcn * kCluster));
    }
    ScanSource source() const { return make_scan_source(VolumeInfo{}, std::make_shared<MemoryDevice>(bytes)); }
};

// Rounds up: 5,000 bytes need 2 clusters, 4,096 need 1.
uint64_t clusters_for(size_t n) { return (n + kCluster - 1) / kCluster; }

// Lets byte results and error results compare against one string, such as an expected error text.
std::string display(const Result<std::vector<uint8_t>, CoreError>& r) {
    return r.ok() ? "ok" : core_error_display(r.error());
}

TEST(CompressionGeometry, DerivesClusterSizeAndUnitClusters) {
    struct Case {
        const char* name;
        std::optional<uint64_t> unit;
        std::vector<DataRun> runs;
        uint64_t cluster_size;
        uint64_t clusters_per_unit;
    };
    // In the empty-runs case the first run has no clusters and the second no bytes, so the sparse
    // run of 8 clusters over 4,096 bytes decides: 512-byte clusters and 65,536 / 512 = 128 per
    // unit.
    const Case cases[] = {
        {"64 KiB units of 4 KiB clusters", 65536, {mapped(0, 10, 16)}, 4096, 16},
        {"unit smaller than a cluster", 2048, {mapped(0, 10, 4)}, 4096, 1},
        {"empty runs are passed over",
         65536,
         {DataRun{0, 1, 0, 0, 0}, DataRun{0, 1, 3, 0, 0}, sparse(0, 8, 512)},
         512,
         128},
        {"sparse run gives the size too", 65536, {sparse(0, 16)}, 4096, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = compression_geometry(compressed_file(1000, c.unit, c.runs));
        ASSERT_TRUE(g.ok()) << core_error_display(g.error());
        EXPECT_EQ(g->cluster_size, c.cluster_size);
        EXPECT_EQ(g->clusters_per_unit, c.clusters_per_unit);
    }
}

TEST(CompressionGeometry, RefusesUnusableMetadataBeforeReading) {
    const std::string no_unit = "Unable to recover requested file: /docs/a.bin has no compression unit metadata";
    const std::string no_runs =
        "Unable to recover requested file: /docs/a.bin has no usable data runs for decompression";
    struct Case {
        const char* name;
        std::optional<uint64_t> unit;
        std::vector<DataRun> runs;
        std::string text;
    };
    // 8 clusters in 4 bytes would give a cluster size of 0; each case must hit the error its text
    // names.
    const Case cases[] = {
        {"no unit", std::nullopt, {mapped(0, 1, 16)}, no_unit},
        {"unit 0", 0, {mapped(0, 1, 16)}, no_unit},
        {"unit checked before runs", std::nullopt, {}, no_unit},
        {"no runs", 65536, {}, no_runs},
        {"8 clusters in 4 bytes", 65536, {DataRun{0, 1, 8, 4096, 4}}, no_runs},
        {"only empty runs", 65536, {DataRun{0, 1, 0, 4096, 4096}, DataRun{0, 1, 4, 4096, 0}}, no_runs},
        // Larger than any unit or cluster a volume can hold: a forged record, refused before it sizes a buffer.
        {"unit over 512 MiB", (uint64_t{512} << 20) + 1, {mapped(0, 1, 16)}, no_unit},
        {"cluster over 2 MiB", 65536, {DataRun{0, 1, 1, 0, (uint64_t{2} << 20) + 1}}, no_runs},
    };
    // Four clusters are enough because every case fails before reading.
    Volume vol(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecoverableFile f = compressed_file(1000, c.unit, c.runs);
        auto g = compression_geometry(f);
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error().kind, CoreErrorKind::RecoverFailed);
        EXPECT_EQ(core_error_display(g.error()), c.text);
        std::vector<std::string> warnings;
        // A limit of 0 still reports the metadata error, so the check comes before the limit is
        // considered.
        auto r = read_compressed_stream(vol.source(), f, 0, warnings);
        EXPECT_EQ(display(r), c.text);
    }
}

TEST(MapClustersToOffsets, FollowsRunsInListOrder) {
    using Offsets = std::vector<std::optional<uint64_t>>;
    std::vector<DataRun> runs = {DataRun{0, 244, 4, 1000000, 16384}, sparse(4, 4)};
    // Cluster 2 of the mapped run sits at 1,000,000 + 2 × 4,096 = 1,008,192; clusters 4 and 5 fall
    // in the sparse run and give nothing.
    EXPECT_EQ(map_clusters_to_offsets(runs, 4096, 2, 6), (Offsets{1008192, 1012288, std::nullopt, std::nullopt}));
    EXPECT_EQ(map_clusters_to_offsets(runs, 4096, 6, 6), Offsets{});
    EXPECT_EQ(map_clusters_to_offsets(runs, 4096, 7, 3), Offsets{});
    // Clusters 7 and 8 lie in no run, yet still get one empty entry each.
    EXPECT_EQ(map_clusters_to_offsets(runs, 4096, 7, 9), (Offsets{std::nullopt, std::nullopt}));

    // Overlapping runs: the first listed wins; a run ending past 2^64 saturates.
    std::vector<DataRun> overlap = {DataRun{2, 1, 2, 8192, 8192}, DataRun{0, 5, 8, 20480, 32768},
                                    DataRun{UINT64_MAX - 1, 0, 5, 0, 20480}};
    // Clusters 2 and 3 take the first run (8,192 and 12,288) though the second also holds them;
    // cluster 4 falls back to the second, 20,480 + 4 × 4,096 = 36,864.
    EXPECT_EQ(map_clusters_to_offsets(overlap, 4096, 0, 5), (Offsets{20480, 24576, 8192, 12288, 36864}));
    // The third run's end saturates at UINT64_MAX, so it holds UINT64_MAX - 1 at its byte offset
    // 0.
    EXPECT_EQ(map_clusters_to_offsets(overlap, 4096, UINT64_MAX - 1, UINT64_MAX), (Offsets{0}));
}

// Three units of a 64 KiB-unit file: compressed into its first clusters, left out, and stored.
struct ThreeUnitFile {
    Volume vol{64};
    Bytes text = text_like(kUnit, 11);
    Bytes stored = text_like(kUnit, 12);
    RecoverableFile file;
    Bytes expected;

    ThreeUnitFile() {
        Bytes packed = testing::lznt1_compress(text);
        uint64_t used = clusters_for(packed.size());
        // Fewer than 16 leaves unit 0 partly mapped, so it is decoded rather than copied as
        // stored.
        EXPECT_LT(used, 16u);
        vol.put(4, packed);
        vol.put(30, stored);
        // Unit 0 maps its first used clusters and leaves the rest sparse, unit 1 is fully sparse,
        // unit 2 is fully mapped at lcn 30; the size stops 10,000 bytes into unit 2.
        file = compressed_file(2 * kUnit + 10000, kUnit,
                               {mapped(0, 4, used), sparse(used, 16 - used), sparse(16, 16), mapped(32, 30, 16)});
        expected = text;
        expected.resize(2 * kUnit, 0);
        expected.insert(expected.end(), stored.begin(), stored.begin() + 10000);
    }
};

TEST(CompressedStream, DecodesCompressedSparseAndStoredUnits) {
    ThreeUnitFile t;
    std::vector<std::string> warnings;
    auto r = read_compressed_stream(t.vol.source(), t.file, UINT64_MAX, warnings);
    ASSERT_TRUE(r.ok()) << display(r);
    EXPECT_EQ(r.value(), t.expected);
    EXPECT_TRUE(warnings.empty());

    // Without a zero sink, the sparse unit's 64 KiB of zeros also pass through emit and must
    // respect the 1 MiB piece bound.
    auto totals = decode_compressed_units(t.vol.source(), t.file, UINT64_MAX,
                                          [](std::span<const uint8_t> piece) -> Result<void, CoreError> {
                                              EXPECT_LE(piece.size(), size_t{1} << 20);
                                              return {};
                                          });
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(totals->produced, 2 * kUnit + 10000);
    EXPECT_EQ(totals->sparse_units, 1u);
    EXPECT_EQ(totals->failed_units, 0u);
}

// A size that claims more than the runs cover ends where they end, however large: past the last
// cluster a run covers, the file's units have nothing to give. Zeros reach a zero sink as counts.
TEST(CompressedStream, ASizeBeyondTheRunsEndsWhereTheyEnd) {
    ThreeUnitFile t;
    // The runs end at cluster 48, so a 2^40-byte size still yields exactly three full units.
    t.file.size = uint64_t{1} << 40;
    Bytes out;
    std::vector<uint64_t> zero_counts;
    auto totals = decode_compressed_units(
        t.vol.source(), t.file, UINT64_MAX,
        [&](std::span<const uint8_t> p) -> Result<void, CoreError> {
            out.insert(out.end(), p.begin(), p.end());
            return {};
        },
        [&](uint64_t n) -> Result<void, CoreError> {
            zero_counts.push_back(n);
            out.insert(out.end(), static_cast<size_t>(n), 0);
            return {};
        });
    ASSERT_TRUE(totals.ok()) << core_error_display(totals.error());
    EXPECT_EQ(totals->produced, 3 * kUnit);
    Bytes want = t.text;
    want.resize(2 * kUnit, 0);
    want.insert(want.end(), t.stored.begin(), t.stored.end());
    EXPECT_EQ(out, want);
    // Only the sparse unit sends a count: unit 0 decodes to its full length, so its padding of 0
    // bytes never reaches the zero sink.
    EXPECT_EQ(zero_counts, std::vector<uint64_t>{kUnit});
}

TEST(CompressedStream, LimitCutsTheStream) {
    ThreeUnitFile t;
    std::vector<std::string> warnings;
    // Limits stop inside the compressed unit, 5 bytes into the sparse unit and 3 bytes into the
    // stored unit; kUnit - 1 hands the decoder a shortened unit_len, and 0 yields nothing.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, kUnit - 1, kUnit + 5, 2 * kUnit + 3}) {
        SCOPED_TRACE(limit);
        auto r = read_compressed_stream(t.vol.source(), t.file, limit, warnings);
        ASSERT_TRUE(r.ok()) << display(r);
        EXPECT_EQ(r.value(), Bytes(t.expected.begin(), t.expected.begin() + static_cast<long>(limit)));
    }
}

TEST(CompressedStream, CorruptUnitBecomesZerosAndIsCounted) {
    Volume vol(40);
    vol.put(0, {0x02, 0xB0, 0x01, 0x00, 0x00});  // compressed chunk whose first item is a back-reference
    Bytes good = text_like(kUnit, 5);
    Bytes packed = testing::lznt1_compress(good);
    vol.put(16, packed);
    uint64_t used = clusters_for(packed.size());
    // Unit 0 is one mapped cluster of bad data before sparse clusters, so it goes to the decoder
    // and fails; unit 1 is good compressed data at lcn 16.
    RecoverableFile f = compressed_file(
        2 * kUnit, kUnit, {mapped(0, 0, 1), sparse(1, 15), mapped(16, 16, used), sparse(16 + used, 16 - used)});
    std::vector<std::string> warnings = {"earlier"};
    auto r = read_compressed_stream(vol.source(), f, UINT64_MAX, warnings);
    ASSERT_TRUE(r.ok()) << display(r);
    // The failed unit is all zeros and the next unit still decodes in full.
    Bytes want(kUnit, 0);
    want.insert(want.end(), good.begin(), good.end());
    EXPECT_EQ(r.value(), want);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "earlier", "LZNT1 decompression failed for 1 compression unit(s); filled with zero bytes"}));
}

TEST(CompressedStream, CompressedUnitReadsOnlyItsLeadingMappedClusters) {
    Bytes text = text_like(kUnit, 21);
    Bytes packed = testing::lznt1_compress(text);
    // At most 5 clusters lets a 5-cluster mapped run below hold all of the packed data.
    ASSERT_LE(clusters_for(packed.size()), 5u);
    Volume vol(40);
    vol.put(8, packed);
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        Bytes expected;
        uint64_t sparse_units;
    };
    const Case cases[] = {
        // The first 5 of 16 clusters hold the LZNT1 data; the remaining 11 are sparse.
        {"5 mapped, 11 sparse", {mapped(0, 8, 5), sparse(5, 11)}, text, 0},
        // Mapped clusters after the first gap are not input: the empty input decodes to zeros, which
        // is no failure and no sparse unit.
        {"first cluster sparse", {sparse(0, 1), mapped(1, 8, 5), sparse(6, 10)}, Bytes(kUnit, 0), 0},
        {"no run covers the unit", {mapped(16, 8, 5)}, Bytes(kUnit, 0), 1},
        {"all sparse", {sparse(0, 16)}, Bytes(kUnit, 0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file is one unit; in the no-run case the run at cluster 16 puts the covered end at
        // 21, so unit 0 is still visited and, with nothing mapped, counted sparse.
        RecoverableFile f = compressed_file(kUnit, kUnit, c.runs);
        Bytes out;
        auto totals = decode_compressed_units(vol.source(), f, UINT64_MAX,
                                              [&](std::span<const uint8_t> p) -> Result<void, CoreError> {
                                                  out.insert(out.end(), p.begin(), p.end());
                                                  return {};
                                              });
        ASSERT_TRUE(totals.ok()) << core_error_display(totals.error());
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(totals->failed_units, 0u);
        EXPECT_EQ(totals->sparse_units, c.sparse_units);
    }
}

TEST(CompressedStream, UnitSmallerThanClusterTakesOneClusterPerUnit) {
    Volume vol(8);
    Bytes a(kCluster, 'a'), b(kCluster, 'b'), c(kCluster, 'c');
    vol.put(1, a);
    vol.put(2, b);
    vol.put(3, c);
    // A 2,048-byte unit over 4,096-byte clusters gives one cluster per unit, so each unit takes
    // the first 2,048 bytes of its own cluster: 2,048 a, 2,048 b, then the last 1,904 from c.
    RecoverableFile f = compressed_file(6000, 2048, {mapped(0, 1, 3)});
    std::vector<std::string> warnings;
    auto r = read_compressed_stream(vol.source(), f, UINT64_MAX, warnings);
    ASSERT_TRUE(r.ok()) << display(r);
    Bytes want(2048, 'a');
    want.insert(want.end(), 2048, 'b');
    want.insert(want.end(), 6000 - 4096, 'c');
    EXPECT_EQ(r.value(), want);
}

TEST(CompressedStream, StoredUnitShorterThanItsLengthEndsEarly) {
    // A 6,000-byte unit over one 4,096-byte cluster: the unit is as long as what its cluster holds.
    Volume vol(4);
    Bytes a(kCluster, 'a');
    vol.put(1, a);
    // 6,000 / 4,096 gives 1 cluster per unit, so the stored path returns only the 4,096 bytes that
    // cluster holds.
    RecoverableFile f = compressed_file(6000, 6000, {mapped(0, 1, 1)});
    std::vector<std::string> warnings;
    auto r = read_compressed_stream(vol.source(), f, UINT64_MAX, warnings);
    ASSERT_TRUE(r.ok()) << display(r);
    // 4,096 from cluster 0; unit 1 lies past every run, so the stream ends there.
    EXPECT_EQ(r.value(), a);
}

TEST(CompressedStream, SourceAndSinkErrorsEndTheStream) {
    ThreeUnitFile t;
    auto faulty =
        std::make_shared<FaultyDevice>(t.vol.bytes, std::vector<FaultyDevice::Range>{{30 * kCluster + 100, 1}});
    ScanSource src = make_scan_source(VolumeInfo{}, faulty);
    std::vector<std::string> warnings;
    auto r = read_compressed_stream(src, t.file, UINT64_MAX, warnings);
    ASSERT_FALSE(r.ok());
    // A source read error is returned as is, not turned into a failed unit.
    EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
    EXPECT_EQ(r.error().io.os_code, 5);

    int calls = 0;
    auto s = decode_compressed_units(t.vol.source(), t.file, UINT64_MAX,
                                     [&](std::span<const uint8_t>) -> Result<void, CoreError> {
                                         ++calls;
                                         return err(CoreError::message("disk full"));
                                     });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "disk full");
    // The first emit, unit 0's decoded bytes, fails, and nothing further is sent.
    EXPECT_EQ(calls, 1);
}

// Forged sizes cost neither memory nor time: a 2 MiB cluster is read only as far as the decoder can
// reach for the bytes wanted, and a unit of millions of clusters is walked by runs.
TEST(CompressedStream, ForgedGeometryStaysBounded) {
    Bytes text = text_like(5000, 9);
    Bytes packed = testing::lznt1_compress(text);
    Volume vol(16);  // 64 KiB: far less than one claimed cluster
    vol.put(0, packed);
    const uint64_t big = uint64_t{2} << 20;
    // A 2 MiB cluster and a 4 MiB unit give 2 clusters per unit: cluster 0 mapped, cluster 1
    // sparse, so the unit is decoded from only what the decoder can reach for 5,000 bytes; reading
    // the whole claimed cluster would reach far past the 64 KiB volume.
    RecoverableFile f = compressed_file(5000, 2 * big, {DataRun{0, 0, 1, 0, big}, sparse(1, 1, big)});
    std::vector<std::string> warnings;
    auto r = read_compressed_stream(vol.source(), f, UINT64_MAX, warnings);
    ASSERT_TRUE(r.ok()) << display(r);
    EXPECT_EQ(r.value(), text);

    // One-byte clusters and a 512 MiB unit: 2^29 clusters per unit.
    RecoverableFile g = compressed_file(5000, uint64_t{512} << 20, {DataRun{0, 0, 60000, 0, 60000}});
    auto q = read_compressed_stream(vol.source(), g, UINT64_MAX, warnings);
    ASSERT_TRUE(q.ok()) << display(q);
    EXPECT_EQ(q.value(), text);
    // No warning across both reads: neither unit failed to decode.
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace bcx
