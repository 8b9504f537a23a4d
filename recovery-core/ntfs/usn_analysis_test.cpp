/*
 * Tests of scan_usn_journal and find_usn_journal_stream on a tiny in-memory NTFS volume.
 * JournalVolume writes MFT records to disk, keeps the facts and whole entries a first pass would,
 * and fakes a $UsnJrnl entry whose $J holds synthetic USN records; scan() then builds a
 * RecordLookup and runs the scan. The cases cover delete events against each record state,
 * batching order, Recycle Bin name recovery, old names, path repair, the limit and deduplication
 * of notable sightings, unreadable journal bytes, and assembling $J from extension records. Each
 * fixture test pins TZ to UTC so time-derived text does not depend on the host.
 */
#include "ntfs/usn_analysis.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "ntfs/test_builders.h"
#include "ntfs/usn_journal.h"
#include "ntfs/usn_results.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// The MFT starts at cluster 16 and holds 64 records of one 1024-byte cluster each, so record n
// sits at byte (16 + n) * 1024, and record numbers such as 500 or 1000 lie beyond it and cannot be
// read.
constexpr uint64_t kMftLcn = 16;
constexpr uint64_t kMftRecords = 64;
// Base event time in Unix milliseconds; tests add small offsets to order events by time.
constexpr int64_t kMs = 1'710'496'800'000;

// 512-byte sectors, 2 per cluster, give 1024-byte clusters; a negative clusters_per_file_record
// means 2^10 = 1024-byte records under the NTFS rule, matching mft_runs below.
NtfsBootSector tiny_boot() {
    NtfsBootSector b;
    b.bytes_per_sector = 512;
    b.sectors_per_cluster = 2;
    b.total_sectors = TinyVolume::kClusters * 2;
    b.mft_lcn = kMftLcn;
    b.clusters_per_file_record = -10;
    return b;
}

// By default a freed, non-directory file of sequence 1 under directory 40, which `dirs` names
// "Docs".
struct RecordSpec {
    uint64_t number = 0;
    uint16_t sequence = 1;
    bool in_use = false;
    bool directory = false;
    std::u16string name;
    uint64_t parent = 40;
};

// A small volume whose MFT holds the given records, the facts and whole entries the first pass
// would keep, and a journal whose "$J" is resident unless runs are given.
struct JournalVolume {
    TinyVolume volume{{{kMftLcn, kMftRecords}}};
    std::vector<MftEntry> whole;
    std::vector<RecordFacts> facts;
    // Held apart from `whole` so scan() can append the journal's entry after the file entries and
    // a test can swap the journal between scans.
    std::vector<MftEntry> journal_entries;
    std::vector<DataRun> mft_runs{DataRun{0, kMftLcn, kMftRecords, kMftLcn * 1024, kMftRecords * 1024}};
    // 40 resolves to \Docs under the root 5; 50 is a SID folder inside 51, "$Recycle.Bin", so a
    // parent of 50 marks a file as in the Recycle Bin.
    DirectoryNameMap dirs{{40, {"Docs", 5}}, {50, {"S-1-5-21-1-2-3-1001", 51}}, {51, {"$Recycle.Bin", 5}}};
    std::vector<std::string> warnings;

    // `parsed`: the first pass saw the record (else it is only on disk); `kept`: it kept it whole.
    void add(const RecordSpec& r, bool parsed = true, bool kept = true) {
        FileName f;
        f.name = r.name;
        f.parent = r.parent;
        RecordParams p;
        p.sequence = r.sequence;
        // Header flag bit 1 marks the record in use and bit 2 a directory.
        p.flags = static_cast<uint16_t>((r.in_use ? 1 : 0) | (r.directory ? 2 : 0));
        p.record_number = static_cast<uint32_t>(r.number);
        // One file-name attribute (0x30) and one resident data attribute (0x80) holding "data",
        // the bytes a full row must return as resident_data.
        auto bytes = file_record(p, {resident_attribute(0x30, u"", file_name_value(f)),
                                     resident_attribute(0x80, u"", {'d', 'a', 't', 'a'})});
        // Written to disk whatever `parsed` says, so a record the first pass never saw can still
        // be read by its number.
        volume.put_record(r.number, bytes);
        auto parsed_entry = parse_file_record(bytes, r.number, tiny_boot());
        // An ASSERT in a void helper only leaves add(); the test body goes on, so a bad builder
        // shows as later failures too.
        ASSERT_TRUE(parsed_entry.ok() && parsed_entry.value());
        // Unparsed records exist only on disk, which drives the "read directly" path.
        if (!parsed) return;
        facts.push_back(facts_of(*parsed_entry.value()));
        // With kept false only facts are stored, so the lookup must read the record again to get
        // its data.
        if (kept) whole.push_back(*parsed_entry.value());
    }

