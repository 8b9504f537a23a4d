#include "ntfs/residual_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "disk/byte_device.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

constexpr uint64_t kMiB = 1024 * 1024;

NtfsBootSector boot_of(uint64_t bytes) {
    NtfsBootSector b = boot_4k();
    b.total_sectors = bytes / 512;
    return b;
}

// A deleted file's record (or a directory's), with a small resident $DATA.
std::vector<uint8_t> record(std::u16string name, uint64_t parent, uint32_t own_number, uint16_t flags = 0) {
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

void put(std::vector<uint8_t>& volume, uint64_t at, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
}

struct Found {
    std::vector<ResidualEntry> entries;
    std::vector<std::vector<RecoverableFile>> batches;
    ResidualSpanState state;
};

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

std::vector<uint64_t> offsets_of(const std::vector<ResidualEntry>& entries) {
    std::vector<uint64_t> out;
    for (const auto& e : entries) out.push_back(e.record_offset);
    return out;
}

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
    Found f = search(source, boot, 0, v.size() - 600);
    EXPECT_EQ(offsets_of(f.entries), (std::vector<uint64_t>{4096, kMiB - 300, kMiB + 4096 + 3, 2 * kMiB}));
    EXPECT_EQ(f.entries[2].entry.record_number, (kMiB + 4096 + 3) / 1024);
    EXPECT_TRUE(f.batches.empty());
    ASSERT_EQ(f.state.batch.size(), 2u);
    EXPECT_EQ(f.state.batch[0].path, "\\Photos\\straddle.jpg");
    EXPECT_EQ(f.state.batch[0].id, fmt::format("mft-carved-{}", kMiB - 300));
    EXPECT_EQ(f.state.batch[0].source, DiscoverySource::MftCarved);
    EXPECT_EQ(f.state.names.at(70).name, "Photos");
}

TEST(ResidualSearch, BatchesOfEightAndTheCurrentMftSkipped) {
    std::vector<uint8_t> v(kMiB, 0);
    for (uint32_t i = 0; i < 9; ++i) put(v, 8192 + i * 1024, record(u"f" + std::u16string(1, u'a' + i), 5, 100 + i));
    // Two extents of a current MFT: both are passed over, also the free space between them.
    put(v, 64 * 1024, record(u"current1.txt", 5, 30));
    put(v, 200 * 1024, record(u"between.txt", 5, 31));
    put(v, 400 * 1024, record(u"current2.txt", 5, 32));
    const ScanSource source = memory_source(v);
    const std::vector<DataRun> mft = {DataRun{0, 16, 4, 64 * 1024, 16 * 1024}, DataRun{4, 100, 4, 400 * 1024, 16 * 1024}};
    Found f = search(source, boot_of(v.size()), 0, v.size(), current_mft_ranges(mft, 32, 1024));
    ASSERT_EQ(f.batches.size(), 1u);
    EXPECT_EQ(f.batches[0].size(), 8u);
    EXPECT_EQ(f.state.batch.size(), 2u) << "the ninth and the record between the extents";
    EXPECT_EQ(f.entries.size(), 10u);
    EXPECT_EQ(current_mft_ranges(mft, 20, 1024), (std::vector<ByteRange>{{64 * 1024, 16 * 1024}, {400 * 1024, 4096}}));
}

TEST(ResidualSearch, UnreadableBytesAreSkippedNotTheRestOfTheSpan) {
    std::vector<uint8_t> v(3 * kMiB, 0);
    put(v, 4096, record(u"before.txt", 5, 40));
    put(v, kMiB + 64 * 1024, record(u"after_bad.txt", 5, 41));   // in the chunk with the bad spot
    put(v, 2 * kMiB + 4096, record(u"later.txt", 5, 42));
    auto device = std::make_shared<FaultyDevice>(v, std::vector<FaultyDevice::Range>{{kMiB + 8192, 4096}});
    VolumeInfo vol;
    vol.id = "faulty";
    const ScanSource source = make_scan_source(vol, device);
    std::vector<std::string> warnings;
    const StopFlag stop = new_stop_flag();
    ResidualScanRequest request{source, boot_of(v.size()), std::nullopt, {}, 1, stop, {}, {}, &warnings};
    auto rows = scan_residual_mft_full_volume(request);
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> names;
    for (const auto& r : rows.value()) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"before.txt", "after_bad.txt", "later.txt"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("could not read 4096 bytes"), std::string::npos) << warnings[0];
}

