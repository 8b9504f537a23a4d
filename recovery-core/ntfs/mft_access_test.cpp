/*
 * Exercises MFT access against an in-memory volume whose $MFT is split into two four-cluster
 * fragments, and against a device that logs each read. Each test or table case builds its own
 * FragmentedMft and may edit its bytes before calling the functions under test. The cases cover:
 * record-0 parsing and its failures; reads that cross fragments or hit sparse, out-of-range or
 * faulty regions; record-by-record retry; run coverage; fallback runs; metadata stream limits; and
 * stream lookup by name.
 */
#include "ntfs/mft_access.h"

#include <gtest/gtest.h>

#include <functional>

#include <mutex>

#include "ntfs/test_builders.h"
#include "ntfs/volume_bitmap.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// Records every read; answers with zeros.
class RecordingDevice : public ByteDevice {
public:
    // One read_exact call as offset and length. Defaulted equality lets a test compare the whole
    // log with an expected vector.
    struct Read {
        uint64_t offset, length;
        bool operator==(const Read&) const = default;
    };
    // read_exact is const, so the log is mutable and guarded by the mutex. Answering zeros keeps
    // every read successful.
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        std::lock_guard lock(m_mutex);
        m_reads.push_back({offset, out.size()});
        std::fill(out.begin(), out.end(), 0);
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return std::nullopt; }
    // Returns a copy taken under the lock.
    std::vector<Read> reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<Read> m_reads;
};

// A resident attribute carrying a FileName value, with parent 5 unless another is given.
Attribute named(std::u16string name, uint64_t parent = 5) {
    FileName f;
    f.name = std::move(name);
    f.parent = parent;
    return resident_attribute(0x30, u"", file_name_value(f));
}

// Non-resident data spanning the volume's MFT pairs, with the allocated size of every MFT cluster.
// data_size is left free so cases can change what record 0 reports.
Attribute mft_data(const TinyVolume& v, uint64_t data_size) {
    NonResident d;
    d.pairs = v.mft_pairs();
    d.last_vcn = v.mft_clusters() - 1;
    d.allocated_size = v.mft_clusters() * TinyVolume::kCluster;
    d.data_size = data_size;
    return non_resident_attribute(d);
}

// $MFT in two fragments: records 0-3 at LCN 16, records 4-7 at LCN 40. Record 4 is a small file,
// record 6 is $Bitmap whose data is 20 bytes at LCN 60.
struct FragmentedMft {
    TinyVolume v{{{16, 4}, {40, 4}}};
    FragmentedMft() {
        RecordParams p;
        v.put_record(0, file_record(p, {named(u"$MFT"), mft_data(v, 8 * TinyVolume::kRecord)}));
        v.put_record(4, file_record(p, {named(u"file4.txt"), resident_attribute(0x80, u"", {'h', 'e', 'l', 'l', 'o'})}));
        NonResident bitmap;
        bitmap.pairs = {0x11, 0x01, 60, 0x00};
        bitmap.data_size = 20;
        v.put_record(6, file_record(p, {named(u"$Bitmap"), non_resident_attribute(bitmap)}));
        std::vector<uint8_t> bits(TinyVolume::kCluster);
        // The i x 7 pattern lets a test check one specific byte: byte 19 reads 133.
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 7);
        v.put_bytes(60 * TinyVolume::kCluster, bits);
    }
    // Parsed again on each call, so edits to v.bytes, such as the MFT LCN at offset 48, take
    // effect.
    NtfsBootSector boot() const { return parse_ntfs_boot_sector(v.bytes).value(); }
    ScanSource source() const { return memory_source(v.bytes); }
};

TEST(MftAccess, ReadsTheRunsOfRecordZero) {
    FragmentedMft m;
    auto runs = read_mft_data_runs(m.source(), m.boot());
    ASSERT_TRUE(runs.ok()) << core_error_display(runs.error());
    // Fields are vcn, lcn, clusters, byte_offset, byte_len: two 4-cluster runs of 4096 bytes, at
    // bytes 16384 and 40960.
    const std::vector<DataRun> want = {{0, 16, 4, 16 * 1024, 4 * 1024}, {4, 40, 4, 40 * 1024, 4 * 1024}};
    EXPECT_EQ(runs.value(), want);
    auto count = mft_record_count(m.source(), m.boot());
    ASSERT_TRUE(count.ok());
    // Data size 8 x 1024 over 1024-byte records gives 8.
    EXPECT_EQ(count.value(), 8u);
}

