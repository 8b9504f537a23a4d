/*
 * Tests the decoding and carving of directory index entries and the building of rows from them.
 * Byte helpers write $FILE_NAME keys behind 16-byte entry headers, $INDEX_ROOT values, and 4 KiB
 * "INDX" records with their update sequence. decode_index_entry, carve_index_node_slack,
 * parse_index_root and parse_index_record are checked in turn on these bytes, from single entries
 * up to whole nodes. build_index_candidate is then checked against a referenced record that each
 * case changes, and each case looks for the note that explains its decision.
 */
#include "ntfs/directory_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ntfs/test_builders.h"
#include "ntfs/usn_results.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// The directory record that child() names as parent unless told otherwise.
constexpr uint64_t kDir = 40;

// An index entry: 16-byte header (file reference, entry length, key length, flags) and the key.
std::vector<uint8_t> index_entry(uint64_t record, uint16_t seq, const FileName& f, uint32_t flags = 0) {
    const auto key = file_name_value(f);
    // The length rounds 16 + key up to a multiple of 8; the sequence number sits in bits 48 to 63
    // of the file reference.
    std::vector<uint8_t> e((16 + key.size() + 7) & ~size_t{7}, 0);
    put64(e, 0, record | (uint64_t{seq} << 48));
    put16(e, 8, static_cast<uint16_t>(e.size()));
    put16(e, 10, static_cast<uint16_t>(key.size()));
    put32(e, 12, flags);
    std::copy(key.begin(), key.end(), e.begin() + 16);
    return e;
}

