/*
 * Tests for the residual record scan. Each test builds a byte image with NTFS records placed at
 * chosen offsets. It then runs either scan_residual_range on one span or one of the two whole-pass
 * entry points, over a memory source or a device that fails, throws or logs its reads. The checks
 * cover which signatures become entries and rows, how batches fill, which bytes are skipped or
 * reported unreadable, how work splits across workers, how progress adds up, and how a stop ends a
 * pass. CountingDevice and reads_by_thread record every read with its thread, so the tests can
 * check each worker's span.
 */
#include "ntfs/residual_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "disk/byte_device.h"
#include "ntfs/test_builders.h"
#include "tests/support/fixture.h"
#include "tests/support/stop_at_failed_read.h"

namespace bcx {
namespace {

using namespace ntfs_test;

constexpr uint64_t kMiB = 1024 * 1024;

// Makes the boot sector describe a volume of exactly `bytes` bytes; for example, 3 MiB gives 6144
// sectors of 512.
NtfsBootSector boot_of(uint64_t bytes) {
    NtfsBootSector b = boot_4k();
    b.total_sectors = bytes / 512;
    return b;
}

// A deleted file's record (or a directory's), with a small resident $DATA.
std::vector<uint8_t> record(std::u16string name, uint64_t parent, uint32_t own_number, uint16_t flags = 0) {
    // The record carries a $FILE_NAME (type 0x30) that names its parent and sizes, and a five-byte
    // resident $DATA (type 0x80). An own_number of 0 leaves the header number unset, so the scan
    // derives the number from the offset instead.
    FileName f;
    f.name = std::move(name);
    f.parent = parent;
    f.data_size = 5;
    f.allocated_size = 8;
    RecordParams p;
    p.flags = flags;
    p.record_number = own_number;
    return file_record(p, {resident_attribute(0x30, u"", file_name_value(f)),
                           resident_attribute(0x80, u"", {'h', 'e', 'l', 'l', 'o'})});
}

// Overwrites in place with no bounds check; the caller keeps at + bytes.size() within the volume.
void put(std::vector<uint8_t>& volume, uint64_t at, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
}

// Everything one span search leaves behind: the entries returned, each batch handed to on_batch,
// and the span state with its partial batch and directory names.
struct Found {
    ResidualEntryList entries;
    std::vector<std::vector<RecoverableFile>> batches;
    ResidualSpanState state;
};

// Runs a single span with a fresh stop flag and no position callback. A failed result is flagged
// through EXPECT and leaves the entry list empty.
Found search(const ScanSource& source, const NtfsBootSector& boot, uint64_t start, uint64_t end,
             std::vector<ByteRange> skip = {}, std::optional<ByteRange> accept = std::nullopt) {
    Found f;
    const StopFlag stop = new_stop_flag();
    auto r = scan_residual_range(source, boot, skip, start, end, accept, stop, f.state,
                                 [&](std::vector<RecoverableFile> b) { f.batches.push_back(std::move(b)); }, {});
    EXPECT_TRUE(r.ok());
    if (r.ok()) f.entries = std::move(r).value();
    return f;
}

std::vector<uint64_t> offsets_of(const ResidualEntryList& entries) {
    std::vector<uint64_t> out;
    for (const auto& e : entries) out.push_back(e.record_offset);
    return out;
}

// The span ends 600 bytes before the image does, so cut.jpg's signature lies inside the span while
// its 1024-byte record runs 424 bytes past the end.
TEST(ResidualSearch, FindsRecordsAcrossReadsAndAtAnyByte) {
    std::vector<uint8_t> v(3 * kMiB, 0);
    put(v, 4096, record(u"Photos", 5, 70, 0x03));          // a directory in use: a name, no row
    put(v, kMiB - 300, record(u"straddle.jpg", 70, 71));    // across the first read boundary
    put(v, kMiB + 4096 + 3, record(u"odd.jpg", 70, 0));     // not sector aligned; number from offset
    put(v, 2 * kMiB, record(u"live.jpg", 70, 73, 0x01));   // in use: an entry, no row
    std::memcpy(v.data() + 2 * kMiB + 8192, "file", 4);     // lower case: not a signature
    put(v, 3 * kMiB - 1024, record(u"cut.jpg", 70, 74));    // runs past the span end
    const ScanSource source = memory_source(v);
    const NtfsBootSector boot = boot_of(v.size());
    // The span is cut 600 bytes short of the image, so the record at 3 MiB - 1024 does not fit
    // inside it.
    Found f = search(source, boot, 0, v.size() - 600);
    // Entries include records that are in use (Photos and live.jpg). They leave out the lower-case
    // "file" bytes and the cut record.
    EXPECT_EQ(offsets_of(f.entries), (std::vector<uint64_t>{4096, kMiB - 300, kMiB + 4096 + 3, 2 * kMiB}));
    // odd.jpg has header number 0, so its number comes from the offset: (1048576 + 4099) / 1024 =
    // 1028, with 3 bytes left over.
    EXPECT_EQ(f.entries[2].record_number, (kMiB + 4096 + 3) / 1024);
    // Only two rows were built, which is fewer than the 8 that fill a batch, so on_batch was never
    // called and both rows wait in state.batch.
    EXPECT_TRUE(f.batches.empty());
    ASSERT_EQ(f.state.batch.size(), 2u);
    // The path goes through the names map: parent 70 is the Photos directory record, whose parent
    // is 5.
    EXPECT_EQ(f.state.batch[0].path, "\\Photos\\straddle.jpg");
    EXPECT_EQ(f.state.batch[0].id, fmt::format("mft-carved-{}", kMiB - 300));
    EXPECT_EQ(f.state.batch[0].source, DiscoverySource::MftCarved);
    EXPECT_EQ(f.state.names.at(70).name, "Photos");
}

// Nine deleted records sit at 8 KiB steps of 1 KiB. Two current-MFT records lie inside the skipped
// ranges, and one record lies in the gap between those ranges.
TEST(ResidualSearch, BatchesOfEightAndTheCurrentMftSkipped) {
    std::vector<uint8_t> v(kMiB, 0);
    for (uint32_t i = 0; i < 9; ++i) put(v, 8192 + i * 1024, record(u"f" + std::u16string(1, u'a' + i), 5, 100 + i));
    // Two extents of a current MFT: both are passed over, also the free space between them.
    put(v, 64 * 1024, record(u"current1.txt", 5, 30));
    put(v, 200 * 1024, record(u"between.txt", 5, 31));
    put(v, 400 * 1024, record(u"current2.txt", 5, 32));
    const ScanSource source = memory_source(v);
    const std::vector<DataRun> mft = {DataRun{0, 16, 4, 64 * 1024, 16 * 1024}, DataRun{4, 100, 4, 400 * 1024, 16 * 1024}};
    // With 32 records of 1 KiB, the first run holds 16 KiB and the rest comes from the second,
    // giving the skip ranges [64 KiB, 80 KiB) and [400 KiB, 416 KiB).
    Found f = search(source, boot_of(v.size()), 0, v.size(), current_mft_ranges(mft, 32, 1024));
    // That leaves ten rows: 9 deleted records plus between.txt. Eight of them fill one batch, and
    // two remain.
    ASSERT_EQ(f.batches.size(), 1u);
    EXPECT_EQ(f.batches[0].size(), 8u);
    EXPECT_EQ(f.state.batch.size(), 2u) << "the ninth and the record between the extents";
    // Records whose signature lies in a skipped range are not even entries; only the ten rows
    // remain.
    EXPECT_EQ(f.entries.size(), 10u);
    // For 20 records, 20 KiB are needed: 16 KiB come from the first run and the remaining 4096
    // bytes from the start of the second.
    EXPECT_EQ(current_mft_ranges(mft, 20, 1024), (std::vector<ByteRange>{{64 * 1024, 16 * 1024}, {400 * 1024, 4096}}));
}

TEST(ResidualSearch, UnreadableBytesAreSkippedNotTheRestOfTheSpan) {
    std::vector<uint8_t> v(3 * kMiB, 0);
    put(v, 4096, record(u"before.txt", 5, 40));
    put(v, kMiB + 64 * 1024, record(u"after_bad.txt", 5, 41));   // in the chunk with the bad spot
    put(v, 2 * kMiB + 4096, record(u"later.txt", 5, 42));
    // Only the 4 KiB at 1 MiB + 8 KiB fails. The 1 MiB chunk holding it fails as a whole and is
    // then retried unit by unit, so only that one unit is lost.
    auto device = std::make_shared<FaultyDevice>(v, std::vector<FaultyDevice::Range>{{kMiB + 8192, 4096}});
    VolumeInfo vol;
    vol.id = "faulty";
    const ScanSource source = make_scan_source(vol, device);
    std::vector<std::string> warnings;
    const StopFlag stop = new_stop_flag();
    // Fields in order: no byte limit, nothing skipped, one worker, no progress and no flush
    // callbacks, and warnings collected.
    ResidualScanRequest request{source, boot_of(v.size()), std::nullopt, {}, 1, stop, {}, {}, &warnings};
    auto rows = scan_residual_mft_full_volume(request);
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> names;
    for (const auto& r : rows.value()) names.push_back(r.name);
    // after_bad.txt lies in the same 1 MiB chunk as the bad spot, yet it is still found.
    EXPECT_EQ(names, (std::vector<std::string>{"before.txt", "after_bad.txt", "later.txt"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("could not read 4096 bytes"), std::string::npos) << warnings[0];
}

TEST(ResidualScan, UnreadablePiecesWithNoReadByteBetweenAreOneArea) {
    const auto text = [](uint64_t bytes, uint64_t from, uint64_t to) {
        return fmt::format("Residual MFT record scan could not read {} bytes between offsets {} and {}; the rest of "
                           "the range was searched",
                           bytes, from, to);
    };
    // Free ranges of 4 KiB with allocated clusters between them, then one long free range.
    const std::vector<ByteRange> searched = {{0, 4096}, {12288, 4096}, {24576, 4096}, {40960, 65536}};
    struct Case {
        const char* name;
        std::vector<ByteRange> pieces;
        std::vector<std::string> warnings;
    };
    // Trace of the third case: 12288–16384, 24576–28672 and 40960–106496 have only unsearched
    // bytes between them. They form one area of 4096 + 4096 + 65536 = 73728 bytes, from 12288 to
    // 106496.
    const Case cases[] = {
        {"nothing unreadable", {}, {}},
        {"one piece", {{12288, 4096}}, {text(4096, 12288, 16384)}},
        {"free ranges apart, only allocated space between: one area, in any order",
         {{24576, 4096}, {12288, 4096}, {40960, 65536}}, {text(73728, 12288, 106496)}},
        {"a free range read between them: two areas",
         {{0, 4096}, {24576, 4096}}, {text(4096, 0, 4096), text(4096, 24576, 28672)}},
        {"pieces of one range touching", {{40960, 512}, {41472, 512}}, {text(1024, 40960, 41984)}},
        {"pieces of one range with read bytes between", {{40960, 512}, {50000, 512}},
         {text(512, 40960, 41472), text(512, 50000, 50512)}},
    };
    // Each case runs under its own trace name, so a failure says which case failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unreadable_area_warnings(c.pieces, searched), c.warnings);
    }
}

TEST(ResidualScan, SplitFreeRanges) {
    const std::vector<ByteRange> five = {{0, 10}, {20, 1}, {30, 1}, {40, 1}, {50, 1}};
    // {0,10} goes to bucket 0, which then holds 10. Each later one-byte range goes to bucket 1,
    // whose load (1, 2, 3) stays below 10.
    EXPECT_EQ(split_free_ranges_for_workers(five, 2),
              (std::vector<std::vector<ByteRange>>{{{0, 10}}, {{20, 1}, {30, 1}, {40, 1}, {50, 1}}}));
    // A count of 0 is raised to 1, so all three ranges land in a single bucket.
    EXPECT_EQ(split_free_ranges_for_workers({{0, 1}, {5, 1}, {9, 1}}, 0).size(), 1u);
}

TEST(ResidualScan, NoFreeRangeReportsNothingDone) {
    const std::vector<uint8_t> v(kMiB, 0);
    const ScanSource source = memory_source(v);
    const StopFlag stop = new_stop_flag();
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    ResidualScanRequest request{source, boot_of(v.size()), std::nullopt, {}, 4, stop,
                                [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); }, {}, nullptr};
    // 256 clusters of 4096 bytes cover the whole 1 MiB as allocated, which leaves no free range at
    // all.
    const AllocationBitmap all_used = new_allocation_bitmap(256, 4096, 0, true);
    auto rows = scan_residual_mft_unallocated(request, all_used);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows.value().empty());
    // The only report is 0 done out of a total of 1, not 0 out of 0.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
}

// A device whose reads past a point throw, as a fault inside a worker might.
class ThrowingDevice : public MemoryDevice {
public:
    ThrowingDevice(std::vector<uint8_t> bytes, uint64_t from) : MemoryDevice(std::move(bytes)), m_from(from) {}
    // Reads at or past m_from throw instead of returning an error, so the failure leaves a worker
    // as an exception.
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= m_from) throw std::runtime_error("device fault");
        return MemoryDevice::read_exact(offset, out);
    }