    // The journal entry sits at record 38, its $J resident with the given bytes and a size equal
    // to their count, so the whole journal is within the read cap.
    void resident_journal(std::vector<uint8_t> bytes) {
        MftEntry j;
        j.record_number = 38;
        j.in_use = true;
        FileNameInfo fn;
        fn.name = "$UsnJrnl";
        j.file_name = fn;
        const uint64_t size = bytes.size();
        j.streams.push_back(NamedStream{"$J", {}, std::move(bytes), size});
        journal_entries.push_back(std::move(j));
    }

    // `full` is passed through as full_usn_scan; a `device` replaces the memory source, which lets
    // a test inject read faults.
    UsnScan scan(bool full = false, std::shared_ptr<ByteDevice> device = nullptr) {
        std::vector<MftEntry> entries = whole;
        entries.insert(entries.end(), journal_entries.begin(), journal_entries.end());
        const ScanSource source = device ? make_scan_source(VolumeInfo{}, device) : memory_source(volume.bytes);
        const NtfsBootSector boot = tiny_boot();
        // Built anew for each scan from the current facts and whole entries.
        RecordLookup lookup(source, boot, mft_runs, facts, whole);
        return scan_usn_journal(source, boot, entries, mft_runs, lookup, dirs, full, warnings);
    }
};

// Defaults to a delete event under directory 40 at kMs.
UsnRecordParams event(std::u16string name, uint64_t record, uint16_t sequence, uint32_t reason = kUsnReasonFileDelete,
                      uint64_t parent = 40, int64_t ms = kMs) {
    UsnRecordParams p;
    p.record = record;
    p.sequence = sequence;
    p.parent = parent;
    p.filetime = filetime_of_ms(ms);
    p.reason = reason;
    p.name = std::move(name);
    return p;
}

// USN records laid end to end, as they would be in $J.
std::vector<uint8_t> journal(const std::vector<UsnRecordParams>& events) {
    std::vector<uint8_t> out;
    for (const auto& e : events) append(out, usn_record(e));
    return out;
}

class UsnAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed to UTC so any text derived from event times is the same on every host; TearDown
        // drops it again.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

// Without a $UsnJrnl entry the scan reads nothing: no rows, no old names, no warnings, even with a
// freed record present.
TEST_F(UsnAnalysisTest, NoJournalGivesNothing) {
    JournalVolume v;
    v.add({20, 2, false, false, u"report.docx"});
    const UsnScan scan = v.scan();
    EXPECT_TRUE(scan.rows.empty());
    EXPECT_TRUE(scan.old_names.empty());
    EXPECT_TRUE(v.warnings.empty());
}

