/*
 * Exercises scan_mft and keep_last_row_per_id on small NTFS volumes built in memory. MftVolume
 * writes a boot sector and a contiguous MFT at LCN 16, and tests place records in it with put and
 * put_file. ScanCall runs one scan and records every flushed or lent batch, progress update and
 * warning, so each test can compare the early rows with the returned list. FaultyDevice,
 * RecordsFailWhenReadAgain and StopAtFailedRead make chosen reads fail or request a stop, which
 * drives the warning, fallback and stop paths. The last tests check the BCX_DEBUG_TIMING lines,
 * format_elapsed and the final de-duplication.
 */
#include "ntfs/metadata_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <regex>

#include "ntfs/mft_access.h"
#include "ntfs/test_builders.h"
#include "records/elapsed_time.h"
#include "tests/support/fixture.h"
#include "tests/support/stop_at_failed_read.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// One cluster holds exactly one file record, so record n starts at byte (16 + n) * 1024;
// record_offset and every cluster-to-byte conversion below rely on this.
constexpr uint64_t kCluster = 1024;  // 512-byte sectors, 2 per cluster; 1 KiB records
// The MFT starts at this cluster, so records 0, 1, 2... sit in clusters 16, 17, 18...
constexpr uint64_t kMftLcn = 16;

// Mapping pairs for (LCN, clusters) extents, with the terminator.
std::vector<uint8_t> pairs_of(const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
    // Each pair is a header byte, then the cluster count, then the LCN as a signed delta from the
    // previous extent, both little-endian in the fewest bytes. Example {{16, 32}}: delta 16 gives
    // one offset byte 0x10, the count gives one byte 0x20, so the output is 11 20 10 00.
    std::vector<uint8_t> out;
    // Starting from 0 makes the first extent's delta its absolute LCN.
    int64_t previous = 0;
    for (auto [lcn, clusters] : extents) {
        const int64_t delta = static_cast<int64_t>(lcn) - previous;
        previous = static_cast<int64_t>(lcn);
        std::vector<uint8_t> length, offset;
        // The `length.empty()` test still emits one byte when the count is 0. A count of 256 gives
        // the bytes 00 01.
        for (uint64_t v = clusters; v != 0 || length.empty(); v >>= 8) length.push_back(static_cast<uint8_t>(v));
        int64_t d = delta;
        // Stops once the bytes already written fix the sign: the rest is 0 with the top bit clear,
        // or -1 with it set. For LCN 200 (0xC8) the top bit is set, so a 00 byte is added and the
        // offset becomes C8 00 with header 0x21.
        do {
            offset.push_back(static_cast<uint8_t>(d));
            d >>= 8;
        } while (!((d == 0 && !(offset.back() & 0x80)) || (d == -1 && (offset.back() & 0x80))));
        // Low nibble is the size of the count, high nibble the size of the offset.
        out.push_back(static_cast<uint8_t>(length.size() | (offset.size() << 4)));
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), offset.begin(), offset.end());
    }
    // A zero header byte ends the list.
    out.push_back(0);
    return out;
}

// A resident $FILE_NAME (type 0x30) that only sets the name and the parent record number; every
// other FileName field keeps its default.
Attribute name_attribute(std::u16string name, uint64_t parent) {
    FileName f;
    f.name = std::move(name);
    f.parent = parent;
    return resident_attribute(0x30, u"", file_name_value(f));
}

// Builds a non-resident attribute over the given extents. last_vcn and allocated_size follow from
// the cluster total, while data_size is chosen freely: b.bin keeps 1000 bytes in one 1024-byte
// cluster, and big.bin's base part claims 2048 bytes with only one cluster.
Attribute runs_attribute(const std::vector<std::pair<uint64_t, uint64_t>>& extents, uint64_t data_size,
                         uint64_t starting_vcn = 0, std::u16string name = u"") {
    uint64_t clusters = 0;
    for (auto e : extents) clusters += e.second;
    NonResident a;
    a.name = std::move(name);
    a.pairs = pairs_of(extents);
    a.starting_vcn = starting_vcn;
    a.last_vcn = starting_vcn + clusters - 1;
    a.allocated_size = clusters * kCluster;
    a.data_size = data_size;
    return non_resident_attribute(a);
}

// A version 2 "$I" file.
std::vector<uint8_t> info_file(std::u16string_view path, uint64_t size) {
    // A 28-byte header is followed by the path: the version at 0, the size at 8, a fixed file time
    // at 16, and at 24 the path length in UTF-16 units plus one for the terminator added at 134.
    std::vector<uint8_t> b(28, 0);
    put64(b, 0, 2);
    put64(b, 8, size);
    put64(b, 16, filetime_of_ms(1'710'496'800'000));
    put32(b, 24, static_cast<uint32_t>(path.size() + 1));
    const auto text = utf16le(path);
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), {0, 0});
    return b;
}

// A volume of 1 KiB clusters whose MFT of `records` records lies contiguously at LCN 16.
struct MftVolume {
    // Number of MFT records, and the cluster count of the $MFT run written into record 0.
    uint64_t records;
    // Volume size in clusters: MFT start, MFT records and spare clusters, e.g. 16 + 32 + 256 = 304
    // for sample_volume.
    uint64_t clusters;
    std::vector<uint8_t> bytes;

    // The extra clusters after the MFT hold the data, journals and index blocks the tests place at
    // LCN 200 and up. Tests that need none pass 16 to keep large volumes small.
    explicit MftVolume(uint64_t mft_records, uint64_t extra_clusters = 256)
        : records(mft_records), clusters(kMftLcn + mft_records + extra_clusters), bytes(clusters * kCluster, 0) {
        BootParams p;
        p.bytes_per_sector = 512;
        p.sectors_per_cluster = 2;
        // Two 512-byte sectors per cluster.
        p.total_sectors = clusters * 2;
        p.mft_lcn = kMftLcn;
        // A negative value gives a record size of 2^10 bytes, one cluster.
        p.clusters_per_file_record = -10;
        const auto boot = boot_sector_bytes(p);
        std::copy(boot.begin(), boot.end(), bytes.begin());
        // Record 0 is $MFT, in use, with one run of `records` clusters at LCN 16. Its data size is
        // the MFT's own record count, which the scan uses when no cap is given.
        put(0, {name_attribute(u"$MFT", 5), runs_attribute({{kMftLcn, records}}, records * kCluster)}, 0x01);
        // Record 5 is the root folder, in use and a directory, and is its own parent. Paths built
        // from parent 5 start with a single backslash.
        put(5, {name_attribute(u".", 5)}, 0x03);
    }
    // Byte offset of record `number`, also used by the faulty devices to aim at single records.
    static uint64_t record_offset(uint64_t number) { return (kMftLcn + number) * kCluster; }
    // flags: 0x01 in use, 0x02 directory.
    void put(uint64_t number, const std::vector<Attribute>& attrs, uint16_t flags, uint16_t sequence = 1) {
        RecordParams p;
        p.flags = flags;
        p.sequence = sequence;
        p.record_number = static_cast<uint32_t>(number);
        const auto rec = file_record(p, attrs);
        std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(record_offset(number)));
    }
    // The $FILE_NAME always comes first, then the given data attributes in order.
    void put_file(uint64_t number, std::u16string name, uint64_t parent, uint16_t flags,
                  std::vector<Attribute> data = {}) {
        std::vector<Attribute> attrs = {name_attribute(std::move(name), parent)};
        attrs.insert(attrs.end(), data.begin(), data.end());
        put(number, attrs, flags);
    }
    // Fills one whole cluster, for example the data of b.bin at LCN 200.
    void fill_cluster(uint64_t lcn, uint8_t value) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(lcn * kCluster), kCluster, value);
    }
    // Parses the boot sector from the current bytes, so it reflects any change made to the volume
    // image.
    NtfsBootSector boot() const { return parse_ntfs_boot_sector(bytes).value(); }
};

// Calls the optional hook before storing the update, so a hook that requests a stop does so while
// the scan is still inside that report.
struct RecordingProgress final : ProgressSink {
    std::vector<ProgressUpdate> updates;
    std::function<void(const ProgressUpdate&)> on_report;
    void report(ProgressUpdate u) override {
        if (on_report) on_report(u);
        updates.push_back(std::move(u));
    }
};