private:
    uint64_t m_from;
};

// 130 MiB is above kResidualParallelBytes (128 MiB), so two workers really do split the volume, at
// 65 MiB.
TEST(ResidualScan, ParallelSlicesMatchTheSequentialScan) {
    // 130 MiB and two workers: two slices of 65 MiB.
    const uint64_t size = 130 * kMiB, half = size / 2;
    std::vector<uint8_t> v(size, 0);
    put(v, 4096, record(u"Docs", 5, 80, 0x02));                    // a directory (deleted)
    put(v, half - 1, record(u"edge_before.txt", 80, 81));          // starts in slice 0, ends in slice 1
    // Slice 0 reads a window past its end, so both slices see the signature at half + 1023. The
    // parallel result must still hold it only once.
    put(v, half + 1023, record(u"edge_at.txt", 80, 82));           // in slice 1, within slice 0's read-ahead
    put(v, size - 4 * kMiB, record(u"late.txt", 80, 83));
    put(v, 2 * kMiB, record(u"free_range.txt", 80, 84));
    const NtfsBootSector boot = boot_of(size);
    const StopFlag stop = new_stop_flag();
    std::vector<std::string> paths[2];
    size_t flushed[2] = {0, 0};
    // The same image is scanned with one worker, then with two. Paths are sorted, because the
    // order of rows may differ between the runs.
    for (uint64_t workers : {1, 2}) {
        const ScanSource source = memory_source(v);
        ResidualScanRequest request{source, boot, std::nullopt, {}, workers, stop, {},
                                    [&](std::vector<RecoverableFile> b) { flushed[workers - 1] += b.size(); }, nullptr};
        auto rows = scan_residual_mft_full_volume(request);
        ASSERT_TRUE(rows.ok());
        for (const auto& r : rows.value()) paths[workers - 1].push_back(r.path);
        std::sort(paths[workers - 1].begin(), paths[workers - 1].end());
    }
    EXPECT_EQ(paths[0], paths[1]);
    // The Docs directory record gives the path prefix but does not become a row itself.
    EXPECT_EQ(paths[1], (std::vector<std::string>{"\\Docs\\edge_at.txt", "\\Docs\\edge_before.txt",
                                                  "\\Docs\\free_range.txt", "\\Docs\\late.txt"}));
    // All four rows reached the flush callback even though no batch of 8 filled.
    EXPECT_EQ(flushed[1], 4u);

    // The same volume's free space in two ranges, one per worker.
    {
        const ScanSource source = memory_source(v);
        // Clusters 0, 1 and half/4096 + 10 are allocated. The free space is therefore [8192, half
        // + 40960) and [half + 45056, size), two ranges for two workers.
        AllocationBitmap bitmap = new_allocation_bitmap(size / 4096, 4096, 0, false);
        bitmap.set_allocated(0, true);
        bitmap.set_allocated(1, true);
        bitmap.set_allocated(half / 4096 + 10, true);
        ResidualScanRequest request{source, boot, std::nullopt, {}, 2, stop, {}, {}, nullptr};
        auto rows = scan_residual_mft_unallocated(request, bitmap);
        ASSERT_TRUE(rows.ok());
        EXPECT_EQ(rows.value().size(), 4u) << "the directory's own record lies in used space";
    }

    // A worker that throws fails the pass; every thread is joined.
    {
        // The throw point lies at 73 MiB, inside the second slice, so one worker fails while the
        // other finishes.
        const ScanSource source = make_scan_source(VolumeInfo{}, std::make_shared<ThrowingDevice>(v, half + 8 * kMiB));
        ResidualScanRequest request{source, boot, std::nullopt, {}, 2, stop, {}, {}, nullptr};
        auto rows = scan_residual_mft_full_volume(request);
        ASSERT_FALSE(rows.ok());
        // The exception comes back as an error result with this text rather than escaping the
        // scan.
        EXPECT_EQ(rows.error().text, "parallel residual MFT worker panicked");
    }

    // Stopped before the first chunk.
    {
        // The stop is requested before the scan starts, and the pass returns Stopped, not an empty
        // success.
        const StopFlag stopped = new_stop_flag();
        stopped.request_stop();
        const ScanSource source = memory_source(v);
        ResidualScanRequest request{source, boot, std::nullopt, {}, 2, stopped, {}, {}, nullptr};
        auto rows = scan_residual_mft_full_volume(request);
        ASSERT_FALSE(rows.ok());
        EXPECT_TRUE(rows.error().is_stopped());
    }
}