// One delete event against each state of its record.
TEST_F(UsnAnalysisTest, ResolutionOfDeleteEvents) {
    // `event_sequence` 0 stands for an unknown sequence; `read_directly_note` says whether the
    // last note must tell that the record was read from disk by its number.
    struct Case {
        const char* what;
        RecordSpec record;
        bool parsed = true, kept = true;
        std::u16string name;
        uint16_t event_sequence = 0;
        std::string want;  // "" none, "full", or the metadata reason
        bool read_directly_note = false;
    };
    const std::string reused(kUsnReasonReused), not_deleted(kUsnReasonNotDeleted);
    const std::vector<Case> cases = {
        {"freed record, one sequence on", {20, 2, false, false, u"q1.xlsx"}, true, true, u"q1.xlsx", 1, "full"},
        {"freed record, same sequence", {20, 7, false, false, u"q1.xlsx"}, true, true, u"q1.xlsx", 7, "full"},
        {"freed record not kept whole", {20, 2, false, false, u"q1.xlsx"}, true, false, u"q1.xlsx", 1, "full"},
        {"unknown sequence", {20, 9, false, false, u"q1.xlsx"}, true, true, u"q1.xlsx", 0, "full"},
        {"not parsed by the first pass", {20, 2, false, false, u"q1.xlsx"}, false, false, u"q1.xlsx", 1, "full", true},
        {"reused by a live file", {20, 2, true, false, u"other.bin"}, true, false, u"summary.pdf", 1, reused},
        {"freed twice since", {20, 5, false, false, u"q1.xlsx"}, true, true, u"q1.xlsx", 1, reused},
        {"reused, name not notable", {20, 2, true, false, u"other.bin"}, true, false, u"notes.dat", 1, ""},
        {"still in use", {20, 4, true, false, u"a.pdf"}, true, false, u"a.pdf", 4, not_deleted},
        {"still in use, not notable", {20, 4, true, false, u"a.dat"}, true, false, u"a.dat", 4, ""},
        {"a directory now", {20, 4, false, true, u"dir"}, true, true, u"a.pdf", 4, not_deleted},
        {"Recycle Bin information file", {20, 2, false, false, u"$IAB12CD.pdf"}, true, true, u"$IAB12CD.pdf", 1, ""},
        {"no record there", {20, 2, false, false, u"x.pdf"}, true, true, u"gone.pdf", 1, ""},
    };
    // A fresh volume per case, so no record or journal leaks between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalVolume v;
        v.add(c.record, c.parsed, c.kept);
        // Record 500 lies beyond the 64-record MFT, so that case has no record to resolve against.
        const uint64_t number = std::string_view(c.what) == "no record there" ? 500 : 20;
        v.resident_journal(journal({event(c.name, number, c.event_sequence)}));
        const UsnScan scan = v.scan();
        // An empty `want` means neither a full row nor a metadata-only row.
        if (c.want.empty()) {
            EXPECT_TRUE(scan.rows.empty());
            continue;
        }
        ASSERT_EQ(scan.rows.size(), 1u);
        const RecoverableFile& row = scan.rows[0];
        EXPECT_EQ(row.source, DiscoverySource::NtfsUsn);
        // Full rows carry the record's resident bytes and Excellent quality, with ids
        // "ntfs-usn-<record>-<parent>-..."; the read-directly note ends the notes only when the
        // first pass never parsed the record.
        if (c.want == "full") {
            EXPECT_TRUE(row.id.starts_with("ntfs-usn-20-40-")) << row.id;
            EXPECT_EQ(row.resident_data, (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
            EXPECT_EQ(row.quality, RecoveryQuality::Excellent);
            EXPECT_EQ(row.notes.back() == "MFT record was read directly from the USN file reference",
                      c.read_directly_note);
        } else {
            // Metadata-only rows use the "ntfs-usn-meta-" prefix, size 0 and Unsupported quality,
            // and a note ending in the reason the record could not be used.
            EXPECT_TRUE(row.id.starts_with("ntfs-usn-meta-20-40-")) << row.id;
            EXPECT_EQ(row.size, 0u);
            EXPECT_EQ(row.quality, RecoveryQuality::Unsupported);
            EXPECT_NE(std::find(row.notes.begin(), row.notes.end(), "USN journal metadata only; " + c.want),
                      row.notes.end());
        }
    }
}

// Many delete events are resolved in batches on a few threads: the rows of a long journal are the
// rows of its short pieces, one after the other, with the events that give no row left out.
TEST_F(UsnAnalysisTest, RowsOfALongJournalAreTheRowsOfItsPiecesInOrder) {
    JournalVolume v;
    v.add({20, 2, false, false, u"a.pdf"});                // freed, kept whole: full row
    v.add({21, 2, false, false, u"b.pdf"}, true, false);   // freed, read again: full row
    v.add({22, 2, false, false, u"c.pdf"}, false, false);  // freed, not parsed: read directly
    v.add({23, 2, true, false, u"d.bin"}, true, false);    // reused by a live file
    v.add({24, 4, true, false, u"e.pdf"}, true, false);    // still in use
    // Index k picks a record state; 500 has no record at all.
    const uint64_t records[] = {20, 21, 22, 23, 24, 500};
    // Record 24 is live with sequence 4, so an event carrying 4 finds it still in use.
    const uint16_t sequences[] = {1, 1, 1, 1, 4, 1};
    std::vector<UsnRecordParams> events;
    size_t want_rows = 0;
    for (int i = 0; i < 36'000; ++i) {
        // Every 11th event, from i = 5, carries a "$I" Recycle Bin information name, which never
        // gives a row.
        const std::string stem = (i % 11 == 5 ? "$I" : "f") + std::to_string(i);
        const std::string name = stem + (i % 7 == 3 ? ".dat" : ".pdf");  // metadata rows only for ".pdf"
        // Mixing i / 13 in keeps the record choice out of step with the 7- and 11-periods of the
        // names.
        const int k = (i * 7 + i / 13) % 6;
        // No row: a Recycle Bin information file, no record, or a metadata row of a plain name.
        want_rows += i % 11 != 5 && k != 5 && (k <= 2 || i % 7 != 3);
        events.push_back(event(std::u16string(name.begin(), name.end()), records[k], sequences[k],
                               kUsnReasonFileDelete, 40, kMs + i));
    }
    v.resident_journal(journal(events));
    // The whole journal is scanned once, then each 1000-event piece alone; the joined piece rows
    // must equal the whole rows one by one, so batching keeps journal order.
    const UsnScan whole = v.scan();

    std::vector<RecoverableFile> pieces;
    for (size_t at = 0; at < events.size(); at += 1000) {
        v.journal_entries.clear();
        v.resident_journal(journal({events.begin() + static_cast<std::ptrdiff_t>(at),
                                    events.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1000, events.size()))}));
        for (RecoverableFile& row : v.scan().rows) pieces.push_back(std::move(row));
    }
    EXPECT_EQ(pieces.size(), want_rows);
    ASSERT_EQ(whole.rows.size(), pieces.size());
    for (size_t k = 0; k < pieces.size(); ++k) ASSERT_EQ(whole.rows[k], pieces[k]) << "row " << k;
    EXPECT_TRUE(std::all_of(pieces.begin(), pieces.end(),
                            [](const RecoverableFile& r) { return r.source == DiscoverySource::NtfsUsn; }));
    const auto count = [&](std::string_view id_prefix) {
        return std::count_if(pieces.begin(), pieces.end(),
                             [&](const RecoverableFile& r) { return r.id.starts_with(id_prefix); });
    };
    // Each state gave rows: full ones for records 20 to 22, metadata-only ones for 23 and 24.
    EXPECT_GT(count("ntfs-usn-20-"), 0);
    EXPECT_GT(count("ntfs-usn-21-"), 0);
    EXPECT_GT(count("ntfs-usn-22-"), 0);
    EXPECT_GT(count("ntfs-usn-meta-23-"), 0);
    EXPECT_GT(count("ntfs-usn-meta-24-"), 0);
}