TEST(MftAccess, RecordZeroProblems) {
    struct Case {
        const char* name;
        std::function<void(FragmentedMft&)> change;
        std::optional<uint64_t> count;  // else mft_record_count fails with `error`
        std::string runs_error;
        std::string count_error = {};
    };
    // Overwriting byte 16384, the first byte of record 0, removes its FILE signature, so the count
    // falls back while the run read fails. Flipping byte 1022 fails the update sequence check for
    // both calls.
    const Case cases[] = {
        {"data size 1025 rounds up", [](FragmentedMft& m) {
             m.v.put_record(0, file_record({}, {named(u"$MFT"), mft_data(m.v, 1025)}));
         }, 2, ""},
        {"data size 0", [](FragmentedMft& m) {
             m.v.put_record(0, file_record({}, {named(u"$MFT"), mft_data(m.v, 0)}));
         }, 1'000'000, ""},
        {"no FILE record", [](FragmentedMft& m) { m.v.bytes[16 * 1024] = 'X'; }, 1'000'000,
         "MFT record 0 is not readable"},
        {"no unnamed $DATA", [](FragmentedMft& m) { m.v.put_record(0, file_record({}, {named(u"$MFT")})); },
         1'000'000, "$MFT data runs are not available"},
        {"torn record 0", [](FragmentedMft& m) { m.v.bytes[16 * 1024 + 1022] ^= 0xFF; }, std::nullopt,
         "update sequence check mismatch; record is torn or overwritten",
         "update sequence check mismatch; record is torn or overwritten"},
        {"MFT cluster beyond 64-bit offsets", [](FragmentedMft& m) { put64(m.v.bytes, 48, uint64_t{1} << 60); },
         std::nullopt, "MFT cluster number is out of range", "MFT cluster number is out of range"},
    };
    // A fresh fixture per case keeps one case's edits out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentedMft m;
        c.change(m);
        auto runs = read_mft_data_runs(m.source(), m.boot());
        if (c.runs_error.empty()) {
            EXPECT_TRUE(runs.ok());
        } else {
            ASSERT_FALSE(runs.ok());
            EXPECT_EQ(runs.error().kind, CoreErrorKind::InvalidNtfs);
            EXPECT_EQ(runs.error().text, c.runs_error);
        }
        auto count = mft_record_count(m.source(), m.boot());
        if (c.count) {
            ASSERT_TRUE(count.ok()) << core_error_display(count.error());
            EXPECT_EQ(count.value(), *c.count);
        } else {
            ASSERT_FALSE(count.ok());
            EXPECT_EQ(count.error().text, c.count_error);
        }
    }
}

TEST(MftAccess, DeviceErrorsAndBadGeometryAreReturned) {
    FragmentedMft m;
    // The failing range is the first byte of record 0, so even reading the runs returns the
    // device's Io error.
    const ScanSource faulty =
        make_scan_source(VolumeInfo{}, std::make_shared<FaultyDevice>(m.v.bytes, std::vector<FaultyDevice::Range>{{16 * 1024, 1}}));
    auto runs = read_mft_data_runs(faulty, m.boot());
    ASSERT_FALSE(runs.ok());
    EXPECT_EQ(runs.error().kind, CoreErrorKind::Io);
    EXPECT_EQ(runs.error().io.os_code, 5);

    NtfsBootSector zero_cluster = m.boot();
    // Zero sectors per cluster fails the geometry check before any read.
    zero_cluster.sectors_per_cluster = 0;
    auto count = mft_record_count(m.source(), zero_cluster);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().text, "sectors per cluster is 0");
}

TEST(MftAccess, ReadsRecordsThroughTheFragments) {
    FragmentedMft m;
    auto runs = read_mft_data_runs(m.source(), m.boot()).value();
    std::vector<uint8_t> buffer(1024);
    // Record 4 is virtual offset 4096, the first byte of the second run, so this read lands at LCN
    // 40.
    auto e = read_mft_record(m.source(), m.boot(), runs, 4, buffer);
    ASSERT_TRUE(e.ok()) << core_error_display(e.error());
    ASSERT_TRUE(e.value());
    EXPECT_EQ(e.value()->record_number, 4u);
    EXPECT_EQ(e.value()->file_name->name, "file4.txt");
    EXPECT_EQ(e.value()->resident_data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));

    auto empty = read_mft_record(m.source(), m.boot(), runs, 3, buffer);  // zeros: no FILE record
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty.value());

    // Record 8 starts at 8192, the end of both runs together.
    auto past = read_mft_record(m.source(), m.boot(), runs, 8, buffer);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().text, "MFT virtual offset is outside data runs");

    std::vector<uint8_t> small(1023);
    auto too_small = read_mft_record(m.source(), m.boot(), runs, 4, small);
    ASSERT_FALSE(too_small.ok());
    EXPECT_EQ(too_small.error().text, "MFT record buffer is too small");
}