// Every read a scan makes: where, how much, and on which thread. Reads past `zeros_from` give zeros
// without holding them, so large volumes cost no memory.
class CountingDevice : public MemoryDevice {
public:
    struct Read {
        uint64_t offset;
        uint64_t length;
        std::thread::id thread;
    };
    // Bytes from the given vector back the first part of the device; everything from m_zeros_from
    // to m_size reads as zeros.
    CountingDevice(std::vector<uint8_t> bytes, uint64_t size)
        : MemoryDevice(std::move(bytes)), m_zeros_from(MemoryDevice::bytes().size()), m_size(size) {}
    explicit CountingDevice(uint64_t size) : CountingDevice({}, size) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        {
            std::lock_guard lock(m_mutex);
            m_reads.push_back({offset, out.size(), std::this_thread::get_id()});
        }
        // Written as two comparisons so that offset + length cannot overflow. A read that falls
        // even partly past m_size fails as a short read.
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        if (offset + out.size() <= m_zeros_from) return MemoryDevice::read_exact(offset, out);
        // A read that straddles m_zeros_from is zeroed in full, and then its head is filled from
        // the held bytes.
        std::memset(out.data(), 0, out.size());
        if (offset < m_zeros_from) return MemoryDevice::read_exact(offset, out.first(m_zeros_from - offset));
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }
    std::vector<Read> reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    uint64_t m_zeros_from;
    uint64_t m_size;
    mutable std::mutex m_mutex;
    mutable std::vector<Read> m_reads;
};