TEST_F(UsnAnalysisTest, RecycleBinTempNameTakesBackTheNameBeforeTheMove) {
    JournalVolume v;
    // The record now lives under 50, inside the Recycle Bin, with a "$R" temp name.
    v.add({20, 2, false, false, u"$RAB12CD.pdf", 50});
    // Renamed from plan.pdf under Docs into the Recycle Bin, then deleted there; the delete event
    // names only the temp name.
    v.resident_journal(journal({
        event(u"plan.pdf", 20, 1, kUsnReasonRenameOldName, 40, kMs),
        event(u"$RAB12CD.pdf", 20, 1, kUsnReasonRenameNewName, 50, kMs + 1),
        event(u"$RAB12CD.pdf", 20, 1, kUsnReasonFileDelete, 50, kMs + 2),
    }));
    const UsnScan scan = v.scan();
    ASSERT_EQ(scan.rows.size(), 1u);
    const RecoverableFile& row = scan.rows[0];
    EXPECT_EQ(row.name, "plan.pdf");
    // Both name and parent come from the old-name record, so the path resolves under \Docs.
    EXPECT_EQ(row.path, "\\Docs\\plan.pdf");
    EXPECT_EQ(row.parent_record, 40u);
    EXPECT_EQ(row.notes.back(),
              "The name in the USN delete event was the Recycle Bin temp name $RAB12CD.pdf; restored to the name it "
              "had before entering the Recycle Bin");
    // The rename is also reported in old_names, keyed by record number.
    ASSERT_TRUE(scan.old_names.contains(20));
    EXPECT_EQ(scan.old_names.at(20), (UsnRename{"plan.pdf", 40, 1, kMs, false}));
}

