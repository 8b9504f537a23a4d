/*
 * Tests that turn a USN journal delete event and the matching deleted MFT record into a
 * recoverable-file row, and check the name, path, id, quality grade and notes that
 * build_usn_candidate gives. Each test builds a fresh event, record and directory map from the
 * helpers below, so one case's edits never reach another. The fixture pins the time zone to UTC so
 * the timestamp text written into notes is the same on any host. Further tests cover the FNV-1a
 * hash used in row ids, path completion through a rename event, the notable-extension filter and
 * rows built from the journal alone when no record is usable.
 */
#include "ntfs/usn_results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// Used as the event time and, less 60 000 ms, as the rename time; the timestamp text expected in
// notes is this value formatted in UTC.
constexpr int64_t kMs = 1'710'496'800'000;  // 2024-03-15 10:00:00 UTC

// Fixture that sets TZ around each test so the timestamp text in notes never depends on the host's
// local zone.
class UsnRows : public ::testing::Test {
protected:
    void SetUp() override {
        // Overwrite flag 1 replaces any TZ already set, and tzset must follow so the C library
        // rereads it before the code under test formats a time.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        // Unsetting TZ and calling tzset again returns later tests to the host's default zone
        // rather than leaving UTC in force.
        unsetenv("TZ");
        tzset();
    }
};

// An event for record 21 with the delete reason; parent 40 resolves to \Docs through dirs(), while
// parent 60 gives a chain that cannot reach the root.
UsnEvent event(std::string name = "report.docx", uint64_t parent = 40) {
    return UsnEvent{std::move(name), 21, parent, kMs, kUsnReasonFileDelete, 0x20, 7};
}

// \Docs (40) under the root; 60 points at a directory missing from the map.
DirectoryNameMap dirs() { return {{40, {"Docs", 5}}, {60, {"Lost", 99}}}; }

// A run whose byte offset and length are its cluster numbers times 4096; for example mapped(1,
// 300, 1) starts at byte 1 228 800 and is 4096 bytes long.
DataRun mapped(uint64_t vcn, uint64_t lcn, uint64_t clusters) {
    return DataRun{vcn, lcn, clusters, lcn * 4096, clusters * 4096};
}

// Record 21 named report.docx under parent 40, with distinct created, modified and accessed times
// and two one-cluster runs whose 8192 bytes cover data_size exactly, so the unchanged entry grades
// Excellent.
MftEntry deleted_entry() {
    MftEntry e;
    e.record_number = 21;
    e.sequence_number = 8;
    FileNameInfo fn;
    fn.name = "report.docx";
    fn.parent_record = 40;
    fn.created_ms = 1000, fn.modified_ms = 2000, fn.accessed_ms = 3000;
    e.file_name = fn;
    e.data_size = 8192;
    e.data_runs = {mapped(0, 100, 1), mapped(1, 300, 1)};
    return e;
}

// With a name and parent that agree with the record, the row takes its path from the directory
// map, its times, size and runs from the record, and its id from record, parent and a hash of the
// full path.
TEST_F(UsnRows, FullRowFromTheRecordWithTheJournalsNameAndFolder) {
    const RecoverableFile row = build_usn_candidate(event(), deleted_entry(), dirs(), boot_4k(), std::nullopt);
    EXPECT_EQ(row.name, "report.docx");
    EXPECT_EQ(row.path, "\\Docs\\report.docx");
    // The id ends in the 64-bit FNV-1a hash of the path written as 16 zero-padded lowercase hex
    // digits.
    EXPECT_EQ(row.id, fmt::format("ntfs-usn-21-40-{:016x}", fnv1a_64("\\Docs\\report.docx")));
    EXPECT_EQ(row.source, DiscoverySource::NtfsUsn);
    EXPECT_EQ(row.state, FileState::Deleted);
    EXPECT_EQ(row.quality, RecoveryQuality::Excellent);
    EXPECT_EQ(row.size, 8192u);
    EXPECT_EQ(row.extension, "docx");
    EXPECT_EQ(row.record_number, 21u);
    EXPECT_EQ(row.parent_record, 40u);
    EXPECT_EQ(row.created_ms, 1000);
    EXPECT_EQ(row.modified_ms, 2000);
    EXPECT_EQ(row.data_runs.size(), 2u);
    // Only two notes appear when everything matches: the event's reason with its UTC time, then
    // where the name came from; there is no name-difference or coverage note.
    EXPECT_EQ(row.notes, (std::vector<std::string>{"NTFS USN journal delete event; timestamp=2024-03-15 10:00:00",
                                                    "File name and parent directory are taken from $UsnJrnl:$J"}));
}