// One call of scan_mft with recording sinks.
struct ScanCall {
    RecordingProgress progress;
    std::vector<std::vector<RecoverableFile>> batches;
    std::vector<std::string> warnings;
    StopFlag stop = new_stop_flag();
    // Arbitrary non-zero values that scan_mft must copy into each progress update unchanged; see
    // the checks of 7, 9 and 3 below.
    uint64_t scanned = 7, total = 9;  // the engine's counters, passed through untouched
    std::atomic<uint64_t> discovered{3};

    // With lending: the lent rows, where the scan keeps them, and their lenders.
    bool lending = false;
    // Non-null row pointers from each lent batch's order, read after the scan returns.
    std::vector<const RecoverableFile*> lent;
    // Keeps a reference to each batch's lender after the callback returns, while `lent` is still
    // read.
    std::vector<std::shared_ptr<const void>> lenders;

    // The lend callback also moves the batch's rows into `batches`, so a lending run and a copying
    // run can be compared batch for batch. full_usn_scan is always false here.
    Result<std::vector<RecoverableFile>, CoreError> scan(const ScanSource& source, const NtfsBootSector& boot,
                                                         std::optional<uint64_t> cap = std::nullopt) {
        ProgressContext context{progress, scanned, total, discovered};
        RowBatchCallback flush = [this](std::vector<RecoverableFile> batch) { batches.push_back(std::move(batch)); };
        RowLendCallback lend = [this](RowBatch batch) {
            // Null entries in a batch's order are skipped.
            for (const RecoverableFile* row : batch.order)
                if (row) lent.push_back(row);
            lenders.push_back(batch.lender);
            batches.push_back(std::move(batch).take_rows());
        };
        return scan_mft(source, boot, cap, false, stop, context, flush, warnings, lending ? &lend : nullptr);
    }
    // All handed-over rows in arrival order, the early rows as the engine would see them.
    std::vector<RecoverableFile> flushed() const {
        std::vector<RecoverableFile> out;
        for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // step_scanned of every progress update, in reporting order.
    std::vector<uint64_t> step_scanned() const {
        std::vector<uint64_t> out;
        for (const auto& u : progress.updates) out.push_back(u.step_scanned);
        return out;
    }
};

// Returns the first row with that id, or nullptr when none has it.
const RecoverableFile* find_id(const std::vector<RecoverableFile>& rows, const std::string& id) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const RecoverableFile& r) { return r.id == id; });
    return it == rows.end() ? nullptr : &*it;
}

std::vector<std::string> ids_of(const std::vector<RecoverableFile>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// Note expected on a row whose parent folders could not all be resolved when the row was built.
const char kIncomplete[] = "Parent directory chain is incomplete; original path may be a fragment";

// Records 12-30 of a 32-record MFT: folders, deleted and live files, a Recycle Bin pair, a file with a
// named stream and a deleted file whose second run sits in a freed extension record.
MftVolume sample_volume() {
    MftVolume v(32);
    // Record 22 is read after record 12, so record 12's early row has the fragment path
    // "\early.txt" with kIncomplete, and its returned row has "\Later\early.txt".
    v.put_file(12, u"early.txt", 22, 0x00, {resident_attribute(0x80, u"", {'e'})});  // parent comes later
    v.put_file(16, u"Docs", 5, 0x03);
    v.put_file(17, u"a.txt", 16, 0x00, {resident_attribute(0x80, u"", {'h', 'e', 'l', 'l', 'o'})});
    // A deleted "$I..." name gets no early row, but mft-18 still appears in the returned list.
    v.put_file(18, u"$IABC.txt", 16, 0x00, {resident_attribute(0x80, u"", {'j', 'u', 'n', 'k'})});
    v.put_file(19, u"keep.txt", 16, 0x01, {resident_attribute(0x80, u"", {'k'})});
    v.put_file(20, u"Old", 16, 0x02);  // a deleted folder
    v.put_file(21, u"b.bin", 20, 0x00, {runs_attribute({{200, 1}}, 1000)});
    v.put_file(22, u"Later", 5, 0x03);
    // A bare "$I" is handed over early like any other deleted file.
    v.put_file(23, u"$I", 5, 0x00, {resident_attribute(0x80, u"", {'i'})});
    v.put_file(24, u"$Recycle.Bin", 5, 0x03);
    v.put_file(25, u"S-1-5-21", 24, 0x03);
    v.put_file(26, u"$IX1.txt", 25, 0x01, {resident_attribute(0x80, u"", info_file(u"C:\\Users\\a\\x.txt", 3))});
    v.put_file(27, u"$RX1.txt", 25, 0x01, {resident_attribute(0x80, u"", {'x', 'y', 'z'})});
    // One unnamed and one named stream give two rows: mft-28 and mft-28-ads-0 with path
    // "...with.ads:extra".
    v.put_file(28, u"with.ads", 16, 0x00,
               {resident_attribute(0x80, u"", {'m'}), resident_attribute(0x80, u"extra", {'s', 't'})});
    // big.bin: VCN 0 in its base record 29 (sequence 2 after the free), VCN 1 in extension record 30.
    const std::vector<ListItem> list = {{0x30, u"", 0, 29, 1}, {0x80, u"", 0, 29, 1}, {0x80, u"", 1, 30, 1}};
    // Deleted base record with sequence 2 whose attribute list points the data's second part at
    // record 30. The base run covers only 1024 of the 2048 bytes.
    v.put(29, {resident_attribute(0x20, u"", attribute_list_value(list)), name_attribute(u"big.bin", 16),
               runs_attribute({{210, 1}}, 2048)},
          0x00, 2);
    // The extension part: one cluster at LCN 211 from VCN 1, which becomes big.bin's second data
    // run.
    v.put(30, {runs_attribute({{211, 1}}, 0, 1)}, 0x00, 2);
    // b.bin's single cluster, so its run reads real bytes.
    v.fill_cluster(200, 'b');
    return v;
}

// Early rows come from the MFT pass in record order, with the named-stream row after them. The
// returned list adds rows that wait for the end (mft-18, recycle-27) and replaces early rows with
// completed versions.
TEST(ScanMft, EarlyRowsThenFinalRows) {
    const MftVolume v = sample_volume();
    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    // "$IABC.txt" holds no path: an ordinary deleted file, not worth a warning.
    EXPECT_TRUE(run.warnings.empty()) << run.warnings[0];

    // Step 1 rows, then the stream row of step 6; "$I..." names wait for the end, a bare "$I" does not.
    const auto early = run.flushed();
    // mft-18 and recycle-27 are absent here and appear only in the returned list.
    EXPECT_EQ(ids_of(early),
              (std::vector<std::string>{"mft-12", "mft-17", "mft-21", "mft-23", "mft-28", "mft-29", "mft-28-ads-0"}));
    EXPECT_EQ(early[0].path, "\\early.txt");
    EXPECT_EQ(early[0].notes, std::vector<std::string>{kIncomplete});
    // Before its extension record is read, big.bin's runs cover half of it.
    EXPECT_EQ(early[5].quality, RecoveryQuality::Partial);
    EXPECT_EQ(early[5].notes,
              std::vector<std::string>{"Recorded data covers only 1024 of 2048 bytes; the rest of the file is missing"});

    EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{"mft-12", "mft-17", "mft-18", "mft-21", "mft-23", "recycle-27",
                                                       "mft-28", "mft-29", "mft-28-ads-0"}));
    // The completed row carries the full path, and the fragment note is gone.
    const RecoverableFile& moved = *find_id(*rows, "mft-12");
    EXPECT_EQ(moved.path, "\\Later\\early.txt");
    EXPECT_TRUE(moved.notes.empty());
    EXPECT_EQ(find_id(*rows, "mft-17")->path, "\\Docs\\a.txt");
    EXPECT_EQ(find_id(*rows, "mft-17")->resident_data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(find_id(*rows, "mft-21")->path, "\\Docs\\Old\\b.bin");
    EXPECT_EQ(find_id(*rows, "mft-21")->quality, RecoveryQuality::Excellent);

    const RecoverableFile& recycled = *find_id(*rows, "recycle-27");
    EXPECT_EQ(recycled.source, DiscoverySource::RecycleBin);
    EXPECT_EQ(recycled.path, "C:\\Users\\a\\x.txt");
    EXPECT_EQ(recycled.size, 3u);
    EXPECT_EQ(recycled.state, FileState::Deleted);

    // Reassembly adds the run from record 30, so the row covers all 2048 bytes and is Excellent
    // rather than Partial.
    const RecoverableFile& big = *find_id(*rows, "mft-29");
    EXPECT_EQ(big.quality, RecoveryQuality::Excellent);
    ASSERT_EQ(big.data_runs.size(), 2u);
    // LCN 211 at 1024 bytes per cluster is byte 216,064.
    EXPECT_EQ(big.data_runs[1].byte_offset, 211 * kCluster);
    EXPECT_EQ(big.notes, std::vector<std::string>{"data runs reassembled from attribute list extension records"});

    const RecoverableFile& stream = *find_id(*rows, "mft-28-ads-0");
    EXPECT_EQ(stream.path, "\\Docs\\with.ads:extra");
    EXPECT_EQ(stream.resident_data, (std::vector<uint8_t>{'s', 't'}));

    // One report before record 0 and one at the end; the engine's counters are passed on as they are.
    ASSERT_EQ(run.progress.updates.size(), 2u);
    const ProgressUpdate& first = run.progress.updates[0];
    EXPECT_EQ(first.step_key, ScanStepKey::Metadata);
    EXPECT_EQ(first.stage, ScanStage::ReadingMft);
    EXPECT_EQ(first.scanned_records, 7u);
    EXPECT_EQ(first.total_records, 9u);
    EXPECT_EQ(first.discovered_files, 3u);
    // step_scanned is 1 in the report made before record 0, so reports before record k carry k +
    // 1.
    EXPECT_EQ(first.step_scanned, 1u);
    EXPECT_EQ(first.step_total, 32u);
    EXPECT_EQ(first.message, "Step 1: scanning current MFT metadata 1 / 32 records");
    EXPECT_EQ(run.progress.updates[1].message, "Step 1: scanning current MFT metadata 32 / 32 records");
}