// The reads of each thread, in the order made, keyed by thread.
std::map<std::thread::id, std::vector<CountingDevice::Read>> reads_by_thread(const CountingDevice& device) {
    std::map<std::thread::id, std::vector<CountingDevice::Read>> out;
    for (const auto& r : device.reads()) out[r.thread].push_back(r);
    return out;
}

TEST(ResidualScan, ReadsByModeAndLimit) {
    struct Case {
        const char* what;
        uint64_t volume;
        std::optional<uint64_t> max_bytes;
        uint64_t workers;
        size_t threads;                                   // threads that read (0: no read at all)
        std::vector<std::pair<uint64_t, uint64_t>> spans;  // [start, end) each reading thread covers
    };
    const uint64_t window = 4096;
    // A 4096-byte window explains the third case's spans: slice 0 ends at 64 MiB + 4096, and slice
    // 1 starts at 64 MiB - 4096.
    const std::vector<Case> cases = {
        {"a limit of 0 reads nothing", 8 * kMiB, 0, 1, 0, {}},
        {"100 MiB with four workers runs in the calling thread", 100 * kMiB, std::nullopt, 4, 1, {{0, 100 * kMiB}}},
        {"128 MiB with two workers: two slices of 64 MiB, each read past its end by the window", 128 * kMiB,
         std::nullopt, 2, 2, {{0, 64 * kMiB + window}, {64 * kMiB - window, 128 * kMiB}}},
        {"the limit cuts the volume", 8 * kMiB, 3 * kMiB + 5, 1, 1, {{0, 3 * kMiB + 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty device reads as zeros, so no rows are expected and only the reads themselves
        // are checked.
        auto device = std::make_shared<CountingDevice>(c.volume);
        const ScanSource source = make_scan_source(VolumeInfo{}, device);
        const StopFlag stop = new_stop_flag();
        size_t progress_calls = 0;
        ResidualScanRequest request{source, boot_of(c.volume), c.max_bytes, {}, c.workers, stop,
                                    [&](uint64_t, uint64_t) { ++progress_calls; }, {}, nullptr};
        auto rows = scan_residual_mft_full_volume(request);
        ASSERT_TRUE(rows.ok());
        EXPECT_TRUE(rows.value().empty());
        // A limit of 0 means no read and no progress report at all.
        if (c.threads == 0) {
            EXPECT_TRUE(device->reads().empty());
            EXPECT_EQ(progress_calls, 0u);
            continue;
        }
        const auto by_thread = reads_by_thread(*device);
        ASSERT_EQ(by_thread.size(), c.threads);
        // A scan with one reading thread reads on the caller's thread. With two, neither of them
        // is the caller.
        EXPECT_EQ(by_thread.count(std::this_thread::get_id()), c.threads == 1 ? 1u : 0u);
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const auto& [thread, reads] : by_thread) {
            // At most 1 MiB at a time, each read where the last one ended.
            for (size_t i = 0; i < reads.size(); ++i) {
                EXPECT_LE(reads[i].length, kResidualReadBytes);
                // Reads never overlap or leave gaps within one thread, so the first and last reads
                // bound that thread's span.
                if (i > 0) EXPECT_EQ(reads[i].offset, reads[i - 1].offset + reads[i - 1].length);
            }
            spans.emplace_back(reads.front().offset, reads.back().offset + reads.back().length);
        }
        std::sort(spans.begin(), spans.end());
        EXPECT_EQ(spans, c.spans);
    }
}

TEST(ResidualScan, NoFreeRangeReadsNothing) {
    auto device = std::make_shared<CountingDevice>(kMiB);
    const ScanSource source = make_scan_source(VolumeInfo{}, device);
    const StopFlag stop = new_stop_flag();
    ResidualScanRequest request{source, boot_of(kMiB), std::nullopt, {}, 2, stop, {}, {}, nullptr};
    ASSERT_TRUE(scan_residual_mft_unallocated(request, new_allocation_bitmap(256, 4096, 0, true)).ok());
    // With the bitmap fully allocated, not a single read is made.
    EXPECT_TRUE(device->reads().empty());
}

// The progress shown while workers run is the sum of each worker's latest figure.
TEST(ResidualScan, ProgressSumsTheWorkersFigures) {
    const uint64_t size = 140 * kMiB;
    const NtfsBootSector boot = boot_of(size);
    const StopFlag stop = new_stop_flag();
    struct Mode {
        const char* what;
        bool unallocated;
    };
    for (const Mode mode : {Mode{"full volume", false}, Mode{"free ranges", true}}) {
        SCOPED_TRACE(mode.what);
        const ScanSource source = make_scan_source(VolumeInfo{}, std::make_shared<CountingDevice>(size));
        std::vector<std::pair<uint64_t, uint64_t>> progress;
        ResidualScanRequest request{source, boot, std::nullopt, {}, 2, stop,
                                    [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); }, {}, nullptr};
        // Free: the first 100 MiB and the last 32 MiB, one bucket each.
        AllocationBitmap bitmap = new_allocation_bitmap(size / 4096, 4096, 0, false);
        // Clusters from 100 MiB to 108 MiB are allocated. The free space is 100 MiB + 32 MiB = 132
        // MiB, which becomes the total in free-range mode.
        for (uint64_t c = 100 * kMiB / 4096; c < 108 * kMiB / 4096; ++c) bitmap.set_allocated(c, true);
        const uint64_t total = mode.unallocated ? 132 * kMiB : size;
        auto rows = mode.unallocated ? scan_residual_mft_unallocated(request, bitmap) : scan_residual_mft_full_volume(request);
        ASSERT_TRUE(rows.ok());
        ASSERT_FALSE(progress.empty());
        // Each report carries the same total, and the done figure never falls even while two
        // workers interleave.
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].second, total);
            if (i > 0) EXPECT_GE(progress[i].first, progress[i - 1].first) << i;
        }
        EXPECT_EQ(progress.back().first, total);
        // Each worker's share is below the total, so only a sum reaches it; and the first figures
        // are one chunk, not a worker's share.
        EXPECT_LE(progress.front().first, kResidualReadBytes);
        // Chunks of both workers were counted: one report per chunk and a few at each span's end.
        EXPECT_GE(progress.size(), total / kResidualReadBytes);
    }
}

