/*
 * Tests for the USN journal code in four groups. Single update records are built through `deleted`
 * and damaged byte by byte to check both decoders. Hand-made `$J` pieces are merged. Read plans
 * are checked against clusters of 4096 bytes. Memory and faulty volumes are read chunk by chunk
 * through `read_all`, which asks for deletions only. The chunk tests place records at set
 * distances from the 4 MiB chunk and 64 KiB carry limits, so they depend on `kUsnChunkBytes` and
 * `kUsnCarryBytes`.
 */
#include "ntfs/usn_journal.h"

#include <gtest/gtest.h>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// One fixed Unix millisecond time, stored through `filetime_of_ms`, so every decoded `time_ms` can
// be compared exactly against it.
constexpr int64_t kMs = 1'710'496'800'000;

// Parameters of a file deletion: record 40, sequence 3, parent 36 and no directory bit. `major`
// picks the V2 or V3 layout, with V2 as the default.
UsnRecordParams deleted(std::u16string name, uint64_t record = 40, uint16_t major = 2) {
    UsnRecordParams p;
    p.major = major;
    p.record = record;
    p.sequence = 3;
    p.parent = 36;
    p.filetime = filetime_of_ms(kMs);
    p.reason = kUsnReasonFileDelete;
    p.name = std::move(name);
    return p;
}

// The expected event lists its fields in declaration order: name, record, parent, time, reason,
// attributes, sequence. Both layouts must decode to the same value. 0x2020 lacks the 0x10
// directory bit.
TEST(UsnDecoder, ReadsBothLayouts) {
    for (uint16_t major : {2, 3}) {
        SCOPED_TRACE(major);
        UsnRecordParams p = deleted(u"report.docx", 291, major);
        p.sequence = 5;
        p.attributes = 0x2020;
        const auto events = parse_usn_records(usn_record(p), 0);
        ASSERT_EQ(events.size(), 1u);
        const UsnEvent want{"report.docx", 291, 36, kMs, kUsnReasonFileDelete, 0x2020, 5};
        EXPECT_EQ(events[0], want);
    }
}

// A FILETIME of 0 lies before 1970, so the decoder gives 0 rather than a negative time.
TEST(UsnDecoder, TimeBefore1970IsZero) {
    UsnRecordParams p = deleted(u"a.txt");
    p.filetime = 0;
    const auto events = parse_usn_records(usn_record(p), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time_ms, 0);
}

// Each damaged record is stepped over 8 bytes at a time and the good record after it is found.
TEST(UsnDecoder, SkipsInvalidRecordsAndResyncs) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // The damage uses V2 offsets, since `deleted` builds V2 by default: length at 0, major version
    // at 4, file reference at 8, parent at 16, name length at 56, name offset at 58, name at 60. A
    // reference of `3 << 48` keeps a sequence but has record 0.
    const std::vector<Case> cases = {
        {"version 4", [](auto& b) { put16(b, 4, 4); }},
        {"length 59", [](auto& b) { put32(b, 0, 59); }},
        {"length 0x100001", [](auto& b) { put32(b, 0, 0x100001); }},
        {"length past the buffer", [](auto& b) { put32(b, 0, 0x10000); }},
        {"record 0", [](auto& b) { put64(b, 8, uint64_t{3} << 48); }},
        {"parent 0", [](auto& b) { put64(b, 16, uint64_t{1} << 48); }},
        {"odd name length", [](auto& b) { put16(b, 56, 9); }},
        {"name length 0", [](auto& b) { put16(b, 56, 0); }},
        {"name past the record", [](auto& b) { put16(b, 58, 70); }},
        {"blank name", [](auto& b) { b[60] = ' '; b[61] = 0; put16(b, 56, 2); }},
        {"name with a slash", [](auto& b) { b[60] = '/'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = usn_record(deleted(u"bad.txt"));
        c.damage(bad);
        std::vector<uint8_t> buffer = bad;
        append(buffer, usn_record(deleted(u"good.txt", 41)));
        // Every record here is a file deletion, so both decoders must drop the bad record and find
        // only the good one.
        for (const auto& events : {parse_usn_records(buffer, 0), parse_usn_delete_records(buffer, 0)}) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, "good.txt");
        }
    }
}

// The directory bit (0x10) and a rename reason without the delete bit each keep a record out of
// the deletion list, though the full decoder still returns all 3.
TEST(UsnDecoder, DeleteDecoderKeepsOnlyFileDeletions) {
    std::vector<uint8_t> buffer;
    UsnRecordParams dir = deleted(u"folder");
    dir.attributes = 0x10;
    UsnRecordParams renamed = deleted(u"moved.txt");
    renamed.reason = kUsnReasonRenameNewName;
    append(buffer, usn_record(dir));
    append(buffer, usn_record(renamed));
    append(buffer, usn_record(deleted(u"gone.txt")));
    EXPECT_EQ(parse_usn_records(buffer, 0).size(), 3u);
    const auto deletes = parse_usn_delete_records(buffer, 0);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].name, "gone.txt");
}

