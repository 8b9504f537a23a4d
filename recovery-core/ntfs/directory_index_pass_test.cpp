/*
 * Builds a small in-memory NTFS volume with an MFT, a directory record and raw "INDX" records
 * whose slack holds remnants of former children, then runs scan_directory_indexes over it.
 * decide_remnants is the shared fixture: it writes six file records as a first pass would see them
 * and lays nine remnants across the $INDEX_ROOT value and two index records. Each test then
 * chooses which records the lookup keeps whole and how the first pass's deleted rows read. The
 * tests check which remnants become rows, their quality, order and batching, and the own-name
 * match on its own.
 */
#include "ntfs/directory_index_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// The MFT starts at cluster 16 and spans 64 one-KiB clusters; with 1 KiB records that is records 0
// to 63, so record 61 lies inside it but is never written.
constexpr uint64_t kMftLcn = 16;
constexpr uint64_t kRecords = 64;
// Record number of the directory whose index is read; child() names it as every remnant's parent.
constexpr uint64_t kDir = 40;
constexpr uint64_t kIndexLcn = 120;  // two 4 KiB index records, 8 clusters

// Clusters are 2 x 512 = 1024 bytes, and clusters_per_file_record of -10 follows the NTFS rule for
// negative values: a record of 2^10 = 1024 bytes.
NtfsBootSector tiny_boot() {
    NtfsBootSector b;
    b.bytes_per_sector = 512;
    b.sectors_per_cluster = 2;
    b.total_sectors = TinyVolume::kClusters * 2;
    b.mft_lcn = kMftLcn;
    b.clusters_per_file_record = -10;
    return b;
}

// The $FILE_NAME of a child of kDir; `size` becomes the data size the remnant claims, while the
// allocated size stays 4096.
FileName child(std::u16string name, uint64_t size = 2000) {
    FileName f;
    f.name = std::move(name);
    f.parent = kDir;
    f.allocated_size = 4096;
    f.data_size = size;
    return f;
}

// Entry length is 16 header bytes plus the key, rounded up to a multiple of 8; the sequence number
// goes into the top 16 bits above the 48-bit record number, and the flags stay 0.
std::vector<uint8_t> index_entry(uint64_t record, uint16_t seq, const FileName& f) {
    const auto key = file_name_value(f);
    std::vector<uint8_t> e((16 + key.size() + 7) & ~size_t{7}, 0);
    put64(e, 0, record | (uint64_t{seq} << 48));
    put16(e, 8, static_cast<uint16_t>(e.size()));
    put16(e, 10, static_cast<uint16_t>(key.size()));
    std::copy(key.begin(), key.end(), e.begin() + 16);
    return e;
}

// Entries laid one after another from `at`, as a node's slack holds them.
void lay(std::vector<uint8_t>& b, size_t at, const std::vector<std::vector<uint8_t>>& entries) {
    for (const auto& e : entries) {
        std::copy(e.begin(), e.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        at += e.size();
    }
}

std::vector<uint8_t> indx_record(const std::vector<std::vector<uint8_t>>& slack) {
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), "INDX", 4);
    put16(b, 4, 0x28);
    put16(b, 6, 9);
    // Node header at 0x18: first entry 0x40 and bytes in use 0x40, so no entry is live and
    // everything laid from 0x100 is slack.
    put32(b, 24, 0x40);
    put32(b, 28, 0x40);
    lay(b, 0x100, slack);
    put16(b, 0x28, 0x0042);
    // The update sequence at 0x28 has 9 words: the number 0x0042, then for each of the 8 512-byte
    // strides the two bytes that 0x0042 displaces from the stride's end.
    for (size_t k = 1; k <= 8; ++k) {
        const size_t end = k * 512 - 2;
        b[0x28 + 2 * k] = b[end];
        b[0x28 + 2 * k + 1] = b[end + 1];
        put16(b, end, 0x0042);
    }
    return b;
}

// The MFT region on disk plus the one data run the lookup uses to find records by number; `parsed`
// keeps the records in put() order, which the fixture keeps in record order.
struct IndexVolume {
    TinyVolume volume{{{kMftLcn, kRecords}}};
    std::vector<DataRun> runs{DataRun{0, kMftLcn, kRecords, kMftLcn * 1024, kRecords * 1024}};
    std::vector<MftEntry> parsed;