// The empty string must hash to the offset basis itself, since no byte is mixed in; one byte
// checks a single xor-and-multiply step.
TEST(Fnv1a, PublishedValues) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
}

// Each case edits a fresh copy of deleted_entry() and checks both the grade and whether the
// no-data note appears.
TEST_F(UsnRows, QualityTable) {
    struct Case {
        const char* what;
        std::function<void(MftEntry&)> change;
        RecoveryQuality want;
        bool no_data_note = false;
    };
    // A sparse run clears the second run's lcn and offset; with no runs and no resident data, a
    // zero size in both the record and its name attribute gives OverwrittenRisk plus the no-data
    // note, while a name-attribute size of 10 gives Partial without that note.
    const std::vector<Case> cases = {
        {"mapped runs", [](MftEntry&) {}, RecoveryQuality::Excellent},
        {"a sparse run", [](MftEntry& e) { e.data_runs[1].byte_offset.reset(), e.data_runs[1].lcn.reset(); },
         RecoveryQuality::OverwrittenRisk},
        {"compressed", [](MftEntry& e) { e.compressed = true; }, RecoveryQuality::Partial},
        {"encrypted resident", [](MftEntry& e) { e.encrypted = true, e.resident_data = std::vector<uint8_t>(5); },
         RecoveryQuality::Unsupported},
        {"resident", [](MftEntry& e) { e.data_runs.clear(), e.resident_data = std::vector<uint8_t>(5), e.data_size = 5; },
         RecoveryQuality::Excellent},
        {"nothing, size 0",
         [](MftEntry& e) { e.data_runs.clear(), e.data_size = 0, e.file_name->data_size = 0; },
         RecoveryQuality::OverwrittenRisk, true},
        {"nothing, file-name size 10",
         [](MftEntry& e) { e.data_runs.clear(), e.data_size = 0, e.file_name->data_size = 10; },
         RecoveryQuality::Partial},
        // Runs that cover less than the size: the rest lies in an extension record not read yet.
        {"short runs", [](MftEntry& e) { e.data_size = 100000; }, RecoveryQuality::Partial},
    };
    // SCOPED_TRACE tags each failure with the case's label, since every case runs through the same
    // EXPECT lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MftEntry e = deleted_entry();
        c.change(e);
        const RecoverableFile row = build_usn_candidate(event(), e, dirs(), boot_4k(), std::nullopt);
        EXPECT_EQ(row.quality, c.want);
        // Matched by prefix, so only the start of the note's wording is fixed by this test.
        const bool has_no_data_note = std::any_of(row.notes.begin(), row.notes.end(), [](const std::string& n) {
            return n.starts_with("No data content found in the file record");
        });
        EXPECT_EQ(has_no_data_note, c.no_data_note);
    }
    // The runs total 2 × 4096 = 8192 bytes against a size of 100000, so the last note reports both
    // byte counts.
    MftEntry e = deleted_entry();
    e.data_size = 100000;
    const auto row = build_usn_candidate(event(), e, dirs(), boot_4k(), std::nullopt);
    EXPECT_EQ(row.notes.back(), "Recorded data covers only 8192 of 100000 bytes; the rest of the file is missing");
}

// An exponent of 4 gives 65536, sixteen clusters of 4096 bytes; an exponent of 0 does not give one
// cluster, the row reports 8192.
TEST_F(UsnRows, CompressionUnitFromTheExponent) {
    MftEntry e = deleted_entry();
    e.compressed = true;
    e.compression_unit_exponent = 4;
    EXPECT_EQ(build_usn_candidate(event(), e, dirs(), boot_4k(), std::nullopt).compression_unit, 65536u);
    e.compression_unit_exponent = 0;
    EXPECT_EQ(build_usn_candidate(event(), e, dirs(), boot_4k(), std::nullopt).compression_unit, 8192u);
}

// The note carries the record's current name and appears when the event's name differs other than
// by letter case, or when the event's parent differs from the record's.
TEST_F(UsnRows, NameDifferenceNote) {
    const std::string note = "Current deleted MFT name differs from USN name: report.docx";
    auto has_note = [&](const RecoverableFile& r) {
        return std::find(r.notes.begin(), r.notes.end(), note) != r.notes.end();
    };
    EXPECT_FALSE(has_note(build_usn_candidate(event("REPORT.DOCX"), deleted_entry(), dirs(), boot_4k(), std::nullopt)));
    EXPECT_TRUE(has_note(build_usn_candidate(event("report.docx", 60), deleted_entry(), dirs(), boot_4k(), std::nullopt)));
    EXPECT_TRUE(has_note(build_usn_candidate(event("report.doc"), deleted_entry(), dirs(), boot_4k(), std::nullopt)));
    // Without a file-name attribute there is nothing to compare, so no name note appears, the
    // created time is empty and the size still comes from data_size.
    MftEntry nameless = deleted_entry();
    nameless.file_name.reset();
    const auto row = build_usn_candidate(event("other.docx"), nameless, dirs(), boot_4k(), std::nullopt);
    EXPECT_FALSE(row.created_ms);
    EXPECT_EQ(row.size, 8192u);
    EXPECT_EQ(std::count_if(row.notes.begin(), row.notes.end(),
                            [](const std::string& n) { return n.starts_with("Current deleted MFT name"); }),
              0);
}