TEST(MftAccess, ABatchThatCrossesARunIsOneReadPerRun) {
    // 4096-byte clusters; runs of 64 and 32 clusters.
    auto device = std::make_shared<RecordingDevice>();
    const ScanSource source = make_scan_source(VolumeInfo{}, device);
    const std::vector<DataRun> runs = {{0, 100, 64, 100 * 4096, 64 * 4096}, {64, 500, 32, 500 * 4096, 32 * 4096}};
    std::vector<uint8_t> dest(8192);
    // The start is one cluster before the first run ends, so the 8192 bytes split into one read at
    // the end of the first run and one at the start of the second.
    ASSERT_TRUE(read_mft_records_at(source, 512, 8, runs, 64 * 4096 - 4096, dest).ok());
    const std::vector<RecordingDevice::Read> want = {{(100 + 63) * 4096, 4096}, {500 * 4096, 4096}};
    EXPECT_EQ(device->reads(), want);

    // 64 + 32 clusters end the stream at 96 x 4096, so one byte there lies in no run.
    auto outside = read_mft_records_at(source, 512, 8, runs, 96 * 4096, std::span<uint8_t>(dest).first(1));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().text, "MFT virtual offset is outside data runs");

    // Nothing to read: no device access at all.
    ASSERT_TRUE(read_mft_records_at(source, 512, 8, runs, 96 * 4096, {}).ok());
    // Still only the two earlier reads, because an empty dest returns before touching the device.
    EXPECT_EQ(device->reads().size(), 2u);
}

TEST(MftAccess, SparseMftRunIsNotReadable) {
    const ScanSource source = make_scan_source(VolumeInfo{}, std::make_shared<RecordingDevice>());
    const std::vector<DataRun> runs = {{0, 10, 4, 10 * 1024, 4096}, {4, std::nullopt, 4, std::nullopt, 4096}};
    std::vector<uint8_t> dest(2048);
    // With 1 KiB clusters the first run ends at 4096. 2048 bytes from 3072 read 1024 of it, then
    // reach the sparse run.
    auto r = read_mft_records_at(source, 512, 2, runs, 3 * 1024, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "sparse $MFT data run is not readable");
}

TEST(MftAccess, FailedBatchCanBeRetriedRecordByRecord) {
    FragmentedMft m;
    // Record 5 sits in the second fragment at LCN 41.
    const ScanSource faulty = make_scan_source(
        VolumeInfo{}, std::make_shared<FaultyDevice>(m.v.bytes, std::vector<FaultyDevice::Range>{{41 * 1024 + 100, 1}}));
    const auto boot = m.boot();
    // Record 0 is clear of the failing byte, so the runs still read.
    auto runs = read_mft_data_runs(faulty, boot).value();
    std::vector<uint8_t> batch(8 * 1024);
    // The 8 KiB batch touches record 5 and fails as a whole.
    auto whole = read_mft_records_at(faulty, boot.bytes_per_sector, boot.sectors_per_cluster, runs, 0, batch);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().kind, CoreErrorKind::Io);

    std::vector<uint64_t> readable;
    // Reading one record at a time isolates the failure to record 5.
    for (uint64_t k = 0; k < 8; ++k) {
        std::vector<uint8_t> one(1024);
        if (read_mft_record_bytes(faulty, boot, runs, k, one).ok()) readable.push_back(k);
    }
    EXPECT_EQ(readable, (std::vector<uint64_t>{0, 1, 2, 3, 4, 6, 7}));
}