TEST(UsnDecoder, ShortBufferAndBaseAlignment) {
    // 59 bytes are one short of `kUsnMinRecordLength`, so no record can start there.
    EXPECT_TRUE(parse_usn_records(std::vector<uint8_t>(59, 0), 0).empty());
    // Base 5: the first 8-aligned stream position is at buffer position 3.
    std::vector<uint8_t> buffer(3, 0xEE);
    append(buffer, usn_record(deleted(u"x.pdf")));
    EXPECT_EQ(parse_usn_records(buffer, 5).size(), 1u);
    // With base 0, the 8-aligned positions 0 and 8 hold the 0xEE padding and a misaligned record,
    // so nothing decodes.
    EXPECT_TRUE(parse_usn_records(buffer, 0).empty());
}

// A run on 4096-byte clusters. A missing `lcn` makes it sparse and leaves `byte_offset` at its
// default.
DataRun run(uint64_t vcn, std::optional<uint64_t> lcn, uint64_t clusters) {
    DataRun r;
    r.vcn = vcn;
    r.lcn = lcn;
    r.clusters = clusters;
    if (lcn) r.byte_offset = *lcn * 4096;
    r.byte_len = clusters * 4096;
    return r;
}

// The run at vcn 100 appears in both base and ext1 and must come out once. The size is the largest
// of 0, 120 and 125 clusters.
TEST(UsnMerge, SortsAndDropsRunsListedTwice) {
    NamedStream base{"$J", {run(0, std::nullopt, 100), run(100, 500, 10)}, std::nullopt, 0};
    NamedStream ext1{"$J", {run(110, 900, 10), run(100, 500, 10)}, std::nullopt, 120 * 4096};
    NamedStream ext2{"$J", {run(120, 700, 5)}, std::nullopt, 125 * 4096};
    const NamedStream merged = merge_stream_pieces("$J", {base, ext1, ext2});
    const std::vector<DataRun> want = {run(0, std::nullopt, 100), run(100, 500, 10), run(110, 900, 10),
                                       run(120, 700, 5)};
    EXPECT_EQ(merged.data_runs, want);
    EXPECT_EQ(merged.size, 125u * 4096);
    EXPECT_FALSE(merged.resident_data);
}

// At vcn 0 the mapped run sorts before the sparse one. Only the first resident value present, {1},
// is kept.
TEST(UsnMerge, SparseRunsOrderAfterMappedOnesAtOneVcn) {
    const NamedStream merged =
        merge_stream_pieces("$J", {NamedStream{"$J", {run(0, std::nullopt, 4), run(0, 9, 4)}, std::vector<uint8_t>{1}, 0},
                                   NamedStream{"$J", {}, std::vector<uint8_t>{2}, 0}});
    ASSERT_EQ(merged.data_runs.size(), 2u);
    EXPECT_FALSE(merged.data_runs[0].is_sparse());
    EXPECT_EQ(merged.resident_data, std::vector<uint8_t>{1});
}

// Traced: 300 + 200 MiB come from the last two runs, and the remaining 12 MiB from the tail of the
// 100 MiB run. That read starts at stream offset 1088 MiB and volume offset 10000 clusters + 88
// MiB. The 1000 MiB sparse head is neither read nor counted.
TEST(UsnPlan, TakesTheLastCapBytesInStreamOrder) {
    // 600 MiB allocated after a sparse head, in three runs; a 512 MiB cap.
    const uint64_t mib = 1024 * 1024 / 4096;  // clusters per MiB
    NamedStream s{"$J", {run(0, std::nullopt, 1000 * mib), run(1000 * mib, 10000, 100 * mib),
                         run(1100 * mib, 200000, 200 * mib), run(1300 * mib, 400000, 300 * mib)},
                  std::nullopt, 1600ull << 20};
    const auto plan = plan_journal_reads(boot_4k(), s, 512ull << 20);
    ASSERT_EQ(plan.size(), 3u);
    uint64_t total = 0;
    for (const auto& seg : plan) total += seg.length;
    EXPECT_EQ(total, 536'870'912u);
    EXPECT_EQ(plan[0], (JournalReadSegment{(1100ull << 20) - (12ull << 20), 10000 * 4096 + (88ull << 20), 12ull << 20}));
    EXPECT_EQ(plan[1], (JournalReadSegment{1100ull << 20, 200000ull * 4096, 200ull << 20}));
    EXPECT_EQ(plan[2], (JournalReadSegment{1300ull << 20, 400000ull * 4096, 300ull << 20}));
}