TEST(ResidualScan, SplitFreeRanges) {
    const std::vector<ByteRange> five = {{0, 10}, {20, 1}, {30, 1}, {40, 1}, {50, 1}};
    EXPECT_EQ(split_free_ranges_for_workers(five, 2),
              (std::vector<std::vector<ByteRange>>{{{0, 10}}, {{20, 1}, {30, 1}, {40, 1}, {50, 1}}}));
    EXPECT_EQ(split_free_ranges_for_workers({{0, 1}, {5, 1}, {9, 1}}, 0).size(), 1u);
}

TEST(ResidualScan, NoFreeRangeReportsNothingDone) {
    const std::vector<uint8_t> v(kMiB, 0);
    const ScanSource source = memory_source(v);
    const StopFlag stop = new_stop_flag();
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    ResidualScanRequest request{source, boot_of(v.size()), std::nullopt, {}, 4, stop,
                                [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); }, {}, nullptr};
    const AllocationBitmap all_used = new_allocation_bitmap(256, 4096, 0, true);
    auto rows = scan_residual_mft_unallocated(request, all_used);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows.value().empty());
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
}

// A device whose reads past a point throw, as a fault inside a worker might.
class ThrowingDevice : public MemoryDevice {
public:
    ThrowingDevice(std::vector<uint8_t> bytes, uint64_t from) : MemoryDevice(std::move(bytes)), m_from(from) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= m_from) throw std::runtime_error("device fault");
        return MemoryDevice::read_exact(offset, out);
    }

private:
    uint64_t m_from;
};

TEST(ResidualScan, ParallelSlicesMatchTheSequentialScan) {
    // 130 MiB and two workers: two slices of 65 MiB.
    const uint64_t size = 130 * kMiB, half = size / 2;
    std::vector<uint8_t> v(size, 0);
    put(v, 4096, record(u"Docs", 5, 80, 0x02));                    // a directory (deleted)
    put(v, half - 1, record(u"edge_before.txt", 80, 81));          // starts in slice 0, ends in slice 1
    put(v, half + 1023, record(u"edge_at.txt", 80, 82));           // in slice 1, within slice 0's read-ahead
    put(v, size - 4 * kMiB, record(u"late.txt", 80, 83));
    put(v, 2 * kMiB, record(u"free_range.txt", 80, 84));
    const NtfsBootSector boot = boot_of(size);
    const StopFlag stop = new_stop_flag();
    std::vector<std::string> paths[2];
    size_t flushed[2] = {0, 0};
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
    EXPECT_EQ(paths[1], (std::vector<std::string>{"\\Docs\\edge_at.txt", "\\Docs\\edge_before.txt",
                                                  "\\Docs\\free_range.txt", "\\Docs\\late.txt"}));
    EXPECT_EQ(flushed[1], 4u);

    // The same volume's free space in two ranges, one per worker.
    {
        const ScanSource source = memory_source(v);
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
        const ScanSource source = make_scan_source(VolumeInfo{}, std::make_shared<ThrowingDevice>(v, half + 8 * kMiB));
        ResidualScanRequest request{source, boot, std::nullopt, {}, 2, stop, {}, {}, nullptr};
        auto rows = scan_residual_mft_full_volume(request);
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().text, "parallel residual MFT worker panicked");
    }

    // Stopped before the first chunk.
    {
        const StopFlag stopped = new_stop_flag();
        stopped.request_stop();
        const ScanSource source = memory_source(v);
        ResidualScanRequest request{source, boot, std::nullopt, {}, 2, stopped, {}, {}, nullptr};
        auto rows = scan_residual_mft_full_volume(request);
        ASSERT_FALSE(rows.ok());
        EXPECT_TRUE(rows.error().is_stopped());
    }
}

}  // namespace
}  // namespace bcx