// A file record image as $LogFile keeps it: written while the file lived.
std::vector<uint8_t> logged_image(uint32_t number, std::u16string name, uint64_t parent) {
    RecordParams p;
    p.record_number = number;
    return file_record(p, {name_attribute(std::move(name), parent), resident_attribute(0x80, u"", {'l', 'o', 'g'})});
}

// The sample volume with both journals. $UsnJrnl (record 11) keeps "$J" in clusters 240-247;
// "$LOGFILE" (record 2) is one page at LCN 220, a sparse page, and one page at LCN 230.
MftVolume journal_volume() {
    MftVolume v = sample_volume();
    // a.txt (17) was freed once since the journal wrote its reference; keep.txt's record (19) holds
    // another file now.
    v.put(17, {name_attribute(u"a.txt", 16), resident_attribute(0x80, u"", {'h', 'e', 'l', 'l', 'o'})}, 0x00, 2);
    // Record 19 is live with sequence 3, so the journal's summary.pdf entry (sequence 1) does not
    // match its record. The USN row is then built from the journal entry alone, with id prefix
    // ntfs-usn-meta-.
    v.put(19, {name_attribute(u"keep.txt", 16), resident_attribute(0x80, u"", {'k'})}, 0x01, 3);
    std::vector<uint8_t> j;
    // Builds a USN record with reason 0x200, the journal's file-delete flag, and parent 16 (Docs).
    auto delete_event = [](std::u16string name, uint64_t record, uint16_t sequence) {
        UsnRecordParams p;
        p.record = record;
        p.sequence = sequence;
        p.parent = 16;
        p.filetime = filetime_of_ms(1'710'496'800'000);
        p.reason = 0x200;
        p.name = std::move(name);
        return usn_record(p);
    };
    append(j, delete_event(u"a.txt", 17, 1));
    append(j, delete_event(u"summary.pdf", 19, 1));
    // The journal is padded with zeros to the 8 clusters its $J run covers.
    j.resize(8 * kCluster, 0);
    std::copy(j.begin(), j.end(), v.bytes.begin() + 240 * kCluster);
    // Record 11 holds the journal as a named "$J" stream whose run is clusters 240-247.
    v.put(11, {name_attribute(u"$UsnJrnl", 5), runs_attribute({{240, 8}}, 8 * kCluster, 0, u"$J")}, 0x01);

    NonResident log;
    // Header 0x21 is one count byte (4) and two offset bytes (220 = 0xDC 00). Header 0x01 has no
    // offset bytes, which makes a sparse run of 4. Header 0x11 has delta 10, giving LCN 230. The
    // final 0 ends the list.
    log.pairs = {0x21, 4, 220, 0, 0x01, 4, 0x11, 4, 10, 0};  // 4 clusters at 220, 4 sparse, 4 at 230
    // 12 clusters in all, VCN 0-11; the page at LCN 230 starts at VCN 8, byte 8192 of $LogFile.
    log.last_vcn = 11;
    log.allocated_size = log.data_size = 12 * kCluster;
    v.put(2, {name_attribute(u"$LOGFILE", 5), non_resident_attribute(log)}, 0x01);
    // Only the first 16 bytes of cut.txt's image fit at the end of the first page; the rest would
    // fall in the sparse page, so no row is expected for it.
    std::vector<uint8_t> cut = logged_image(26, u"cut.txt", 16);
    // Images at $LogFile offsets 0x100 and 0x800. The one at 0x800 is keep.txt for record 19,
    // which is live, so only gone.txt (record 25) gives a row here: "ntfs-logfile-25-256".
    auto first = log_page({{0x100, logged_image(25, u"gone.txt", 16)}, {0x800, logged_image(19, u"keep.txt", 16)}});
    std::copy(cut.begin(), cut.begin() + 16, first.end() - 16);  // runs into the sparse page
    std::copy(first.begin(), first.end(), v.bytes.begin() + 220 * kCluster);
    // This page starts at $LogFile offset 8192, so late.txt at 0x100 gets id ntfs-logfile-27-8448
    // (8192 + 256).
    const auto last = log_page({{0x100, logged_image(27, u"late.txt", 16)}});
    std::copy(last.begin(), last.end(), v.bytes.begin() + 230 * kCluster);
    return v;
}

// Runs the same volume twice, copying and lending; the results and batches must be equal.
TEST(ScanMft, LentRowsAreTheEarlyRowsAndStayAsTheyWereShown) {
    const MftVolume v = sample_volume();
    ScanCall copied;
    auto expected = copied.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(expected.ok()) << core_error_display(expected.error());
    ScanCall lending;
    lending.lending = true;
    auto rows = lending.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    EXPECT_EQ(*rows, *expected);
    EXPECT_EQ(lending.batches, copied.batches);
    // Without lend passed, the lend callback never runs.
    EXPECT_TRUE(copied.lent.empty());

    // The plain deleted files are lent; early.txt's path was completed in the returned copy only.
    std::vector<std::string> lent_ids;
    for (const RecoverableFile* row : lending.lent) lent_ids.push_back(row->id);
    // Only records 12, 17 and 21 are lent. Rows such as the bare "$I", the file with a named
    // stream and the attribute-list file still arrive in copied batches.
    EXPECT_EQ(lent_ids, (std::vector<std::string>{"mft-12", "mft-17", "mft-21"}));
    // The lent row still shows what it held when handed over; the path was completed only in the
    // returned copy.
    EXPECT_EQ(lending.lent[0]->path, "\\early.txt");
    EXPECT_EQ(lending.lent[0]->notes, std::vector<std::string>{kIncomplete});
    EXPECT_EQ(find_id(*rows, "mft-12")->path, "\\Later\\early.txt");
    EXPECT_EQ(*lending.lent[1], copied.flushed()[1]);
}