    // A record of a file in the MFT with its own data, as the first pass saw it.
    void put(uint64_t number, std::u16string name, uint16_t flags, uint16_t sequence, uint64_t fn_size,
             uint64_t data_size) {
        FileName f = child(std::move(name), fn_size);
        RecordParams p;
        p.flags = flags;
        p.sequence = sequence;
        p.record_number = static_cast<uint32_t>(number);
        NonResident d;
        const uint64_t lcn = 200 + number;
        // Run list: header 0x21 means a one-byte length (2 clusters) and a two-byte cluster
        // offset, here 200 + number in little-endian, then the 0 terminator.
        d.pairs = {0x21, 2, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8), 0};
        d.last_vcn = 1;
        d.data_size = data_size;
        d.allocated_size = 2048;
        auto bytes = file_record(p, {resident_attribute(0x30, u"", file_name_value(f)), non_resident_attribute(d)});
        volume.put_record(number, bytes);
        // Parsed back from the same bytes, so the facts and whole entries match what a first pass
        // would have made of the record.
        parsed.push_back(*parse_file_record(bytes, number, tiny_boot()).value());
    }
};

// Record 40, in use, as a directory under the root (parent 5). A nonzero `allocation_size` gives
// it one index allocation run of 8 clusters at kIndexLcn, the two 4 KiB index records.
MftEntry directory(std::string name, std::vector<uint8_t> root, uint64_t allocation_size) {
    MftEntry d;
    d.record_number = kDir;
    d.in_use = true;
    d.is_directory = true;
    d.file_name = FileNameInfo{std::move(name), 5, 0, 0, 0, 0, 0, 0x10000000, 1};
    d.index_root = IndexRoot{std::move(root), 4096};
    if (allocation_size) {
        d.index_allocation_runs = {DataRun{0, kIndexLcn, 8, kIndexLcn * 1024, 8 * 1024}};
        d.index_allocation_size = allocation_size;
    }
    return d;
}

// Indexed type 0x30 and index record size 4096, then a node header at 16 whose first-entry and
// in-use fields are both 16, so entries laid from 48 are slack.
std::vector<uint8_t> root_with(const std::vector<std::vector<uint8_t>>& slack) {
    std::vector<uint8_t> v(1024, 0);
    put32(v, 0, 0x30);
    put32(v, 8, 4096);
    put32(v, 16, 16);
    put32(v, 20, 16);
    lay(v, 48, slack);
    return v;
}

// Remnants of one directory deciding against records 20-25; `keep_whole` says which records the
// first pass kept whole (the others are read again by number).
// `rows`, when given, receives the first pass's rows of the deleted records not kept whole, which
// `edit_row` may change before the pass sees them.
std::vector<RecoverableFile> decide_remnants(const std::function<bool(uint64_t)>& keep_whole,
                                             std::vector<size_t>& flushed,
                                             const std::function<void(RecoverableFile&)>* edit_row = nullptr) {
    IndexVolume v;
    v.put(20, u"freed.dat", 0x00, 2, 2000, 2000);      // the record's own name: its MFT row covers it
    v.put(21, u"own.dat", 0x00, 2, 0, 2000);           // the same, with the stale name size 0 of ntfs-3g
    v.put(22, u"live.dat", 0x01, 1, 2000, 2000);       // in use
    v.put(23, u"now_other.dat", 0x00, 3, 100, 100);    // listed at sequence 1, reused and freed again
    v.put(24, u"draft.dat", 0x00, 2, 2000, 2000);      // listed when it was larger: its data
    v.put(25, u"other.dat", 0x00, 2, 2000, 2000);      // same sequence, another name now
    std::vector<RecordFacts> facts;
    std::vector<MftEntry> whole;
    for (const auto& e : v.parsed) {
        facts.push_back(facts_of(e));
        if (keep_whole(e.record_number)) whole.push_back(e);
    }

    // In index order, the root holds freed.dat, the first record holds remnants of 20 to 24, and
    // the second holds a case-changed repeat of 20, a reference to the unwritten record 61, and
    // 25. Each remnant names sequence 1; the records carry 2, except 22 at 1 and 23 at 3.
    const auto first = indx_record({index_entry(20, 1, child(u"freed.dat")), index_entry(21, 1, child(u"own.dat")),
                                    index_entry(22, 1, child(u"live.dat")), index_entry(23, 1, child(u"gone.dat")),
                                    index_entry(24, 1, child(u"draft.dat", 5000))});
    const auto second = indx_record({index_entry(20, 1, child(u"FREED.DAT")),      // the same key again
                                     index_entry(61, 1, child(u"unscanned.dat")),  // no FILE record there
                                     index_entry(25, 1, child(u"listed.dat"))});
    v.volume.put_bytes(kIndexLcn * 1024, first);
    v.volume.put_bytes(kIndexLcn * 1024 + 4096, second);
    // An allocation size of 8192 covers both index records.
    const std::vector<MftEntry> dirs = {directory("Big", root_with({index_entry(20, 1, child(u"freed.dat"))}), 8192)};
    const DirectoryNameMap map{{kDir, {"Big", 5}}};

    const ScanSource source = memory_source(v.volume.bytes);
    const NtfsBootSector boot = tiny_boot();
    // Records not kept whole are known to the lookup only by their facts, so the pass must either
    // read them again or settle them from `deleted_rows`.
    RecordLookup lookup(source, boot, v.runs, facts, whole);
    std::vector<RecoverableFile> deleted_rows;
    std::vector<const RecoverableFile*> row_list;
    // Rows are built only for deleted records not kept whole, in record order. `row_list` is
    // filled only after `deleted_rows` stops growing, so its pointers stay valid.
    if (edit_row) {
        for (const auto& e : v.parsed)
            if (!e.in_use && !keep_whole(e.record_number))
                if (auto open = build_open_path_row(e, boot)) {
                    deleted_rows.push_back(std::move(open->row));
                    (*edit_row)(deleted_rows.back());
                }
        for (const auto& r : deleted_rows) row_list.push_back(&r);
    }
    // The flush callback records only the batch sizes.
    return scan_directory_indexes(
        source, boot, dirs, map, lookup, [&](std::vector<RecoverableFile> b) { flushed.push_back(b.size()); },
        row_list);
}