TEST(MftAccess, RecordsCoveredByTheRuns) {
    NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 2;  // 1 KiB clusters
    boot.total_sectors = 100;
    boot.clusters_per_file_record = -12;  // 4 KiB records
    // Non-sparse runs sit at LCN 50 + vcn. Sparse ones keep no LCN or offset.
    auto run = [](uint64_t vcn, uint64_t clusters, bool sparse = false) {
        DataRun r{vcn, std::nullopt, clusters, std::nullopt, clusters * 1024};
        if (!sparse) r.lcn = 50 + vcn, r.byte_offset = (50 + vcn) * 1024;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        uint64_t records;
    };
    // Out-of-order runs still chain because the walk looks runs up by position. 10 clusters hold
    // two whole 4 KiB records. A list starting at VCN 4 covers nothing, since position 0 lies in
    // no run.
    const Case cases[] = {
        {"no runs", {}, 0},
        {"two contiguous runs", {run(0, 8), run(8, 8)}, 4},
        {"listed out of order", {run(8, 8), run(0, 8)}, 4},
        {"gap after the first run", {run(0, 8), run(9, 7)}, 2},
        {"sparse run in the middle", {run(0, 8), run(8, 8, true), run(16, 8)}, 2},
        {"partial last record", {run(0, 10)}, 2},
        {"starts past VCN 0", {run(4, 8)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mft_records_covered(c.runs, boot), c.records);
    }
}

TEST(MftAccess, FallbackRun) {
    FragmentedMft m;
    const auto boot = m.boot();  // 1 KiB clusters and records
    struct Case {
        uint64_t bytes, clusters, byte_len;
    };
    // 0 and 100 bytes are lifted to one cluster and one record. 1025 bytes take two clusters but
    // keep byte_len 1025.
    for (const Case& c : {Case{0, 1, 1024}, Case{7 * 1024, 7, 7 * 1024}, Case{1025, 2, 1025}, Case{100, 1, 1024}}) {
        SCOPED_TRACE(c.bytes);
        const auto runs = fallback_mft_runs(boot, c.bytes);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], (DataRun{0, 16, c.clusters, 16 * 1024, c.byte_len}));
    }
}

TEST(MftAccess, ReadMetadataStream) {
    FragmentedMft m;
    const auto boot = m.boot();
    const auto src = m.source();
    auto runs = read_mft_data_runs(src, boot).value();
    std::vector<uint8_t> buffer(1024);
    // Record 6 is $Bitmap: one cluster at LCN 60 with data size 20.
    const MftEntry bitmap = *read_mft_record(src, boot, runs, 6, buffer).value();

    auto twenty = read_metadata_stream(src, bitmap, bitmap.data_size);
    ASSERT_TRUE(twenty.ok());
    ASSERT_EQ(twenty->size(), 20u);
    // 19 x 7 = 133, the byte written at 60 x 1024 + 19.
    EXPECT_EQ((*twenty)[19], static_cast<uint8_t>(19 * 7));

    // A zero budget returns empty before any run is read.
    EXPECT_TRUE(read_metadata_stream(src, bitmap, 0).value().empty());
    // The stream is not capped at data size 20, so the one 1024-byte cluster comes back whole.
    EXPECT_EQ(read_metadata_stream(src, bitmap, 1 << 20).value().size(), 1024u);  // the runs end first

    MftEntry resident;
    resident.resident_data = std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(read_metadata_stream(src, resident, 4).value(), (std::vector<uint8_t>{0, 1, 2, 3}));

    MftEntry holey = bitmap;
    holey.data_runs.push_back(DataRun{1, std::nullopt, 1, std::nullopt, 1024});
    EXPECT_EQ(read_metadata_stream(src, holey, 1024).value().size(), 1024u);  // the hole is not reached
    // One byte more than the first run holds reaches the hole and fails.
    auto sparse = read_metadata_stream(src, holey, 1025);
    ASSERT_FALSE(sparse.ok());
    EXPECT_EQ(sparse.error().text, "sparse data run in NTFS metadata file");

    MftEntry beyond = bitmap;
    // With the run moved to 1 TiB, the first 1 MiB piece is read far past the in-memory bytes. The
    // call returns an Io error after sizing only that piece.
    beyond.data_runs[0].byte_offset = uint64_t{1} << 40;
    beyond.data_runs[0].byte_len = uint64_t{1} << 40;  // a damaged run must not size a 1 TiB buffer
    auto failed = read_metadata_stream(src, beyond, UINT64_MAX);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, CoreErrorKind::Io);
}

TEST(MftAccess, FindNamedStreamIgnoresAsciiCase) {
    const std::vector<NamedStream> streams = {{"$j", {}, std::vector<uint8_t>{1}, 1},
                                              {"$Max", {}, std::vector<uint8_t>{2}, 1},
                                              {"$J", {{0, 9, 1, 9 * 4096, 4096}}, std::nullopt, 4096}};
    // Both "$j" and "$J" match, in list order, while "$Max" does not.
    const auto found = find_named_stream(streams, "$J");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], streams[0]);
    EXPECT_EQ(found[1], streams[2]);
    // A longer name does not match as a prefix.
    EXPECT_TRUE(find_named_stream(streams, "$Jx").empty());
}

TEST(VolumeBitmap, NoLiveBitmapOnThisSystem) {
    VolumeInfo volume;
    volume.id = "/dev/sdb1";
    // Asks for the live bitmap of a volume given by device path and expects RawVolumeUnsupported.
    auto r = read_volume_bitmap(volume, FragmentedMft{}.boot());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CoreErrorKind::RawVolumeUnsupported);
}

}  // namespace
}  // namespace bcx