// USN rows come from the journal's two entries and $LogFile rows from the two surviving images;
// the warnings stay empty because every read succeeds.
TEST(ScanMft, JournalsGiveRowsInStepsTwoAndThree) {
    const MftVolume v = journal_volume();
    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    EXPECT_TRUE(run.warnings.empty()) << run.warnings[0];

    std::vector<const RecoverableFile*> usn, log;
    for (const auto& r : *rows) {
        if (r.source == DiscoverySource::NtfsUsn) usn.push_back(&r);
        if (r.source == DiscoverySource::NtfsLogFile) log.push_back(&r);
    }
    // a.txt's record is free with the next sequence number: its content comes with the row.
    ASSERT_EQ(usn.size(), 2u);
    // Id parts are record 17 and parent 16, then further parts the test does not fix.
    EXPECT_TRUE(usn[0]->id.starts_with("ntfs-usn-17-16-")) << usn[0]->id;
    EXPECT_EQ(usn[0]->path, "\\Docs\\a.txt");
    EXPECT_EQ(usn[0]->resident_data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(usn[0]->quality, RecoveryQuality::Excellent);
    EXPECT_TRUE(usn[1]->id.starts_with("ntfs-usn-meta-19-16-")) << usn[1]->id;
    EXPECT_EQ(usn[1]->name, "summary.pdf");

    // keep.txt still exists; cut.txt lost its end to the sparse page.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]->id, "ntfs-logfile-25-256");
    EXPECT_EQ(log[0]->path, "\\Docs\\gone.txt");
    EXPECT_EQ(log[1]->id, "ntfs-logfile-27-8448");
    EXPECT_EQ(log[1]->resident_data, (std::vector<uint8_t>{'l', 'o', 'g'}));

    // Both steps hand their rows over early too.
    const auto early = run.flushed();
    // Both $LogFile rows are also among the flushed rows.
    EXPECT_EQ(std::count_if(early.begin(), early.end(),
                            [](const RecoverableFile& r) { return r.source == DiscoverySource::NtfsLogFile; }),
              2);
}

// The journal's rows share one list with the MFT's rows: one row per record still comes first, in
// record order, then the journal's, $LogFile's, and the named streams'.
TEST(ScanMft, JournalRowsFollowTheRecordRowsInTheFinalList) {
    const MftVolume v = journal_volume();
    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    const auto rank = [](const RecoverableFile& r) {
        if (r.source == DiscoverySource::NtfsUsn) return 1;
        if (r.source == DiscoverySource::NtfsLogFile) return 2;
        return r.id.find("-ads-") != std::string::npos ? 3 : 0;
    };
    std::vector<int> count(4, 0);
    for (size_t i = 0; i < rows->size(); ++i) {
        const RecoverableFile& r = (*rows)[i];
        ++count[rank(r)];
        if (i == 0) continue;
        const RecoverableFile& before = (*rows)[i - 1];
        EXPECT_LE(rank(before), rank(r)) << before.id << " before " << r.id;
        // Within rank 0, record numbers must strictly increase.
        if (rank(r) == 0 && rank(before) == 0)
            EXPECT_LT(before.record_number, r.record_number) << before.id << " before " << r.id;
    }
    EXPECT_GT(count[0], 1);
    EXPECT_EQ(count[1], 2);
    EXPECT_EQ(count[2], 2);
}

// One bad byte at 240 * 1024 + 10 = 245,770 lies in the journal's first cluster. The warning names
// all 8192 bytes from 245,760, so both USN entries are lost. The bad page at LCN 230 (byte
// 235,520) ends the $LogFile search after the first page, leaving only gone.txt.
TEST(ScanMft, UnreadableJournalsEndWithAWarningNotAFailure) {
    const MftVolume v = journal_volume();
    VolumeInfo info;
    info.id = "faulty";
    // The journal's last clusters and the $LogFile page after the sparse one cannot be read.
    const ScanSource source = make_scan_source(
        info, std::make_shared<FaultyDevice>(v.bytes, std::vector<FaultyDevice::Range>{{230 * kCluster, 1},
                                                                                      {240 * kCluster + 10, 1}}));
    ScanCall run;
    auto rows = run.scan(source, v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    ASSERT_EQ(run.warnings.size(), 2u);
    EXPECT_EQ(run.warnings[0],
              "USN journal bytes at volume offset 245760 (8192 bytes) could not be read and were skipped: I/O error: "
              "Input/output error (os error 5)");
    EXPECT_EQ(run.warnings[1],
              "$LogFile bytes at volume offset 235520 (4096 bytes) could not be read; the rest of $LogFile was not "
              "searched: I/O error: Input/output error (os error 5)");
    EXPECT_EQ(std::count_if(rows->begin(), rows->end(),
                            [](const RecoverableFile& r) { return r.source == DiscoverySource::NtfsUsn; }),
              0);
    EXPECT_EQ(std::count_if(rows->begin(), rows->end(),
                            [](const RecoverableFile& r) { return r.source == DiscoverySource::NtfsLogFile; }),
              1);
}

// Reports before records 0, 2048 and 4096 give step_scanned 1, 2049 and 4097, then the final
// report gives 5000.
TEST(ScanMft, ProgressEvery2048RecordsAndAtTheEnd) {
    // 16 spare clusters are enough here and keep the image small.
    const MftVolume v(5000, 16);
    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    EXPECT_EQ(run.step_scanned(), (std::vector<uint64_t>{1, 2049, 4097, 5000}));
    for (const auto& u : run.progress.updates) EXPECT_EQ(u.step_total, 5000u);
    EXPECT_EQ(run.progress.updates[2].message, "Step 1: scanning current MFT metadata 4097 / 5000 records");
}

// A cap of 0 reads no batch and hands over nothing, yet still makes one report. Its step_total is
// 1 while the message shows 0 / 0.
TEST(ScanMft, CapOfZeroReadsNothing) {
    const MftVolume v = sample_volume();
    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot(), 0);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(run.batches.empty());
    ASSERT_EQ(run.progress.updates.size(), 1u);
    EXPECT_EQ(run.progress.updates[0].step_scanned, 0u);
    EXPECT_EQ(run.progress.updates[0].step_total, 1u);
    EXPECT_EQ(run.progress.updates[0].message, "Step 1: scanning current MFT metadata 0 / 0 records");
}

// The cap is clamped to the 32 records of the $MFT run, so the result equals an uncapped scan.
TEST(ScanMft, CapBeyondTheMftIsClampedToIt) {
    const MftVolume v = sample_volume();
    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot(), 100'000);
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    EXPECT_EQ(rows->size(), 9u);
    EXPECT_TRUE(run.warnings.empty());
    EXPECT_EQ(run.progress.updates.back().message, "Step 1: scanning current MFT metadata 32 / 32 records");
}

// A stop requested before the call ends it before any read or report.
TEST(ScanMft, StopBeforeTheFirstBatch) {
    const MftVolume v = sample_volume();
    ScanCall run;
    run.stop.request_stop();
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(core_error_display(rows.error()), "Scan stopped");
    EXPECT_TRUE(run.batches.empty());
    EXPECT_TRUE(run.progress.updates.empty());
}

// 16 MiB of 1 KiB records is 16,384 per batch, leaving 616 for the second. The hook stops the scan
// at the report before record 2048. 14,337 would be the report before record 14,336 (7 × 2048).
TEST(ScanMft, StopTakesEffectBeforeTheRestOfTheBatchIsRead) {
    // 17,000 records of 1 KiB: one batch of 16,384, then one of 616.
    MftVolume v(17'000, 16);
    v.put_file(16'000, u"late.txt", 5, 0x00, {resident_attribute(0x80, u"", {'g'})});
    ScanCall run;
    run.progress.on_report = [&](const ProgressUpdate& u) {
        if (u.step_scanned == 2049) run.stop.request_stop();
    };
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(rows.error().is_stopped());
    // Chunks the workers read ahead before the stop may still be filed; no chunk is read after it.
    EXPECT_LT(run.progress.updates.back().step_scanned, 14'337u);
    // Record 16,000 lies in the second batch, which must never be handed over.
    EXPECT_EQ(find_id(run.flushed(), "mft-16000"), nullptr);
}

// A run stopped at its nth failed read: Stopped, at most one more failed read, and what it names are
// the first failures the unstopped run names, one at most per failed read.
template <typename Rows>
void expect_stopped_at(const Rows& rows, const testing::StopAtFailedRead& device, uint64_t nth,
                       const std::vector<std::string>& warnings, const std::vector<std::string>& unstopped) {
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(rows.error().is_stopped());
    EXPECT_LE(device.failed_reads(), nth + 1);
    ASSERT_LE(warnings.size(), std::min<size_t>(nth, unstopped.size()));
    // Safe, since the assertion above bounds warnings.size() by unstopped.size().
    EXPECT_TRUE(std::equal(warnings.begin(), warnings.end(), unstopped.begin()));
}

// On a failing disk each failed read may take seconds: the scan hears a stop before its next read,
// inside the record by record reads of an MFT chunk whose read failed and in the steps after the
// MFT, and names nothing the stop left untried. Over real volumes (each MFT one chunk, read by one
// worker) with a long stretch that cannot be read.
TEST(ScanMft, StopOnAFailingDiskIsHeardBeforeTheNextRead) {
    // Each case names the fixture image, which stretch fails and how many reads fail when the scan
    // is not stopped.
    struct Case {
        const char* what;
        const char* image;
        bool past_the_mft;  // else the MFT's records from record 24 on fail
        uint64_t unstopped_failed_reads;
    };
    const std::vector<Case> cases = {
        // The chunk's read, then records 24 to 128 one at a time.
        {"the MFT's later records", "ntfs-slack", false, 1 + 105},
        // The journal in each of its two passes, $LogFile, a folder's index.
        {"everything past the MFT", "ntfs-journal", true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The images come from compressed fixtures; the MFT's first run is taken as the MFT's
        // extent.
        std::vector<uint8_t> image = testing::load_fixture(std::string("ntfs/") + c.image + ".img.gz");
        const uint64_t size = image.size();
        const NtfsBootSector boot = parse_ntfs_boot_sector(image).value();
        auto runs = read_mft_data_runs(memory_source(image), boot);
        ASSERT_TRUE(runs.ok());
        const DataRun& mft = runs->front();
        const uint64_t mft_end = *mft.byte_offset + mft.byte_len;
        // Assumes 1 KiB records, so record 24 starts 24 * 1024 bytes into the run.
        const uint64_t record_24 = *mft.byte_offset + 24 * 1024;
        // Either everything from the end of the MFT to the end of the image fails, or the MFT from
        // record 24 to its end fails.
        const FaultyDevice::Range bad = c.past_the_mft ? FaultyDevice::Range{mft_end, size - mft_end}
                                                       : FaultyDevice::Range{record_24, mft_end - record_24};
        const auto failing = std::make_shared<FaultyDevice>(std::move(image), std::vector<FaultyDevice::Range>{bad});
        std::vector<std::string> unstopped_warnings;
        // nth 0: no stop; the scan reads and names the damage as before.
        for (uint64_t nth : {0, 1, 2, 3}) {
            SCOPED_TRACE(fmt::format("stop at failed read {}", nth));
            ScanCall run;
            // The wrapper counts failed reads of the faulty device and requests a stop on the nth
            // one; nth 0 never stops.
            const auto device = std::make_shared<testing::StopAtFailedRead>(failing, nth, run.stop);
            auto rows = run.scan(make_scan_source(VolumeInfo{}, device), boot);
            if (nth == 0) {
                ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
                EXPECT_EQ(device->failed_reads(), c.unstopped_failed_reads);
                // The unstopped run's warnings are the reference for the stopped runs that follow.
                unstopped_warnings = run.warnings;
                continue;
            }
            expect_stopped_at(rows, *device, nth, run.warnings, unstopped_warnings);
        }
    }
}

// The bad range starts 100 bytes into record 17 and spans 1500 bytes, ending 576 bytes into record
// 18. Both records fail, and one warning names the range 17 to 18.
TEST(ScanMft, UnreadableRecordsAreSkippedWithAWarning) {
    const MftVolume v = sample_volume();
    const ScanSource source = make_scan_source(
        VolumeInfo{}, std::make_shared<FaultyDevice>(v.bytes, std::vector<FaultyDevice::Range>{
                                                                 {MftVolume::record_offset(17) + 100, 1500}}));
    ScanCall run;
    auto rows = run.scan(source, v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    EXPECT_EQ(run.warnings, std::vector<std::string>{"MFT records 17 to 18 could not be read and were skipped: "
                                                     "I/O error: Input/output error (os error 5)"});
    EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{"mft-12", "mft-21", "mft-23", "recycle-27", "mft-28", "mft-29",
                                                       "mft-28-ads-0"}));
    // Skipped records still count as scanned.
    EXPECT_EQ(run.progress.updates.back().step_scanned, 32u);
}

// With record 0 unreadable, the MFT's extent comes from the boot sector: from LCN 16 to the volume
// end is 304 - 16 = 288 clusters, so 288 records.
TEST(ScanMft, UnreadableRecordZeroFallsBackToTheBootSectorRun) {
    const MftVolume v = sample_volume();
    const ScanSource source = make_scan_source(
        VolumeInfo{}, std::make_shared<FaultyDevice>(
                          v.bytes, std::vector<FaultyDevice::Range>{{MftVolume::record_offset(0), 1}}));
    ScanCall run;
    auto rows = run.scan(source, v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    // The stand-in run reaches to the end of the volume: 304 clusters after LCN 16 is 288 records.
    EXPECT_EQ(run.progress.updates.back().message, "Step 1: scanning current MFT metadata 288 / 288 records");
    ASSERT_FALSE(run.warnings.empty());
    EXPECT_EQ(run.warnings.front(),
              "MFT record 0 could not be read and was skipped: I/O error: Input/output error (os error 5)");
    EXPECT_NE(find_id(*rows, "mft-21"), nullptr);
}

// Everything past the first 512 bytes fails, so no record of the first batch can be read. The scan
// returns the read error and names nothing as a warning.
TEST(ScanMft, NothingReadableFailsWithTheReadError) {
    const MftVolume v = sample_volume();
    const ScanSource source = make_scan_source(
        VolumeInfo{},
        std::make_shared<FaultyDevice>(v.bytes, std::vector<FaultyDevice::Range>{{512, v.bytes.size() - 512}}));
    ScanCall run;
    auto rows = run.scan(source, v.boot());
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(core_error_display(rows.error()), "I/O error: Input/output error (os error 5)");
    EXPECT_TRUE(run.warnings.empty());
    EXPECT_TRUE(run.batches.empty());
}

TEST(ScanMft, UnreadableInfoFileIsSkippedWithAWarning) {
    MftVolume v = sample_volume();
    // $IX1.txt now keeps its 60 bytes in cluster 220, which is made unreadable below.
    v.put_file(26, u"$IX1.txt", 25, 0x01, {runs_attribute({{220, 1}}, 60)});
    const ScanSource source = make_scan_source(
        VolumeInfo{}, std::make_shared<FaultyDevice>(v.bytes, std::vector<FaultyDevice::Range>{{220 * kCluster, 1}}));
    ScanCall run;
    auto rows = run.scan(source, v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    EXPECT_EQ(run.warnings.back(), "Recycle Bin metadata file $IX1.txt (MFT record 26) could not be read and was "
                                   "skipped: I/O error: Input/output error (os error 5)");
    const RecoverableFile* recycled = find_id(*rows, "recycle-27");
    ASSERT_NE(recycled, nullptr);
    EXPECT_EQ(recycled->path, "\\$Recycle.Bin\\S-1-5-21\\$RX1.txt");
    EXPECT_EQ(recycled->notes.back(), "No matching $I Recycle Bin metadata found; showing the Recycle Bin file name");
}

// Records 13 and 11 lie in folder $R7, which sits in the bin with $I7 naming C:\Work\Proj. Both
// become recycle- rows under that path, in either mode.
TEST(ScanMft, LiveFileInsideARecycledFolderIsReadAgain) {
    MftVolume v = sample_volume();
    v.put_file(14, u"$I7", 25, 0x01, {resident_attribute(0x80, u"", info_file(u"C:\\Work\\Proj", 0))});
    v.put_file(15, u"$R7", 25, 0x03);  // a folder moved to the Recycle Bin
    v.put_file(13, u"plan.txt", 15, 0x01, {resident_attribute(0x80, u"", {'p', 'l'})});
    // The deleted old.txt gets a recycle- row that replaces mft-11.
    v.put_file(11, u"old.txt", 15, 0x00, {resident_attribute(0x80, u"", {'o'})});  // removed from the bin since
    for (const bool lending : {false, true}) {
        SCOPED_TRACE(lending ? "rows lent" : "rows handed over");
        ScanCall run;
        run.lending = lending;
        auto rows = run.scan(memory_source(v.bytes), v.boot());
        ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
        const RecoverableFile* plan = find_id(*rows, "recycle-13");
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->path, "C:\\Work\\Proj\\plan.txt");
        EXPECT_EQ(plan->resident_data, (std::vector<uint8_t>{'p', 'l'}));
        const RecoverableFile* old = find_id(*rows, "recycle-11");
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->path, "C:\\Work\\Proj\\old.txt");
        EXPECT_EQ(old->notes.front(),
                  "Deleted from the Recycle Bin (emptied or permanently deleted); treated as a recoverable candidate "
                  "from the deleted Recycle Bin data record");
        EXPECT_EQ(find_id(*rows, "mft-11"), nullptr);
        // Rows keep record order across deleted files, live files and whole entries.
        const auto ids = ids_of(*rows);
        // Records 11, 12 and 13 stay in record order though 11 was deleted, 12 is a plain deleted
        // file and 13 is live.
        EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
                  (std::vector<std::string>{"recycle-11", "mft-12", "recycle-13"}));
        EXPECT_EQ(find_id(*rows, "mft-19"), nullptr);
    }
}

// A medium whose listed records fail when read one at a time, as a record read again is: the
// batches of the first read still reach them.
class RecordsFailWhenReadAgain final : public MemoryDevice {
public:
    RecordsFailWhenReadAgain(std::vector<uint8_t> bytes, std::vector<uint64_t> records)
        : MemoryDevice(std::move(bytes)), m_records(std::move(records)) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        // Matches on exact start offset and size, so reads of other records or of whole batches
        // pass through.
        for (uint64_t n : m_records)
            if (out.size() <= kCluster && offset == MftVolume::record_offset(n)) return err(CoreError::from_errno(5));
        return MemoryDevice::read_exact(offset, out);
    }

private:
    std::vector<uint64_t> m_records;
};

// Records 32-4231 are deleted files. 40 and 4150 lie in the recycled folder and can be re-read.
// 3000 and 4220 lie there too but fail when read alone.
TEST(ScanMft, ManyDeletedRowsKeepRecordOrderAndTheirReadsAgainInOrder) {
    // More deleted files than one block of them holds (4096), so that the final list is filled on
    // several threads. Some lie in a folder moved to the Recycle Bin, in both blocks; two of those
    // cannot be read again.
    constexpr uint64_t kFirst = 32, kCount = 4200;
    // true: in $R7 and readable again; false: in $R7 but listed as failing below.
    const std::map<uint64_t, bool> recycled = {{40, true}, {3000, false}, {4150, true}, {4220, false}};
    MftVolume v(kFirst + kCount);
    v.put_file(16, u"Docs", 5, 0x03);
    v.put_file(24, u"$Recycle.Bin", 5, 0x03);
    v.put_file(25, u"S-1-5-21", 24, 0x03);
    v.put_file(14, u"$I7", 25, 0x01, {resident_attribute(0x80, u"", info_file(u"C:\\Work\\Proj", 0))});
    v.put_file(15, u"$R7", 25, 0x03);
    for (uint64_t n = kFirst; n < kFirst + kCount; ++n) {
        const std::string name = "f" + std::to_string(n) + ".txt";
        v.put_file(n, std::u16string(name.begin(), name.end()), recycled.contains(n) ? 15 : 16, 0x00,
                   {resident_attribute(0x80, u"", {'d'})});
    }
    std::vector<RecoverableFile> first_rows;
    for (const bool lending : {false, true}) {
        SCOPED_TRACE(lending ? "rows lent" : "rows handed over");
        ScanCall run;
        run.lending = lending;
        auto rows = run.scan(make_scan_source(VolumeInfo{}, std::make_shared<RecordsFailWhenReadAgain>(
                                                                v.bytes, std::vector<uint64_t>{4220, 3000})),
                             v.boot());
        ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
        // Warnings come in record order, though the device lists 4220 before 3000.
        EXPECT_EQ(run.warnings,
                  (std::vector<std::string>{
                      "MFT record 3000 could not be read and was skipped: I/O error: Input/output error (os error 5)",
                      "MFT record 4220 could not be read and was skipped: I/O error: Input/output error (os error 5)"}));
        // Only the 4200 deleted files give rows: records 14, 15, 16, 24 and 25 are live, and the
        // rest are zeroed.
        ASSERT_EQ(rows->size(), kCount);
        for (uint64_t n = kFirst; n < kFirst + kCount; ++n) {
            // Rows stay in record order, so record n is at index n - 32.
            const RecoverableFile& row = (*rows)[n - kFirst];
            const std::string name = "f" + std::to_string(n) + ".txt";
            const auto found = recycled.find(n);
            if (found == recycled.end()) {
                ASSERT_EQ(row.id, "mft-" + std::to_string(n));
                ASSERT_EQ(row.path, "\\Docs\\" + name);
            } else if (found->second) {
                EXPECT_EQ(row.id, "recycle-" + std::to_string(n));
                EXPECT_EQ(row.path, "C:\\Work\\Proj\\" + name);
            } else {
                // Not read again: the row stays as the first read built it.
                EXPECT_EQ(row.id, "mft-" + std::to_string(n));
                EXPECT_EQ(row.path, "\\$Recycle.Bin\\S-1-5-21\\$R7\\" + name);
            }
        }
        // The copying run's rows are kept first, and the lending run must match them exactly.
        if (lending) EXPECT_EQ(*rows, first_rows);
        else first_rows = std::move(*rows);
    }
}

// u"<prefix><n><suffix>".
std::u16string numbered(std::u16string_view prefix, uint64_t n, std::u16string_view suffix = u"") {
    // Digits are ASCII, so widening each char gives the same UTF-16 text.
    const std::string digits = std::to_string(n);
    return std::u16string(prefix) + std::u16string(digits.begin(), digits.end()) + std::u16string(suffix);
}

// The steps after the MFT each make one read after another, which a failing disk fails one after
// another: each hears a stop before its next read, its part-read rows are not handed over, and it
// names nothing the stop left untried.
TEST(ScanMft, StopIsHeardBeforeTheNextReadOfEveryLaterStep) {
    // Clusters 200-299 lie past the MFT of a 64-record volume (LCN 16-79) and inside its 336
    // clusters.
    constexpr uint64_t kBadLcn = 200;  // clusters 200-299 cannot be read
    const auto failing_clusters = [](std::vector<uint8_t> bytes) -> std::shared_ptr<const ByteDevice> {
        return std::make_shared<FaultyDevice>(std::move(bytes),
                                              std::vector<FaultyDevice::Range>{{kBadLcn * kCluster, 100 * kCluster}});
    };
    // Records 40-59 read as part of the MFT, but not one at a time.
    const auto failing_records = [](std::vector<uint8_t> bytes) -> std::shared_ptr<const ByteDevice> {
        std::vector<uint64_t> records;
        for (uint64_t n = 40; n < 60; ++n) records.push_back(n);
        return std::make_shared<RecordsFailWhenReadAgain>(std::move(bytes), std::move(records));
    };
    const auto recycle_bin = [](MftVolume& v) {
        v.put_file(24, u"$Recycle.Bin", 5, 0x03);
        v.put_file(25, u"S-1-5-21", 24, 0x03);
    };
    // Each case builds one damaged structure and fixes how many reads fail and how many warnings
    // arise when not stopped.
    struct Case {
        const char* what;
        std::function<void(MftVolume&)> build;
        std::function<std::shared_ptr<const ByteDevice>(std::vector<uint8_t>)> device;
        uint64_t unstopped_failed_reads;
        size_t unstopped_warnings;
    };
    const std::vector<Case> cases = {
        {"a USN journal in 20 pieces, read in two passes",
         [](MftVolume& v) {
             // 20 separate one-cluster runs at 200, 202 ... 238, so each is a separate failing
             // read. Two passes give 40 failures and 20 warnings.
             std::vector<std::pair<uint64_t, uint64_t>> pieces;
             for (uint64_t i = 0; i < 20; ++i) pieces.emplace_back(kBadLcn + 2 * i, 1);
             v.put(11, {name_attribute(u"$UsnJrnl", 5), runs_attribute(pieces, 20 * kCluster, 0, u"$J")}, 0x01);
         },
         failing_clusters, 40, 20},
        {"20 records the journal names that the first pass could not parse",
         [](MftVolume& v) {
             // Journal entries for records 40-59, which hold no record, placed at readable cluster
             // 100. Each re-read of those records fails, giving 20 failed reads and no warning.
             std::vector<uint8_t> j;
             for (uint64_t n = 40; n < 60; ++n) {
                 UsnRecordParams p;
                 p.record = n;
                 p.sequence = 1;
                 p.reason = 0x200;
                 p.name = numbered(u"gone", n, u".txt");
                 append(j, usn_record(p));
             }
             j.resize(4 * kCluster, 0);
             std::copy(j.begin(), j.end(), v.bytes.begin() + 100 * kCluster);
             v.put(11, {name_attribute(u"$UsnJrnl", 5), runs_attribute({{100, 4}}, 4 * kCluster, 0, u"$J")}, 0x01);
         },
         failing_records, 20, 0},
        {"the indexes of 15 folders",
         [](MftVolume& v) {
             for (uint64_t i = 0; i < 15; ++i) {
                 // Type 0xA0 $I30 index allocation, four clusters from 200 + 4i, one failed read
                 // per folder and no warning.
                 NonResident index;
                 index.type = 0xA0;
                 index.name = u"$I30";
                 index.pairs = pairs_of({{kBadLcn + 4 * i, 4}});
                 index.last_vcn = 3;
                 index.allocated_size = index.data_size = 4 * kCluster;
                 v.put_file(30 + i, numbered(u"Folder", i), 5, 0x03, {non_resident_attribute(index)});
             }
         },
         failing_clusters, 15, 0},
        {"16 extension records of a deleted file",
         [](MftVolume& v) {
             // Base record 29 lists 16 data parts in records 40-55. Each extension read fails,
             // giving 16 failures and no warning.
             std::vector<ListItem> list = {{0x30, u"", 0, 29, 1}, {0x80, u"", 0, 29, 1}};
             for (uint64_t i = 0; i < 16; ++i) {
                 list.push_back({0x80, u"", i + 1, 40 + i, 1});
                 v.put(40 + i, {runs_attribute({{101 + i, 1}}, 0, i + 1)}, 0x00);
             }
             v.put(29, {resident_attribute(0x20, u"", attribute_list_value(list)), name_attribute(u"big.bin", 5),
                        runs_attribute({{100, 1}}, 17 * kCluster)},
                   0x00);
         },
         failing_records, 16, 0},
        {"20 Recycle Bin \"$I\" files",
         [&](MftVolume& v) {
             recycle_bin(v);
             for (uint64_t i = 0; i < 20; ++i)
                 v.put_file(30 + i, numbered(u"$IX", i, u".txt"), 25, 0x01, {runs_attribute({{kBadLcn + i, 1}}, 60)});
         },
         failing_clusters, 20, 20},
        {"20 deleted files of a folder moved to the Recycle Bin, read again",
         [&](MftVolume& v) {
             // Re-reading each of records 40-59 fails, each with a warning.
             recycle_bin(v);
             v.put_file(14, u"$I7", 25, 0x01, {resident_attribute(0x80, u"", info_file(u"C:\\Work\\Proj", 0))});
             v.put_file(15, u"$R7", 25, 0x03);
             for (uint64_t n = 40; n < 60; ++n)
                 v.put_file(n, numbered(u"f", n, u".txt"), 15, 0x00, {resident_attribute(0x80, u"", {'d'})});
         },
         failing_records, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A 64-record MFT: 336 clusters with the default spare.
        MftVolume v(64);
        c.build(v);
        const auto failing = c.device(v.bytes);
        std::vector<std::string> unstopped_warnings;
        std::vector<std::string> unstopped_ids;
        // nth 0: no stop; the step reads and names the damage as before.
        for (uint64_t nth : {0, 1, 2, 5}) {
            SCOPED_TRACE(fmt::format("stop at failed read {}", nth));
            ScanCall run;
            const auto device = std::make_shared<testing::StopAtFailedRead>(failing, nth, run.stop);
            auto rows = run.scan(make_scan_source(VolumeInfo{}, device), v.boot());
            if (nth == 0) {
                ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
                EXPECT_EQ(device->failed_reads(), c.unstopped_failed_reads);
                EXPECT_EQ(run.warnings.size(), c.unstopped_warnings);
                unstopped_warnings = run.warnings;
                unstopped_ids = ids_of(run.flushed());
                continue;
            }
            expect_stopped_at(rows, *device, nth, run.warnings, unstopped_warnings);
            // Every row handed over is one the unstopped scan hands over too.
            for (const std::string& id : ids_of(run.flushed()))
                EXPECT_NE(std::find(unstopped_ids.begin(), unstopped_ids.end(), id), unstopped_ids.end()) << id;
        }
    }
}

// TearDown clears the switch even when a test fails mid-way, so later tests print no timing lines.
class TimingLines : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("BCX_DEBUG_TIMING"); }
};

TEST_F(TimingLines, OneLinePerStepWhenTheSwitchIsPresent) {
    const MftVolume v = sample_volume();
    // Only the variable's presence is the switch; an empty value enables it.
    setenv("BCX_DEBUG_TIMING", "", 1);
    ::testing::internal::CaptureStderr();
    ScanCall run;
    ASSERT_TRUE(run.scan(memory_source(v.bytes), v.boot()).ok());
    const std::string out = ::testing::internal::GetCapturedStderr();
    // A number with an optional fraction, in s, ms, µs or ns.
    const std::string elapsed = "[0-9]+(\\.[0-9]+)?(s|ms|\u00b5s|ns)";
    // parsed_records 18 matches the records that hold something: 0, 5, 12 and 16-30. The
    // reassembly count 1 is big.bin, the recycle entry is the $IX1/$RX1 pair, and files=9 is the
    // returned list.
    const std::regex want("bcx timing: current MFT scan " + elapsed + ", scanned_records=32, parsed_records=18\n"
                          "bcx timing: USN scan " + elapsed + ", candidates=0, full_usn_scan=false\n"
                          "bcx timing: \\$LogFile scan " + elapsed + ", candidates=0\n"
                          "bcx timing: directory index scan " + elapsed + ", candidates=0\n"
                          "bcx timing: MFT slack scan " + elapsed + ", candidates=0\n"
                          "bcx timing: attribute list reassembly " + elapsed + ", records=1\n"
                          "bcx timing: recycle metadata " + elapsed + ", entries=1\n"
                          "bcx timing: collect final metadata " + elapsed + ", files=9\n");
    EXPECT_TRUE(std::regex_match(out, want)) << out;

    // Same scan without the variable: stderr must stay empty.
    unsetenv("BCX_DEBUG_TIMING");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run.scan(memory_source(v.bytes), v.boot()).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Picks the largest unit with a whole part and drops trailing zeros: 1,000,001 ns is 1.000001ms,
// 61,000,000,007 ns is 61.000000007s, and 0 is 0ns.
TEST(ElapsedText, LargestWholeUnit) {
    using std::chrono::nanoseconds;
    const std::pair<int64_t, const char*> cases[] = {
        {1'500'000'000, "1.5s"}, {2'000'000'000, "2s"},      {12'250'000, "12.25ms"}, {1'000'001, "1.000001ms"},
        {980, "980ns"},          {1'500, "1.5\u00b5s"},     {0, "0ns"},             {61'000'000'007, "61.000000007s"}};
    for (const auto& [ns, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(format_elapsed(nanoseconds(ns)), want);
    }
}

// Each id keeps its last occurrence in that occurrence's place.
TEST(KeepLastRowPerId, LaterRowsReplaceEarlierOnes) {
    auto row = [](std::string id, std::string path) {
        RecoverableFile r;
        r.id = std::move(id);
        r.path = std::move(path);
        return r;
    };
    std::vector<RecoverableFile> rows = {row("mft-1", "\\a"), row("mft-2", "\\b"), row("mft-1", "\\dir\\a"),
                                         row("mft-3", "\\c"), row("mft-2", "\\dir\\b"), row("mft-1", "\\x\\a")};
    auto pairs = [](const std::vector<RecoverableFile>& list) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& r : list) got.emplace_back(r.id, r.path);
        return got;
    };
    // mft-1's last copy is at index 5, mft-2's at 4 and mft-3 at 3, so the survivors come out as
    // mft-3, mft-2, mft-1.
    keep_last_row_per_id(rows);
    EXPECT_EQ(pairs(rows), (std::vector<std::pair<std::string, std::string>>{
                               {"mft-3", "\\c"}, {"mft-2", "\\dir\\b"}, {"mft-1", "\\x\\a"}}));

    // A prefix known to hold distinct ids is checked only against what follows it.
    std::vector<RecoverableFile> merged = {row("mft-1", "\\a"),       row("mft-2", "\\b"), row("mft-3", "\\c"),
                                           row("usn-9", "\\u"),       row("mft-2", "\\late\\b"),
                                           row("usn-9", "\\late\\u")};
    // With prefix 3, mft-2 at index 1 goes because it recurs at 4, and usn-9 at 3 goes because it
    // recurs at 5. mft-1 and mft-3 stay in place.
    keep_last_row_per_id(merged, 3);
    EXPECT_EQ(pairs(merged), (std::vector<std::pair<std::string, std::string>>{{"mft-1", "\\a"},
                                                                               {"mft-3", "\\c"},
                                                                               {"mft-2", "\\late\\b"},
                                                                               {"usn-9", "\\late\\u"}}));
    // Both rows lie in the distinct prefix and nothing follows, so nothing is dropped.
    std::vector<RecoverableFile> alone = {row("mft-1", "\\a"), row("mft-2", "\\b")};
    keep_last_row_per_id(alone, 2);
    EXPECT_EQ(alone.size(), 2u);
}

}  // namespace
}  // namespace bcx