TEST_F(UsnAnalysisTest, OldNamesKeepTheLatestNonRecycleName) {
    JournalVolume v;
    // Journal order differs from time order; the newest entry is a "$R" name under the Recycle Bin
    // folder and is passed over, leaving later.txt.
    v.resident_journal(journal({
        event(u"later.txt", 20, 1, kUsnReasonRenameOldName, 40, kMs + 10),
        event(u"earlier.txt", 20, 1, kUsnReasonRenameOldName, 40, kMs),
        event(u"$RXYZ.txt", 20, 1, kUsnReasonRenameOldName, 50, kMs + 20),
    }));
    const UsnScan scan = v.scan();
    EXPECT_EQ(scan.old_names.at(20).name, "later.txt");
}

// The latest new-name record completes a broken path even when an old-name record is newer.
TEST_F(UsnAnalysisTest, NewNameRecordsArePreferredForPaths) {
    JournalVolume v;
    // Record 20 is reused by a live file, and parents 41 and 99 are not in `dirs`, so only the
    // new-name record's parent 40 gives a whole path.
    v.add({20, 2, true, false, u"other.bin"}, true, false);
    v.resident_journal(journal({
        event(u"b.pdf", 20, 1, kUsnReasonRenameNewName, 40, kMs),
        event(u"a.pdf", 20, 1, kUsnReasonRenameOldName, 41, kMs + 100),
        event(u"b.pdf", 20, 1, kUsnReasonFileDelete, 99, kMs + 200),
    }));
    const UsnScan scan = v.scan();
    // The two rename records name reused notable files too; the delete event's row is under 99.
    const auto row = std::find_if(scan.rows.begin(), scan.rows.end(),
                                  [](const RecoverableFile& r) { return r.parent_record == 99u; });
    ASSERT_NE(row, scan.rows.end());
    EXPECT_EQ(row->path, "\\Docs\\b.pdf");
    EXPECT_NE(std::find_if(row->notes.begin(), row->notes.end(),
                           [](const std::string& n) { return n.find("latest rename record name: b.pdf") != std::string::npos; }),
              row->notes.end());
}

TEST_F(UsnAnalysisTest, RepeatedAndUnreadableEventsGiveOneRowOrNone) {
    JournalVolume v;
    v.add({20, 2, false, false, u"q1.xlsx"});
    // The same record deleted twice with names differing only in case; record 500 cannot be read.
    v.resident_journal(journal({
        event(u"q1.xlsx", 20, 1), event(u"Q1.XLSX", 20, 1, kUsnReasonFileDelete, 40, kMs + 5),
        event(u"gone.pdf", 500, 1),  // no such record: neither a delete row nor a notable row
    }));
    const UsnScan scan = v.scan();
    ASSERT_EQ(scan.rows.size(), 1u);
    // The first spelling is kept.
    EXPECT_EQ(scan.rows[0].name, "q1.xlsx");
}

TEST_F(UsnAnalysisTest, NotableNamesNewestFirstUpToTheLimit) {
    std::vector<UsnRecordParams> events;
    for (uint64_t i = 0; i < 200; ++i) {
        // The letter and the digit i / 26 (0 to 7) make each of the 200 names distinct.
        const std::u16string name = u"f" + std::u16string(1, char16_t(u'a' + i % 26)) + char16_t(u'0' + i / 26) + u".pdf";
        // Records beyond the MFT: unreadable. Each file seen twice; only the newer sighting counts.
        events.push_back(event(name, 1000 + i, 1, 0x100, 40, kMs + static_cast<int64_t>(i)));
        // An older sighting of the same file with another reason, 1000 ms before any newer one.
        events.push_back(event(name, 1000 + i, 1, 0x2, 40, kMs - 1000));
    }
    // Record 20 is live with sequence 4, so this sighting names a present file and gives nothing.
    events.push_back(event(u"here.pdf", 20, 4, 0x2));  // present with that sequence: no row
    JournalVolume v;
    v.add({20, 4, true, false, u"here.pdf"}, true, false);
    v.resident_journal(journal(events));
    const UsnScan scan = v.scan();
    ASSERT_EQ(scan.rows.size(), 128u);
    // Newest first: 1199 leads and the 128th row is 1199 - 127 = 1072; the newer sighting's time
    // is kept.
    EXPECT_EQ(scan.rows[0].record_number, 1199u);
    EXPECT_EQ(scan.rows[127].record_number, 1072u);
    EXPECT_EQ(scan.rows[0].modified_ms, kMs + 199);
    EXPECT_NE(std::find(scan.rows[0].notes.begin(), scan.rows[0].notes.end(),
                        "USN journal metadata only; referenced MFT record is no longer readable"),
              scan.rows[0].notes.end());
    // A full scan lifts the limit past 200, so every name shows.
    EXPECT_EQ(v.scan(true).rows.size(), 200u);
}