// A stop requested between chunks: the chunk under way finishes, no further chunk is read, and rows
// not yet handed off are dropped.
TEST(ResidualScan, StopInTheMiddleOfTheChunks) {
    std::vector<uint8_t> v(6 * kMiB, 0);
    // One record sits at 8 KiB into each of the six MiBs, so each 1 MiB chunk holds exactly one.
    for (uint32_t i = 0; i < 6; ++i) put(v, i * kMiB + 8192, record(u"file" + std::u16string(1, u'0' + i) + u".txt", 5, 100 + i));
    struct Case {
        const char* what;
        bool unallocated;
    };
    for (const Case c : {Case{"full volume", false}, Case{"free ranges", true}}) {
        SCOPED_TRACE(c.what);
        auto device = std::make_shared<CountingDevice>(v, v.size());
        const ScanSource source = make_scan_source(VolumeInfo{}, device);
        const StopFlag stop = new_stop_flag();
        size_t flushed = 0;
        ResidualScanRequest request{source, boot_of(v.size()), std::nullopt, {}, 1, stop,
                                    [&](uint64_t done, uint64_t) {
                                        // The report after the second chunk says 2 MiB done, and
                                        // that report requests the stop.
                                        if (done >= 2 * kMiB) stop.request_stop();
                                    },
                                    [&](std::vector<RecoverableFile> b) { flushed += b.size(); }, nullptr};
        // A bitmap with nothing allocated makes the whole volume one free range, so both modes
        // read the same chunks.
        auto rows = c.unallocated ? scan_residual_mft_unallocated(request, new_allocation_bitmap(v.size() / 4096, 4096, 0, false))
                                  : scan_residual_mft_full_volume(request);
        ASSERT_FALSE(rows.ok());
        EXPECT_TRUE(rows.error().is_stopped());
        EXPECT_EQ(flushed, 0u) << "the two rows found were still in the batch";
        const auto reads = device->reads();
        // The reads at 0 and 1 MiB were the only ones; no third chunk was started after the stop.
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads.back().offset, kMiB);
    }
}