TEST(DirectoryIndexPass, DecidesEachRemnantByItsRecord) {
    std::vector<size_t> flushed;
    const auto rows = decide_remnants([](uint64_t) { return true; }, flushed);

    std::map<std::string, const RecoverableFile*> by_key;
    for (const auto& r : rows) by_key[r.name + "@" + std::to_string(*r.record_number)] = &r;
    // Of the nine remnants only three become rows: 20 and 21 name their records' own files, the
    // repeats of 20 are duplicate keys, 22 is in use, and 61 has no record outside the Recycle
    // Bin.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(flushed, (std::vector<size_t>{3}));
    const RecoverableFile& draft = *by_key.at("draft.dat@24");
    EXPECT_EQ(draft.quality, RecoveryQuality::Excellent);
    EXPECT_EQ(draft.path, "\\Big\\draft.dat");
    // The size is the record's 2000, not the 5000 the remnant listed, and the row has the record's
    // one data run.
    EXPECT_EQ(draft.size, 2000u);
    EXPECT_EQ(draft.data_runs.size(), 1u);
    const RecoverableFile& reused = *by_key.at("gone.dat@23");
    // Record 23 is at sequence 3 against the remnant's 1, so no data is taken and the size falls
    // back to the remnant's allocated 4096.
    EXPECT_EQ(reused.quality, RecoveryQuality::Unsupported);
    EXPECT_TRUE(reused.data_runs.empty());
    EXPECT_EQ(reused.size, 4096u);
    // Record 25 keeps the sequence but now names other.dat, so its data is offered at risk.
    EXPECT_EQ(by_key.at("listed.dat@25")->quality, RecoveryQuality::OverwrittenRisk);
}

TEST(DirectoryIndexPass, ARemnantThatAgreesWithItsRecordsRowIsNotReadAgain) {
    std::vector<size_t> kept_flushed;
    const auto kept = decide_remnants([](uint64_t) { return true; }, kept_flushed);
    // The rows as the first pass made them: the same decisions as with every record whole.
    const std::function<void(RecoverableFile&)> as_made = [](RecoverableFile&) {};
    std::vector<size_t> flushed;
    // With nothing kept whole and the deleted rows unchanged, every remnant ends as it does with
    // all records whole, batches included.
    EXPECT_TRUE(decide_remnants([](uint64_t) { return false; }, flushed, &as_made) == kept);
    EXPECT_EQ(flushed, kept_flushed);
    // A row that agrees with the remnant settles it: the record, which says otherwise, is not read.
    const std::function<void(RecoverableFile&)> agrees_with_draft = [](RecoverableFile& row) {
        // Row 24 now claims the 5000 bytes that draft.dat lists. The row settles that remnant, so
        // it gives no row, although the record itself says 2000.
        if (row.record_number == uint64_t{24}) row.size = 5000;
    };
    std::vector<std::string> names;
    for (const auto& r : decide_remnants([](uint64_t) { return false; }, flushed, &agrees_with_draft))
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"gone.dat", "listed.dat"}));
}