namespace bcx {
namespace {

// Stale $FILE_NAME values left behind the used part of a live folder's record give slack rows. A
// slack name is handed over early, then matched to a deleted record or dropped when the name still
// lives.
TEST(ScanMft, DirectoryRecordSlackGivesAnEarlyRowThenAMatchedOne) {
    MftVolume v(32);
    // "Small" (16) in use; behind its end marker the $FILE_NAME of gamma.doc and of alpha.doc survive.
    RecordParams p;
    p.flags = 0x03;
    p.record_number = 16;
    // Built small so that bytes 600 and 800 lie past the record's used part, where the stale names
    // are copied.
    std::vector<uint8_t> dir = file_record(p, {name_attribute(u"Small", 5)});
    const auto stale = [](std::u16string name) {
        FileName f;
        f.name = std::move(name);
        f.parent = 16;
        // Size 5 and allocation 8, matched later by record 20's 5 bytes of data.
        f.data_size = 5;
        f.allocated_size = 8;
        return file_name_value(f);
    };
    const auto gamma = stale(u"gamma.doc");
    const auto alpha = stale(u"alpha.doc");
    std::copy(gamma.begin(), gamma.end(), dir.begin() + 600);
    std::copy(alpha.begin(), alpha.end(), dir.begin() + 800);
    std::copy(dir.begin(), dir.end(), v.bytes.begin() + static_cast<std::ptrdiff_t>(MftVolume::record_offset(16)));
    // alpha.doc is still live in the folder, so its slack name gives no row in the returned list.
    v.put_file(17, u"alpha.doc", 16, 0x01, {resident_attribute(0x80, u"", {'a'})});  // still there
    v.put_file(20, u"gamma.doc", 16, 0x00, {resident_attribute(0x80, u"", {'h', 'e', 'l', 'l', 'o'})});

    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    const auto slack_rows = [](const std::vector<RecoverableFile>& list) {
        std::vector<const RecoverableFile*> out;
        for (const auto& r : list)
            if (r.source == DiscoverySource::NtfsMftSlack) out.push_back(&r);
        return out;
    };
    const std::vector<RecoverableFile> flushed = run.flushed();
    const auto early = slack_rows(flushed);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early.front()->path, "\\Small\\gamma.doc");
    EXPECT_EQ(early.front()->quality, RecoveryQuality::Unsupported) << "no record matched yet";
    const auto final_rows = slack_rows(rows.value());
    ASSERT_EQ(final_rows.size(), 1u) << "alpha.doc still lives in the folder";
    const RecoverableFile& g = *final_rows[0];
    // The matched row keeps the early row's id, so the engine can replace it.
    EXPECT_EQ(g.id, early.front()->id);
    EXPECT_EQ(g.record_number, 20u);
    EXPECT_EQ(g.size, 5u);
    EXPECT_EQ(g.quality, RecoveryQuality::Excellent);
    EXPECT_EQ(g.notes.back(), "Data stream was matched from deleted MFT record 20 by size/time metadata");
}

// Three stale names with sizes 5, 6 and 7 and one deleted record each (20, 21, 22). Only an equal
// $FILE_NAME creation or modification time leads to a match; equal $STANDARD_INFORMATION times
// alone do not.
TEST(ScanMft, SlackNamesMatchDeletedFilesByTheirFileNameTimes) {
    // Each stale name in the slack of "Small" (16) has a size of its own, held by one deleted file of
    // another name: only that file's $FILE_NAME times can match it. The times its row shows come
    // from its $STANDARD_INFORMATION and play no part.
    struct Case {
        const char* what;
        std::u16string stale;
        int64_t created_ms, modified_ms;        // of the stale name
        int64_t name_created, name_modified;    // of the deleted file's $FILE_NAME
        int64_t shown_created, shown_modified;  // of its $STANDARD_INFORMATION
        bool matched;
    };
    const std::vector<Case> cases = {
        {"same creation time", u"report.doc", 10'000, 20'000, 10'000, 99'000, 1'000'000, 1'000'001, true},
        {"same modification time", u"memo.doc", 30'000, 40'000, 98'000, 40'000, 1'000'000, 1'000'001, true},
        {"only the shown times agree", u"plan.doc", 50'000, 60'000, 97'000, 96'000, 50'000, 60'000, false},
    };
    MftVolume v(32);
    RecordParams p;
    p.flags = 0x03;
    p.record_number = 16;
    std::vector<uint8_t> dir = file_record(p, {name_attribute(u"Small", 5)});
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const uint64_t size = 5 + i;
        FileName stale;
        stale.name = c.stale;
        stale.parent = 16;
        stale.created = filetime_of_ms(c.created_ms);
        stale.modified = filetime_of_ms(c.modified_ms);
        stale.data_size = size;
        stale.allocated_size = 64;  // nothing of that size: no match by size alone
        const auto value = file_name_value(stale);
        // Stale values at 600, 700 and 800 bytes into the folder record.
        std::copy(value.begin(), value.end(), dir.begin() + 600 + 100 * static_cast<std::ptrdiff_t>(i));

        FileName own;
        // Names differ from the stale ones (renamed0.doc ...), so no match can come from the name.
        own.name = u"renamed" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".doc";
        own.parent = 16;
        own.created = filetime_of_ms(c.name_created);
        own.modified = filetime_of_ms(c.name_modified);
        // Only the shown creation and modification times are set; the other two times are 0.
        const auto times = standard_information_value(filetime_of_ms(c.shown_created),
                                                      filetime_of_ms(c.shown_modified), 0, 0);
        // Each record has $STANDARD_INFORMATION (0x10), $FILE_NAME and size bytes of data.
        v.put(20 + i,
              {resident_attribute(0x10, u"", times), resident_attribute(0x30, u"", file_name_value(own)),
               resident_attribute(0x80, u"", std::vector<uint8_t>(size, 'x'))},
              0x00);
    }
    // Copied after all three stale values are in place.
    std::copy(dir.begin(), dir.end(), v.bytes.begin() + static_cast<std::ptrdiff_t>(MftVolume::record_offset(16)));

    ScanCall run;
    auto rows = run.scan(memory_source(v.bytes), v.boot());
    ASSERT_TRUE(rows.ok()) << core_error_display(rows.error());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto it = std::find_if(rows.value().begin(), rows.value().end(), [&](const RecoverableFile& r) {
            // Sizes are unique among the stale names, so the size picks out each case's row.
            return r.source == DiscoverySource::NtfsMftSlack && r.size == 5 + i;
        });
        ASSERT_NE(it, rows.value().end()) << c.what;
        EXPECT_EQ(it->record_number, c.matched ? std::optional<uint64_t>(20 + i) : std::nullopt) << c.what;
        EXPECT_EQ(it->quality, c.matched ? RecoveryQuality::Excellent : RecoveryQuality::Unsupported) << c.what;
    }
}

}  // namespace
}  // namespace bcx