// Times are set to 1000, 2000 and 3000 ms, so decoded entries and rows can be checked against
// those values.
FileName child(std::u16string name, uint64_t parent = kDir, uint64_t size = 2000) {
    FileName f;
    f.name = std::move(name);
    f.parent = parent;
    f.allocated_size = 4096;
    f.data_size = size;
    f.created = filetime_of_ms(1'000);
    f.modified = filetime_of_ms(2'000);
    f.accessed = filetime_of_ms(3'000);
    return f;
}

void place(std::vector<uint8_t>& b, size_t at, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// An $INDEX_ROOT value of `size` bytes whose node header says first entry / bytes in use.
std::vector<uint8_t> root_value(size_t size, uint32_t first, uint32_t used) {
    // Bytes 0 and 8 hold the indexed attribute type 0x30 and the index record size 4096; the node
    // header follows at 16.
    std::vector<uint8_t> v(size, 0);
    put32(v, 0, 0x30);
    put32(v, 8, 4096);
    put32(v, 16, first);
    put32(v, 20, used);
    return v;
}

std::vector<std::string> names_of(const std::vector<IndexEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(DecodeIndexEntry, TakesOnlyWellFormedEntries) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool yields;
    };
    // Each case spoils one field of a good entry for record 77 at sequence 3. Refused: record 0,
    // the last-entry flag 2, an entry length below the 16-byte header or above 16384, a key below
    // 66 bytes or past the entry, and a name length byte at key offset 64 of 0 or longer than the
    // key holds (40 characters need 146 bytes, the key has 86).
    const std::vector<Case> cases = {
        {"well formed", [](auto&) {}, true},
        {"record 0", [](auto& b) { put64(b, 0, uint64_t{3} << 48); }, false},
        {"last-entry flag", [](auto& b) { put32(b, 12, 2); }, false},
        {"entry length 15", [](auto& b) { put16(b, 8, 15); }, false},
        {"entry length 16385", [](auto& b) { put16(b, 8, 16385); }, false},
        {"key length 65", [](auto& b) { put16(b, 10, 65); }, false},
        {"key past the end", [](auto& b) { put16(b, 10, static_cast<uint16_t>(b.size())); }, false},
        {"name length 0", [](auto& b) { b[16 + 64] = 0; }, false},
        {"name longer than the key", [](auto& b) { b[16 + 64] = 40; }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh entry.
        auto b = index_entry(77, 3, child(u"report.dat"));
        c.change(b);
        EXPECT_EQ(decode_index_entry(b, 0, b.size()).has_value(), c.yields) << c.what;
    }
    const auto b = index_entry(77, 3, child(u"report.dat"));
    const auto e = decode_index_entry(b, 0, b.size());
    ASSERT_TRUE(e);
    // Times come back in milliseconds and the sequence number from the reference's top bits.
    EXPECT_EQ(*e, (IndexEntry{"report.dat", 77, kDir, 4096, 2000, 1'000, 2'000, 3'000, 0x20, 3}));
    // An end 8 bytes short cuts the 102 bytes of header and key at 96, so nothing is decoded.
    EXPECT_FALSE(decode_index_entry(b, 0, b.size() - 8)) << "the end bounds the key";
    // A 65-byte key is one byte short of the fixed 66 bytes a name needs.
    EXPECT_FALSE(decode_index_key(77, std::span(b).subspan(16, 65)));
    auto dot = index_entry(77, 3, child(u"."));
    // An entry named "." gives nothing.
    EXPECT_FALSE(decode_index_entry(dot, 0, dot.size()));
}

TEST(CarveIndexNodeSlack, KeepsKeysOfThisDirectoryOnce) {
    // Seven entries 136 bytes apart, all but two with a flaw.
    std::vector<uint8_t> b(1024, 0);
    place(b, 64, index_entry(100, 1, child(u"kept.txt")));
    place(b, 200, index_entry(101, 1, child(u"other_parent.txt", 41)));
    place(b, 336, index_entry(0, 1, child(u"zero_ref.txt")));
    place(b, 472, index_entry(kDir, 1, child(u"self_ref.txt")));
    auto ns4 = child(u"ns4.txt");
    ns4.name_space = 4;
    place(b, 608, index_entry(102, 1, ns4));
    place(b, 744, index_entry(103, 1, child(u"KEPT.TXT")));  // same name in another case
    place(b, 880, index_entry(104, 1, child(u"second.txt")));
    // From 0, kept.txt stays. Another parent (41), reference 0, a reference to the directory
    // itself and name space 4 are dropped, and KEPT.TXT repeats kept.txt ignoring case.
    EXPECT_EQ(names_of(carve_index_node_slack(b, kDir, 0)), (std::vector<std::string>{"kept.txt", "second.txt"}));
    // From 200 the scan starts past kept.txt, so KEPT.TXT is now the first of its name and is
    // kept.
    EXPECT_EQ(names_of(carve_index_node_slack(b, kDir, 200)), (std::vector<std::string>{"KEPT.TXT", "second.txt"}))
        << "only from the in-use end on";
    const auto e = carve_index_node_slack(b, kDir, 0);
    // The file reference is split back into record and sequence number.
    EXPECT_EQ(e[0].record_number, 100u);
    EXPECT_EQ(e[0].sequence_number, 1u);
}

TEST(CarveIndexNodeSlack, SmallBuffersAndTheFirstSixteenBytes) {
    // The key at 0 has no room for a header before it.
    std::vector<uint8_t> key = file_name_value(child(u"a.txt"));
    std::vector<uint8_t> b(200, 0);
    place(b, 0, key);
    EXPECT_TRUE(carve_index_node_slack(b, kDir, 0).empty());
    auto e = index_entry(100, 1, child(u"abcd"));  // 16 + 66 + 8 = 90 bytes
    // The first 81 bytes cut the key of "abcd" short, so nothing is carved; the whole entry gives
    // one.
    std::vector<uint8_t> small(81, 0);
    std::copy(e.begin(), e.begin() + 81, small.begin());
    EXPECT_TRUE(carve_index_node_slack(small, kDir, 0).empty());
    EXPECT_EQ(carve_index_node_slack(e, kDir, 0).size(), 1u);
}

TEST(ParseIndexRoot, InUseEndIsTheLargerHeaderField) {
    struct Case {
        const char* what;
        size_t size;
        uint32_t first, used;
        size_t entry_at;
        size_t expect;
    };
    // Only what lies past the in-use end is carved, and that end is the larger field. With first
    // 16 and used 104 the entry at 200 lies past it; with first 296 it does not. A 31-byte value
    // gives nothing, and so does an in-use end 60 bytes before the value's end, with the entry at
    // 200 before it.
    const std::vector<Case> cases = {
        {"31 bytes", 31, 16, 16, 0, 0},
        {"entry past bytes in use", 512, 16, 104, 200, 1},
        {"bytes in use below first entry", 512, 296, 104, 200, 0},
        {"in-use end within 66 bytes of the end", 512, 16, 512 - 16 - 60, 200, 0},
    };
    for (const auto& c : cases) {
        auto v = root_value(c.size, c.first, c.used);
        // The entry is placed only where 100 bytes fit, so not in the 31-byte value.
        if (c.entry_at + 100 <= v.size()) place(v, c.entry_at, index_entry(100, 1, child(u"gone.txt")));
        EXPECT_EQ(parse_index_root(v, kDir).size(), c.expect) << c.what;
    }
}

// A 4 KiB "INDX" record with its update sequence over 512-byte strides.
std::vector<uint8_t> indx_record(const std::vector<std::pair<size_t, std::vector<uint8_t>>>& entries, uint32_t used) {
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), "INDX", 4);
    put16(b, 4, 0x28);
    put16(b, 6, 9);
    // First entry at 0x40 in the node header at 0x18; `used` sets the bytes in use.
    put32(b, 24, 0x40);
    put32(b, 28, used);
    for (const auto& [at, bytes] : entries) place(b, at, bytes);
    put16(b, 0x28, 0x0042);
    // For each 512-byte stride, its last two bytes move into the update sequence array and 0x0042
    // is written over them.
    for (size_t k = 1; k <= 8; ++k) {
        const size_t end = k * 512 - 2;
        b[0x28 + 2 * k] = b[end];
        b[0x28 + 2 * k + 1] = b[end + 1];
        put16(b, end, 0x0042);
    }
    return b;
}

TEST(ParseIndexRecord, FixesUpStrideByStrideAndCarvesTornRecords) {
    // Both keys cross a stride end, so they read right only once the real bytes are back.
    const auto first = index_entry(100, 1, child(u"quarterly_report_number_15.dat"));
    const auto second = index_entry(101, 1, child(u"quarterly_report_number_16.dat"));
    // The entries at 904 and 1928, each 144 bytes, cross the stride ends at 1022 and 2046. Both
    // lie past bytes in use 0x100, so they are carved as slack.
    auto rec = indx_record({{1024 - 120, first}, {2048 - 120, second}}, 0x100);
    EXPECT_EQ(names_of(parse_index_record(rec, kDir)),
              (std::vector<std::string>{"quarterly_report_number_15.dat", "quarterly_report_number_16.dat"}));

    // Torn in the fifth stride: the four before it are still put back, so both keys read right.
    rec = indx_record({{1024 - 120, first}, {2048 - 120, second}}, 0x100);
    // The fifth stride's end no longer holds 0x0042, so the record is torn there; the entries lie
    // in strides 2 and 4.
    put16(rec, 5 * 512 - 2, 0x9999);
    EXPECT_EQ(names_of(parse_index_record(rec, kDir)),
              (std::vector<std::string>{"quarterly_report_number_15.dat", "quarterly_report_number_16.dat"}));

    auto short_rec = indx_record({}, 0x100);
    // 39 bytes end before the update sequence at 0x28.
    EXPECT_TRUE(parse_index_record(std::span(short_rec).first(39), kDir).empty());
    auto other = indx_record({{600, first}}, 0x100);
    // A record with any magic other than "INDX" gives nothing.
    std::memcpy(other.data(), "INDY", 4);
    EXPECT_TRUE(parse_index_record(other, kDir).empty());
}

// An entry as decoded, with a mixed-case name and the times of child().
IndexEntry listed(uint64_t record = 100, uint16_t seq = 1, uint64_t alloc = 4096, uint64_t size = 2000) {
    return IndexEntry{"Report.Final.DAT", record, kDir, alloc, size, 1'000, 2'000, 3'000, 0x20, seq};
}

// A deleted record at `seq` that names the same file under kDir, with 2000 bytes in one 4096-byte
// run; its note is carried into rows.
MftEntry deleted_record(uint64_t n, uint16_t seq) {
    MftEntry r;
    r.record_number = n;
    r.sequence_number = seq;
    r.file_name = FileNameInfo{"Report.Final.DAT", kDir, 4096, 2000, 1'000, 2'000, 3'000, 0x20, 1};
    r.data_size = 2000;
    r.data_runs = {DataRun{0, 50, 1, 50 * 4096, 4096}};
    r.notes = {"record note"};
    return r;
}

TEST(BuildIndexCandidate, DecidesDataByTheReferencedRecord) {
    const DirectoryNameMap map{{kDir, {"Big", 5}}};
    struct Case {
        const char* what;
        std::function<void(IndexEntry&, std::optional<MftEntry>&)> change;
        RecoveryQuality quality;
        FileState state;
        uint64_t size;
        bool has_runs;
        std::string note;  // the note that says why
    };
    // The note of every row whose data comes from the referenced deleted record.
    const std::string taken = "Recovery data is taken from the deleted MFT record referenced by the index entry";
    // By default record 100 is the freed record of the listed file: sequence 2 against the entry's
    // 1, the same name and parent. Refused cases keep no runs and take the entry's allocated 4096
    // as size. A run short of the record's 9000 gives Partial at 9000, and a compressed record
    // keeps its runs but is Unsupported.
    const std::vector<Case> cases = {
        {"no record", [](auto&, auto& r) { r.reset(); }, RecoveryQuality::Unsupported, FileState::Deleted, 4096,
         false, "Referenced MFT record is outside the scanned MFT range"},
        {"record in use", [](auto&, auto& r) { r->in_use = true; }, RecoveryQuality::Unsupported, FileState::InUse,
         4096, false,
         "Referenced MFT record 100 is currently InUse; content recovery is disabled to avoid restoring unrelated "
         "data"},
        {"deleted directory", [](auto&, auto& r) { r->is_directory = true; }, RecoveryQuality::Unsupported,
         FileState::Deleted, 4096, false,
         "Referenced MFT record 100 is currently Deleted; content recovery is disabled to avoid restoring unrelated "
         "data"},
        {"entry names a directory", [](auto& e, auto&) { e.flags = 0x10000000; }, RecoveryQuality::Unsupported,
         FileState::Deleted, 4096, false,
         "Referenced MFT record 100 is currently Deleted; content recovery is disabled to avoid restoring unrelated "
         "data"},
        {"freed record of the file", [](auto&, auto&) {}, RecoveryQuality::Excellent, FileState::Deleted, 2000, true,
         taken},
        {"reused and freed again", [](auto&, auto& r) { r->sequence_number = 3; }, RecoveryQuality::Unsupported,
         FileState::Deleted, 4096, false,
         "Referenced MFT record 100 has sequence number 3 but the index entry names sequence 1; the record was "
         "reused by another file and content recovery is disabled to avoid restoring unrelated data"},
        {"same sequence, another name", [](auto&, auto& r) { r->file_name->name = "other.bin"; },
         RecoveryQuality::OverwrittenRisk, FileState::Deleted, 2000, true,
         "Referenced MFT record 100 now names \"other.bin\" under directory record 40; its data may belong to "
         "another file"},
        {"data short of the size", [](auto&, auto& r) { r->data_size = 9000; }, RecoveryQuality::Partial,
         FileState::Deleted, 9000, true, "Recorded data covers only 4096 of 9000 bytes; the rest of the file is missing"},
        {"no data, sizes 0",
         [](auto& e, auto& r) {
             e.allocated_size = e.data_size = 0;
             r->data_size = 0;
             r->data_runs.clear();
         },
         RecoveryQuality::OverwrittenRisk, FileState::Deleted, 0, false, taken},
        {"no data, entry size above 0",
         [](auto&, auto& r) {
             r->data_size = 0;
             r->data_runs.clear();
         },
         RecoveryQuality::Partial, FileState::Deleted, 4096, false, taken},
        {"compressed", [](auto&, auto& r) { r->compressed = true; }, RecoveryQuality::Unsupported, FileState::Deleted,
         2000, true, taken},
    };
    for (const auto& c : cases) {
        IndexEntry e = listed(100, 1);
        std::optional<MftEntry> r = deleted_record(100, 2);
        c.change(e, r);
        // A missing record is passed as null.
        const RecoverableFile row = build_index_candidate(kDir, e, r ? &*r : nullptr, map);
        EXPECT_EQ(row.quality, c.quality) << c.what;
        EXPECT_EQ(row.state, c.state) << c.what;
        EXPECT_EQ(row.size, c.size) << c.what;
        EXPECT_EQ(!row.data_runs.empty(), c.has_runs) << c.what;
        // The index note comes first in every case.
        EXPECT_EQ(row.notes.front(), "NTFS directory index entry; MFT metadata may have been deleted or reused");
        EXPECT_NE(std::find(row.notes.begin(), row.notes.end(), c.note), row.notes.end()) << c.what;
        EXPECT_EQ(row.record_number, 100u) << c.what;
    }
}

TEST(BuildIndexCandidate, FieldsIdAndNotes) {
    const DirectoryNameMap map{{kDir, {"Big", 5}}};
    MftEntry r = deleted_record(100, 2);
    r.data_size = 0;
    r.data_runs.clear();
    // An entry with no sizes and a record with no data.
    IndexEntry e = listed(100, 1, 0, 0);
    const RecoverableFile row = build_index_candidate(kDir, e, &r, map);
    EXPECT_EQ(row.path, "\\Big\\Report.Final.DAT");
    // The id joins the parent, the record number and the FNV-1a hash of the path as 16 hex digits.
    EXPECT_EQ(row.id, fmt::format("ntfs-index-40-100-{:016x}", fnv1a_64("\\Big\\Report.Final.DAT")));
    // The extension is lowercased.
    EXPECT_EQ(row.extension, "dat");
    EXPECT_EQ(row.source, DiscoverySource::NtfsIndex);
    EXPECT_EQ(row.parent_record, kDir);
    EXPECT_EQ(row.created_ms, 1'000);
    EXPECT_EQ(row.accessed_ms, 3'000);
    // Notes run in order: the index note, the empty-record note, the record's own note, then the
    // taken note.
    EXPECT_EQ(row.notes,
              (std::vector<std::string>{
                  "NTFS directory index entry; MFT metadata may have been deleted or reused",
                  "No data content found in the file record; the original data may have been cleared or reused. Try "
                  "Deep Scan to search by content.",
                  "record note", "Recovery data is taken from the deleted MFT record referenced by the index entry"}));

    // Parent 99 is not in the map, so the second note says the chain is incomplete.
    const RecoverableFile lost = build_index_candidate(99, listed(), nullptr, map);
    EXPECT_EQ(lost.notes[1], "Parent directory chain is incomplete; original path may be a fragment");
    IndexEntry plain = listed();
    plain.name = "README";
    // A name with no dot, or with nothing after its last dot, gives no extension.
    EXPECT_EQ(build_index_candidate(kDir, plain, nullptr, map).extension, std::nullopt);
    plain.name = "trailing.";
    EXPECT_EQ(build_index_candidate(kDir, plain, nullptr, map).extension, std::nullopt);
}

}  // namespace
}  // namespace bcx