// A rename event under parent 40 completes the path of an event whose parent 60 chain is broken;
// the note quotes the rename's name and its time, one minute before kMs, in UTC.
TEST_F(UsnRows, PathCompletedThroughTheRename) {
    const UsnRename rename{"draft.docx", 40, 7, kMs - 60'000, true};
    const UsnPath via = complete_path_via_rename(event("report.docx", 60), rename, dirs());
    EXPECT_EQ(via, (UsnPath{"\\Docs\\report.docx", true,
                            "Original parent directory chain is incomplete in the current MFT; path was completed via "
                            "the $UsnJrnl rename event chain (latest rename record name: draft.docx, time: 2024-03-15 "
                            "09:59:00)"}));
    // A rename whose parent 61 is not in the map cannot help, so the path stays the fragment built
    // from 60's entry, marked not completed and with no note.
    const UsnPath neither = complete_path_via_rename(event("report.docx", 60), UsnRename{"x", 61, 0, 0, false}, dirs());
    EXPECT_EQ(neither, (UsnPath{"\\Lost\\report.docx", false, std::nullopt}));
    // Without a rename the first note warns of a fragment; with one, the first note is the
    // completion note and the id changes because the hashed path differs.
    const auto row = build_usn_candidate(event("report.docx", 60), deleted_entry(), dirs(), boot_4k(), std::nullopt);
    EXPECT_EQ(row.notes[0], "Parent directory chain is incomplete; original path may be a fragment");
    const auto completed = build_usn_candidate(event("report.docx", 60), deleted_entry(), dirs(), boot_4k(), rename);
    EXPECT_TRUE(completed.notes[0].starts_with("Original parent directory chain is incomplete"));
    EXPECT_NE(completed.id, row.id);
}

// The check ignores case and looks only at the text after the last dot: a bare ".pdf" counts,
// while "tar.GZ", no dot, an empty suffix or an empty name do not.
TEST(UsnNotable, Extensions) {
    for (const char* yes : {"Report.PDF", "a.7z", ".pdf", "photo.JPEG", "x.webp", "notes.txt"})
        EXPECT_TRUE(has_notable_extension(yes)) << yes;
    for (const char* no : {"archive.tar.GZ", "README", "notes.dat", "trailing.", ""})
        EXPECT_FALSE(has_notable_extension(no)) << no;
}

// With no usable record the row comes from the event alone: an id with the meta prefix, size 0,
// Unsupported, the event time as modified time and no created time.
TEST_F(UsnRows, MetadataOnlyRow) {
    const auto row = build_usn_metadata_candidate(event("plan.pdf"), dirs(), kUsnReasonReused, std::nullopt);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, fmt::format("ntfs-usn-meta-21-40-{:016x}", fnv1a_64("\\Docs\\plan.pdf")));
    EXPECT_EQ(row->size, 0u);
    EXPECT_EQ(row->quality, RecoveryQuality::Unsupported);
    EXPECT_EQ(row->modified_ms, kMs);
    EXPECT_FALSE(row->created_ms);
    EXPECT_EQ(row->notes,
              (std::vector<std::string>{
                  "NTFS USN journal delete event; timestamp=2024-03-15 10:00:00",
                  "USN journal metadata only; referenced MFT record has been reused or its sequence number no longer "
                  "matches",
                  "content sample unavailable because the original MFT data record is missing or reused",
                  "File name and parent directory are taken from $UsnJrnl:$J"}));
    // Changing the attributes to 0x10, or using a name whose extension is not notable, yields no
    // row at all.
    UsnEvent dir = event("plans.pdf");
    dir.attributes = 0x10;
    EXPECT_FALSE(build_usn_metadata_candidate(dir, dirs(), kUsnReasonReused, std::nullopt));
    EXPECT_FALSE(build_usn_metadata_candidate(event("notes.dat"), dirs(), kUsnReasonReused, std::nullopt));
}

}  // namespace
}  // namespace bcx
