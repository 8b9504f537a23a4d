#include "ntfs/mft_record_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "ntfs/mft_access.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

Attribute named(std::u16string name) {
    FileName f;
    f.name = std::move(name);
    return resident_attribute(0x30, u"", file_name_value(f));
}

// A 256 KiB volume whose MFT of 48 records lies at LCN 16: record 0 $MFT, then files 16-47 with
// every third one a directory in use.
struct Volume {
    TinyVolume v{{{16, 48}}};
    Volume() {
        NonResident mft;
        mft.pairs = v.mft_pairs();
        mft.last_vcn = 47;
        mft.data_size = 48 * 1024;
        v.put_record(0, file_record({}, {named(u"$MFT"), non_resident_attribute(mft)}));
        for (uint32_t n = 16; n < 48; ++n) {
            RecordParams p;
            p.record_number = n;
            p.flags = n % 3 == 0 ? 0x03 : 0x00;
            v.put_record(n, file_record(p, {named(u"f" + std::u16string(1, char16_t(u'a' + n - 16)))}));
        }
    }
    NtfsBootSector boot() const { return parse_ntfs_boot_sector(v.bytes).value(); }
};

struct Seen {
    uint64_t number;
    bool readable;
    std::optional<std::string> name;
    bool has_bytes;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_all(const ScanSource& source, const NtfsBootSector& boot, const std::vector<DataRun>& runs,
                           unsigned workers, uint64_t first, uint64_t count, std::vector<std::string>* skipped = nullptr,
                           uint64_t chunk = 5) {
    MftRecordReader reader(source, boot, runs, workers, {}, chunk);
    reader.start(first, count);
    std::vector<Seen> out;
    uint64_t expected_first = first;
    while (auto c = reader.next()) {
        EXPECT_EQ(c->first, expected_first);
        expected_first += c->records.size();
        if (skipped) skipped->insert(skipped->end(), c->skipped.begin(), c->skipped.end());
        for (const ReadRecord& r : c->records) {
            std::optional<std::string> name;
            if (r.entry && r.entry->file_name) name = r.entry->file_name->name;
            out.push_back({r.number, r.readable, name, !r.bytes.empty()});
        }
        reader.give_back(std::move(*c));
    }
    EXPECT_EQ(expected_first, first + count);
    return out;
}

TEST(MftRecordReader, WorkersHandBackChunksInRecordOrder) {
    Volume vol;
    const auto boot = vol.boot();
    const ScanSource source = memory_source(vol.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    const auto alone = read_all(source, boot, runs, 0, 0, 48);
    ASSERT_EQ(alone.size(), 48u);
    EXPECT_EQ(alone[0].name, "$MFT");
    EXPECT_FALSE(alone[1].name);  // zeros: no FILE record
    EXPECT_EQ(alone[17].name, "fb");
    EXPECT_TRUE(alone[18].has_bytes);  // a directory in use keeps its bytes
    EXPECT_FALSE(alone[17].has_bytes);
    for (unsigned workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(read_all(source, boot, runs, workers, 0, 48), alone);
        EXPECT_EQ(read_all(source, boot, runs, workers, 16, 9),
                  std::vector<Seen>(alone.begin() + 16, alone.begin() + 25));
    }
}

TEST(MftRecordReader, UnreadableRecordsInAChunkAreNamed) {
    Volume vol;
    const auto boot = vol.boot();
    const auto runs = read_mft_data_runs(memory_source(vol.v.bytes), boot).value();
    // Records 21 and 22 (LCN 37 and 38) and record 30 fail.
    const ScanSource source = make_scan_source(
        VolumeInfo{}, std::make_shared<FaultyDevice>(vol.v.bytes, std::vector<FaultyDevice::Range>{
                                                                      {37 * 1024 + 10, 1024}, {46 * 1024, 1}}));
    for (unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        std::vector<std::string> skipped;
        const auto seen = read_all(source, boot, runs, workers, 16, 20, &skipped, 8);
        EXPECT_EQ(skipped, (std::vector<std::string>{
                               "MFT records 21 to 22 could not be read and were skipped: I/O error: Input/output error "
                               "(os error 5)",
                               "MFT record 30 could not be read and was skipped: I/O error: Input/output error (os "
                               "error 5)"}));
        for (const Seen& s : seen) {
            const bool bad = s.number == 21 || s.number == 22 || s.number == 30;
            EXPECT_EQ(s.readable, !bad) << s.number;
            EXPECT_EQ(s.name.has_value(), !bad) << s.number;
        }
    }
}

TEST(MftRecordReader, PreparerRunsOnEveryDecodedRecord) {
    Volume vol;
    const auto boot = vol.boot();
    const ScanSource source = memory_source(vol.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    MftRecordReader reader(source, boot, runs, 2, [](ReadRecord& r) {
        r.live_parent = r.number * 10;
        r.entry.reset();
    });
    reader.start(0, 48);
    uint64_t prepared = 0;
    while (auto c = reader.next())
        for (const ReadRecord& r : c->records) {
            EXPECT_FALSE(r.entry);
            if (r.parsed) {
                EXPECT_EQ(r.live_parent, r.number * 10);
                ++prepared;
            }
        }
    EXPECT_EQ(prepared, 33u);  // $MFT and records 16-47
}

TEST(MftRecordReader, AbandonedRangeIsDroppedAndANewOneStarts) {
    Volume vol;
    const auto boot = vol.boot();
    const ScanSource source = memory_source(vol.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    MftRecordReader reader(source, boot, runs, 3, {}, 4);
    reader.start(0, 48);
    ASSERT_TRUE(reader.next());
    reader.start(40, 8);
    std::vector<uint64_t> firsts;
    while (auto c = reader.next()) firsts.push_back(c->first);
    EXPECT_EQ(firsts, (std::vector<uint64_t>{40, 44}));
    reader.start(0, 48);  // left unread: the reader still stops and joins its workers
}

TEST(MftRecordReader, RecordWhoseDecodingThrowsIsSkippedWithAWarning) {
    Volume vol;
    const auto boot = vol.boot();
    const ScanSource source = memory_source(vol.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        // The preparer decodes on the worker threads; record 20's throws as a faulty parser would.
        MftRecordReader reader(source, boot, runs, workers,
                               [](ReadRecord& r) {
                                   if (r.number == 20) throw std::out_of_range("bad field");
                               },
                               8);
        reader.start(16, 20);
        std::vector<std::string> skipped;
        std::vector<uint64_t> readable;
        std::optional<CoreError> read_error;
        while (auto c = reader.next()) {
            skipped.insert(skipped.end(), c->skipped.begin(), c->skipped.end());
            if (c->read_error) read_error = c->read_error;
            for (const ReadRecord& r : c->records) {
                if (r.readable) readable.push_back(r.number);
                if (r.number == 20) EXPECT_FALSE(r.entry);
            }
            reader.give_back(std::move(*c));
        }
        EXPECT_EQ(skipped, (std::vector<std::string>{"MFT record 20 could not be read and was skipped: decoding failed "
                                                     "(bad field)"}));
        ASSERT_TRUE(read_error);
        EXPECT_EQ(readable.size(), 19u);
        EXPECT_EQ(std::count(readable.begin(), readable.end(), 20u), 0);
    }
}

TEST(MftRecordReader, FailedChunkCoversEveryRecord) {
    const RecordChunk c = failed_chunk(8, 4, {}, "out of memory");
    ASSERT_EQ(c.records.size(), 4u);
    EXPECT_EQ(c.records[3].number, 11u);
    EXPECT_FALSE(c.records[0].readable);
    EXPECT_EQ(c.skipped, (std::vector<std::string>{
                             "MFT records 8 to 11 could not be read and were skipped: decoding failed "
                             "(out of memory)"}));
}

}  // namespace
}  // namespace bcx