TEST(UsnPlan, SizeLimitsWhatIsWantedAndEmptyCases) {
    // Size 4096 limits the want to one cluster, taken from the end of the runs: stream offset 3
    // clusters, volume cluster 10 + 3 = 13.
    NamedStream s{"$J", {run(0, 10, 4)}, std::nullopt, 4096};
    EXPECT_EQ(plan_journal_reads(boot_4k(), s, UINT64_MAX),
              (std::vector<JournalReadSegment>{{3 * 4096, 13 * 4096, 4096}}));
    // Also covered: with size 0 every run is read, a cap of 0 reads nothing, and a stream without
    // runs gives no plan.
    s.size = 0;  // no size: all of the runs
    EXPECT_EQ(plan_journal_reads(boot_4k(), s, UINT64_MAX)[0].length, 4u * 4096);
    EXPECT_TRUE(plan_journal_reads(boot_4k(), s, 0).empty());
    EXPECT_TRUE(plan_journal_reads(boot_4k(), NamedStream{"$J", {}, std::nullopt, 4096}, UINT64_MAX).empty());
}

// A journal laid out on a memory volume at `offset`.
struct JournalOnDisk {
    std::vector<uint8_t> volume;
    std::vector<UsnEvent> events;
};

// Reads the plan with `deletes_only` set. Failures are collected only when a list is given.
std::vector<UsnEvent> read_all(const ScanSource& source, const std::vector<JournalReadSegment>& plan,
                               std::vector<JournalReadFailure>* failures = nullptr) {
    std::vector<UsnEvent> events;
    read_journal_chunks(source, plan, true, [&](UsnEvent&& e) { events.push_back(std::move(e)); },
                        [&](const JournalReadFailure& f) {
                            if (failures) failures->push_back(f);
                        });
    return events;
}

// Two chunks: 4 MiB, then 4096 bytes decoded after the last 64 KiB of the first. `early.pdf` is 8
// KiB before the limit, inside the carry, so it is emitted by both buffers. `across.pdf` does not
// fit in the first buffer and is found only in the second.
TEST(UsnChunks, RecordAcrossAChunkBoundaryIsFoundOnce) {
    const uint64_t length = kUsnChunkBytes + 4096;
    std::vector<uint8_t> volume(length, 0);
    const auto rec = usn_record(deleted(u"across.pdf"));
    const size_t at = kUsnChunkBytes - 40;  // 8-aligned; the 80-byte record ends in the next chunk
    std::copy(rec.begin(), rec.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
    const auto early = usn_record(deleted(u"early.pdf", 50));
    std::copy(early.begin(), early.end(), volume.begin() + static_cast<std::ptrdiff_t>(kUsnChunkBytes - 8192));
    const auto source = memory_source(volume);
    const auto events = read_all(source, {{0, 0, length}});
    // early.pdf lies inside the carried bytes and is seen twice; the boundary record once.
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"early.pdf", "early.pdf", "across.pdf"}));
}

// The carry stays within one segment, so a record cut at 8192 is lost across two segments but
// found when the same bytes form one segment.
TEST(UsnChunks, RecordAcrossTwoSegmentsIsNotFound) {
    std::vector<uint8_t> volume(16384, 0);
    const auto rec = usn_record(deleted(u"split.pdf"));
    std::copy(rec.begin(), rec.end(), volume.begin() + 8192 - 40);
    const auto source = memory_source(volume);
    EXPECT_TRUE(read_all(source, {{0, 0, 8192}, {8192, 8192, 8192}}).empty());
    EXPECT_EQ(read_all(source, {{0, 0, 16384}}).size(), 1u);
}

// One failing byte inside the second chunk makes that whole 4 MiB read fail. `lost.pdf`, in that
// chunk, is lost. `cut.pdf`, which needed that chunk together with the carry of the first, is lost
// as well. `first.pdf` and `third.pdf` still arrive, and the failure reports the second chunk's
// offset and length.
TEST(UsnChunks, UnreadableChunkIsDroppedWithItsCarryAndTheRestIsRead) {
    const uint64_t length = 3 * kUsnChunkBytes;
    std::vector<uint8_t> volume(length, 0);
    auto put = [&](uint64_t at, std::u16string name) {
        const auto rec = usn_record(deleted(std::move(name)));
        std::copy(rec.begin(), rec.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(1000 * 8, u"first.pdf");
    put(kUsnChunkBytes - 64, u"cut.pdf");  // runs into the bad chunk
    put(kUsnChunkBytes + 4096, u"lost.pdf");
    put(2 * kUsnChunkBytes + 4096, u"third.pdf");
    VolumeInfo v;
    v.id = "faulty";
    const ScanSource source = make_scan_source(
        v, std::make_shared<FaultyDevice>(volume, std::vector<FaultyDevice::Range>{{kUsnChunkBytes + 100, 1}}));
    std::vector<JournalReadFailure> failures;
    const auto events = read_all(source, {{0, 0, length}}, &failures);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first.pdf", "third.pdf"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].volume_offset, kUsnChunkBytes);
    EXPECT_EQ(failures[0].length, kUsnChunkBytes);
}

}  // namespace
}  // namespace bcx