// One row per file whatever the case of its name: the newest sighting, the first of equal ones; a
// file whose deletion is resolved gives none.
TEST_F(UsnAnalysisTest, NotableSightingsOfOneFile) {
    JournalVolume v;
    v.add({20, 2, false, false, u"x.pdf"});
    // The first three sightings are one file under 40; two share the newest time, so the first of
    // them ("report.pdf") wins.
    v.resident_journal(journal({
        event(u"Report.PDF", 1000, 1, 0x2, 40, kMs + 5),
        event(u"report.pdf", 1000, 1, 0x100, 40, kMs + 9),
        event(u"REPORT.pdf", 1000, 1, 0x4, 40, kMs + 9),
        event(u"report.pdf", 1000, 1, 0x2, 41, kMs + 1),   // another folder: another file
        event(u"gone.pdf", 20, 1, 0x2, 40, kMs + 50),      // deleted below: its sighting goes
        event(u"Gone.pdf", 20, 1, kUsnReasonFileDelete, 40, kMs + 40),
    }));
    const UsnScan scan = v.scan();
    ASSERT_EQ(scan.rows.size(), 3u);
    // The resolved deletion's full row comes first, then sightings newest first; the one under 41
    // is the oldest.
    EXPECT_EQ(scan.rows[0].name, "Gone.pdf");
    EXPECT_TRUE(scan.rows[0].id.starts_with("ntfs-usn-20-40-"));
    EXPECT_EQ(scan.rows[1].name, "report.pdf");
    EXPECT_EQ(scan.rows[1].modified_ms, kMs + 9);
    EXPECT_EQ(scan.rows[2].name, "report.pdf");
    EXPECT_EQ(scan.rows[2].parent_record, 41u);
}