// On a failing disk each failed read may take seconds: a stop is heard before the next read, also
// inside the unit by unit retries of a failed 1 MiB read (256 of them), and what the stop left
// untried is no unreadable area. Both modes, over a real volume whose last 12 MiB cannot be read.
TEST(ResidualScan, StopInsideUnreadableChunksIsHeardBeforeTheNextRead) {
    std::vector<uint8_t> image = testing::load_fixture("ntfs/ntfs-reformatted.img.gz");
    const uint64_t size = image.size();
    const NtfsBootSector boot = parse_ntfs_boot_sector(image).value();
    // Everything from 4 MiB to the end of the fixture fails to read.
    const auto failing = std::make_shared<FaultyDevice>(std::move(image),
                                                        std::vector<FaultyDevice::Range>{{4 * kMiB, size - 4 * kMiB}});
    // Free: every other MiB, so the free-range mode reads several spans inside the damage.
    AllocationBitmap bitmap = new_allocation_bitmap(size / 4096, 4096, 0, false);
    // Clusters in odd-numbered MiBs are allocated, so only the even MiBs are free.
    for (uint64_t c = 0; c < size / 4096; ++c) bitmap.set_allocated(c, (c * 4096 / kMiB) % 2 == 1);
    struct Mode {
        const char* what;
        bool unallocated;
        // Each unreadable MiB fails once, then in 256 units; the free ranges are read with a few KiB
        // around them.
        uint64_t unstopped_failed_reads;
    };
    // The full-volume figure: each of the 12 unreadable MiBs makes 1 failed chunk read plus 256
    // failed unit reads, 12 × 257 = 3084.
    for (const Mode mode : {Mode{"full volume", false, 12 * 257}, Mode{"free ranges", true, 1559}}) {
        SCOPED_TRACE(mode.what);
        // nth 0: no stop; the damage is read and named as before.
        for (uint64_t nth : {0, 1, 2, 100}) {
            SCOPED_TRACE(fmt::format("stop at failed read {}", nth));
            const StopFlag stop = new_stop_flag();
            // The device wraps the failing one and is given nth and the same stop flag the scan
            // checks.
            const auto device = std::make_shared<testing::StopAtFailedRead>(failing, nth, stop);
            const ScanSource source = make_scan_source(VolumeInfo{}, device);
            std::vector<std::string> warnings;
            ResidualScanRequest request{source, boot, std::nullopt, {}, 1, stop, {}, {}, &warnings};
            auto rows = mode.unallocated ? scan_residual_mft_unallocated(request, bitmap)
                                         : scan_residual_mft_full_volume(request);
            if (nth == 0) {
                ASSERT_TRUE(rows.ok());
                EXPECT_EQ(device->failed_reads(), mode.unstopped_failed_reads);
                // Without a stop, all the damage is reported as a single area.
                EXPECT_EQ(warnings.size(), 1u);
                continue;
            }
            ASSERT_FALSE(rows.ok());
            EXPECT_TRUE(rows.error().is_stopped());
            // The stop cuts the failed reads off right after the nth, allowing at most one more
            // read.
            EXPECT_LE(device->failed_reads(), nth + 1);
            EXPECT_TRUE(warnings.empty());
        }
    }
}

}  // namespace
}  // namespace bcx