TEST(DirectoryIndexPass, RecordsReadAgainDecideAsKeptOnesInIndexOrder) {
    // Records of which the first pass kept only facts are checked after the directories, in record
    // order; the rows still come in index order, mixed with rows decided at once.
    std::vector<size_t> kept_flushed;
    const auto kept = decide_remnants([](uint64_t) { return true; }, kept_flushed);
    // No record whole, only 24 whole, and every record but 24 whole; each must match the baseline
    // rows and batches exactly.
    const std::vector<std::function<bool(uint64_t)>> cases = {
        [](uint64_t) { return false; },
        [](uint64_t n) { return n == 24; },
        [](uint64_t n) { return n != 24; },
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        std::vector<size_t> flushed;
        const auto rows = decide_remnants(cases[c], flushed);
        EXPECT_EQ(flushed, kept_flushed) << c;
        EXPECT_TRUE(rows == kept) << c;
    }
    std::vector<std::string> order;
    for (const auto& r : kept) order.push_back(r.name);
    // 23 and 24 come from the first index record and 25 from the second; that order holds whatever
    // was read again.
    EXPECT_EQ(order, (std::vector<std::string>{"gone.dat", "draft.dat", "listed.dat"}));
}

TEST(DirectoryIndexPass, RecycleBinKeepsUnscannedAndLiveRecordsAndFlushesInBatches) {
    // 1,500 remnants naming records that were never scanned; only inside the Recycle Bin they count.
    std::vector<uint8_t> bytes(4 * 1024 * 1024, 0);
    const uint64_t records = 40;
    std::vector<std::vector<uint8_t>> all;
    // Remnants f0 to f1499 name records 1000 to 2499.
    for (uint64_t n = 0; n < 1500; ++n) {
        std::u16string name = u"f";
        for (char c : std::to_string(n)) name.push_back(static_cast<char16_t>(c));
        all.push_back(index_entry(1000 + n, 1, child(name)));
    }
    for (uint64_t r = 0; r < records; ++r) {
        // 38 remnants per index record. With names of at most 5 characters an entry is at most 16
        // + 76 = 92, rounded to 96 bytes, so 38 of them laid from 0x100 end by 3904, inside 4096.
        // The 1500 remnants fill 39 records and 18 entries of the 40th.
        const size_t from = static_cast<size_t>(r * 38), to = std::min<size_t>(all.size(), from + 38);
        if (from >= to) break;
        const auto rec = indx_record({all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)});
        std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kIndexLcn * 1024 + r * 4096));
    }
    const ScanSource source = memory_source(bytes);
    NtfsBootSector boot = tiny_boot();
    boot.total_sectors = bytes.size() / 512;
    const std::vector<DataRun> no_mft;
    // No MFT runs and no facts, so every reference is outside the scanned range.
    RecordLookup lookup(source, boot, no_mft, {}, {});
    for (const char* name : {"$Recycle.Bin", "Big"}) {
        MftEntry d = directory(name, root_with({}), records * 4096);
        // One run of 160 clusters (4 per 4 KiB record) replaces the two-record run that
        // directory() sets.
        d.index_allocation_runs = {DataRun{0, kIndexLcn, records * 4, kIndexLcn * 1024, records * 4096}};
        std::vector<size_t> flushed;
        const auto rows = scan_directory_indexes(source, boot, {d}, DirectoryNameMap{{kDir, {name, 5}}}, lookup,
                                                 [&](std::vector<RecoverableFile> b) { flushed.push_back(b.size()); });
        // The same remnants under another directory name give no rows.
        if (std::string(name) == "Big") {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1500u);
        // The 1500 rows arrive as a full batch of 1024 and then the remaining 476.
        EXPECT_EQ(flushed, (std::vector<size_t>{1024, 476}));
        EXPECT_EQ(rows[0].notes.back(), "Referenced MFT record is outside the scanned MFT range");
    }
}

TEST(DirectoryIndexPass, OwnNameTest) {
    MftEntry r;
    // The record's $FILE_NAME size is 0, the stale case, so at first only its data size can agree.
    r.file_name = FileNameInfo{"Own.dat", kDir, 0, 0, 0, 0, 0, 0x20, 1};
    r.data_size = 2000;
    // The name differs from the record's only in ASCII case.
    IndexEntry i{"own.DAT", 21, kDir, 4096, 2000, 0, 0, 0, 0x20, 1};
    EXPECT_TRUE(index_entry_matches_file_name(r, i)) << "the record's data size agrees";
    r.data_size = 7;
    EXPECT_FALSE(index_entry_matches_file_name(r, i));
    // Now the $FILE_NAME size agrees, although the data size of 7 does not.
    r.file_name->data_size = 2000;
    EXPECT_TRUE(index_entry_matches_file_name(r, i));
    // Another parent rules the match out whatever the sizes.
    i.parent_record = 41;
    EXPECT_FALSE(index_entry_matches_file_name(r, i));
}

}  // namespace
}  // namespace bcx