// Sightings of files whose deletion is resolved go; those left are still found, newest first.
TEST_F(UsnAnalysisTest, NotableSightingsLeftAfterMostAreDeleted) {
    std::vector<UsnRecordParams> events;
    const auto name_of = [](int i) {
        const std::string n = "n" + std::to_string(i) + ".pdf";
        return std::u16string(n.begin(), n.end());
    };
    // 9000 sightings, each of its own record beyond the MFT, at kMs + i.
    for (int i = 0; i < 9000; ++i) events.push_back(event(name_of(i), 1000 + i, 1, 0x2, 40, kMs + i));
    // Deleted: all but every 90th. Their records are beyond the MFT, so the deletions give no rows.
    for (int i = 0; i < 9000; ++i)
        if (i % 90 != 7) events.push_back(event(name_of(i), 1000 + i, 1, kUsnReasonFileDelete, 40, kMs + 20'000));
    JournalVolume v;
    v.resident_journal(journal(events));
    const UsnScan scan = v.scan();
    // Left are i = 7, 97, ..., 8917, that is 100 files.
    ASSERT_EQ(scan.rows.size(), 100u);
    for (size_t k = 0; k < scan.rows.size(); ++k) {
        // Newest first: k = 0 gives 8917 and k = 99 gives 8917 - 8910 = 7.
        const int i = 8917 - static_cast<int>(k) * 90;
        EXPECT_EQ(scan.rows[k].record_number, uint64_t(1000 + i));
        EXPECT_EQ(scan.rows[k].modified_ms, kMs + i);
    }
}

TEST_F(UsnAnalysisTest, UnreadableJournalBytesAreSkippedWithOneWarning) {
    JournalVolume v;
    v.add({20, 2, false, false, u"q1.xlsx"});
    v.add({21, 2, false, false, u"q2.xlsx"});
    // "$J" in two runs of 8 clusters at LCN 100 and 120; the first cannot be read.
    std::vector<uint8_t> first(8192, 0), second(8192, 0);
    append(first, {});
    const auto r1 = usn_record(event(u"q1.xlsx", 20, 1));
    const auto r2 = usn_record(event(u"q2.xlsx", 21, 1));
    std::copy(r1.begin(), r1.end(), first.begin());
    std::copy(r2.begin(), r2.end(), second.begin());
    // Runs are placed at LCN * 1024, the cluster size of tiny_boot.
    v.volume.put_bytes(100 * 1024, first);
    v.volume.put_bytes(120 * 1024, second);
    MftEntry j;
    j.record_number = 38;
    j.in_use = true;
    j.file_name = FileNameInfo{};
    j.file_name->name = "$UsnJrnl";
    // Non-resident $J: VCN 0 at LCN 100 and VCN 8 at LCN 120, 16384 bytes in all.
    j.streams.push_back(NamedStream{"$J", {DataRun{0, 100, 8, 100 * 1024, 8192}, DataRun{8, 120, 8, 120 * 1024, 8192}},
                                    std::nullopt, 16384});
    v.journal_entries.push_back(j);
    // One faulty byte at 102410, inside the first run, fails that run's whole read.
    const UsnScan scan = v.scan(false, std::make_shared<FaultyDevice>(
                                           v.volume.bytes, std::vector<FaultyDevice::Range>{{100 * 1024 + 10, 1}}));
    // The second run still gives its row, and the failed range is reported once, by its start and
    // length.
    ASSERT_EQ(scan.rows.size(), 1u);
    EXPECT_EQ(scan.rows[0].name, "q2.xlsx");
    ASSERT_EQ(v.warnings.size(), 1u);
    EXPECT_EQ(v.warnings[0],
              "USN journal bytes at volume offset 102400 (8192 bytes) could not be read and were skipped: "
              "I/O error: Input/output error (os error 5)");
}

TEST(UsnJournalStream, PiecesFromExtensionRecordsWithMatchingSequence) {
    JournalVolume v;
    // Extension records 30 (sequence 3) and 31 (sequence 9) each hold a piece of "$J".
    for (auto [number, vcn] : {std::pair<uint32_t, uint64_t>{30, 8}, {31, 16}}) {
        NonResident a;
        a.name = u"$J";
        // Mapping-pair header 0x11: one length byte (8 clusters) and one offset byte (the record
        // number as LCN).
        a.pairs = {0x11, 0x08, static_cast<uint8_t>(number)};  // 8 clusters at LCN `number`
        // A zero byte ends the mapping pairs.
        a.pairs.push_back(0);
        a.starting_vcn = vcn;
        a.last_vcn = vcn + 7;
        a.allocated_size = 8192;
        // 24576 bytes is the full stream of three 8-cluster pieces.
        a.data_size = 24576;
        RecordParams p;
        p.sequence = 3;
        p.record_number = number;
        v.volume.put_record(number, file_record(p, {non_resident_attribute(a)}));
    }
    MftEntry j;
    j.record_number = 38;
    j.in_use = true;
    j.file_name = FileNameInfo{};
    // Lower case on purpose: the journal entry is found whatever the case of its name.
    j.file_name->name = "$usnjrnl";
    // The base record holds VCN 0 to 7 at LCN 10.
    j.streams.push_back(NamedStream{"$J", {DataRun{0, 10, 8, 10 * 1024, 8192}}, std::nullopt, 24576});
    // The list names the base record itself, record 30 twice and record 31 with sequence 4; the
    // base entry and the repeat are skipped.
    j.attribute_list = {AttributeListEntry{0x80, "$J", 0, 38, 1}, AttributeListEntry{0x80, "$J", 8, 30, 3},
                        AttributeListEntry{0x80, "$J", 16, 31, 4}, AttributeListEntry{0x80, "$J", 8, 30, 3}};
    const ScanSource source = memory_source(v.volume.bytes);
    const auto stream = find_usn_journal_stream(std::vector<MftEntry>{j}, source, tiny_boot(), v.mft_runs);
    ASSERT_TRUE(stream);
    // Record 31 carries sequence 3, not the 4 the list names: its piece is left out.
    ASSERT_EQ(stream->data_runs.size(), 2u);
    // Runs come sorted by VCN: the base piece at 0, then record 30's piece at 8.
    EXPECT_EQ(stream->data_runs[1].vcn, 8u);
    EXPECT_EQ(stream->data_runs[1].lcn, 30u);
    // No $UsnJrnl entry, no stream.
    EXPECT_FALSE(find_usn_journal_stream(std::vector<MftEntry>{}, source, tiny_boot(), v.mft_runs));
}

}  // namespace
}  // namespace bcx
