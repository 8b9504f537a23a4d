/*
 * Tests the FILE record decoder on records built by the ntfs_test builders: each test assembles
 * attributes, has the fixup applied, and checks the resulting MftEntry. Whole-record cases go
 * through parse_ok with record number 42 and boot_4k, which is why expected byte fields are
 * cluster numbers times 4096. CorruptRecords starts from good_record, damages bytes at offsets
 * taken from its Layout and calls decode_attributes directly with 512-byte sectors and 8 sectors
 * per cluster, so a fixup never sees the damage. The remaining tests exercise the helper functions
 * on their own.
 */
#include "ntfs/file_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ntfs/fixup.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// Distinct millisecond values with non-zero sub-second parts, so swapped fields or dropped
// milliseconds would show.
constexpr int64_t kCreated = 1'600'000'000'000;
constexpr int64_t kModified = 1'650'000'000'123;
constexpr int64_t kAccessed = 1'700'000'000'456;

// The 0 fills the field between modification and access time, which the decoder does not read.
Attribute standard_information() {
    return resident_attribute(kAttrStandardInformation, u"",
                              standard_information_value(filetime_of_ms(kCreated), filetime_of_ms(kModified), 0,
                                                         filetime_of_ms(kAccessed)));
}

// Every name gets the same times, sizes and flags, so tests differ only in name, name space and
// parent.
Attribute file_name(std::u16string name, uint8_t name_space = 1, uint64_t parent = 5) {
    FileName f;
    f.name = std::move(name);
    f.parent = parent;
    f.parent_seq = 0x77;  // high bits of the reference must not leak into the record number
    f.name_space = name_space;
    f.created = filetime_of_ms(1000);
    f.modified = filetime_of_ms(2000);
    f.accessed = filetime_of_ms(3000);
    f.allocated_size = 8192;
    f.data_size = 5000;
    f.flags = 0x20;
    return resident_attribute(kAttrFileName, u"", file_name_value(f));
}

// allocated_size follows last_vcn with 4096-byte clusters: last_vcn 15 gives 16 * 4096 = 65536.
Attribute unnamed_data(std::vector<uint8_t> pairs, uint64_t last_vcn, uint64_t size, uint16_t flags = 0,
                       uint16_t unit = 0) {
    NonResident a;
    a.pairs = std::move(pairs);
    a.last_vcn = last_vcn;
    a.allocated_size = (last_vcn + 1) * 4096;
    a.data_size = size;
    a.flags = flags;
    a.compression_unit = unit;
    return non_resident_attribute(a);
}

// Bytes of a record whose fixup has been applied, ready for decode_attributes.
std::vector<uint8_t> plain(std::vector<uint8_t> rec) {
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(apply_fixup(rec).ok());
    return rec;
}

// On failure it records the failure and returns an empty MftEntry, so the test still runs its
// checks but fails.
MftEntry parse_ok(std::vector<uint8_t> rec, uint64_t number = 42) {
    auto e = parse_file_record(rec, number, boot_4k());
    EXPECT_TRUE(e.ok()) << core_error_display(e.error());
    if (!e.ok() || !e.value()) {
        ADD_FAILURE() << "no entry";
        return {};
    }
    return std::move(*e.value());
}

// The 8.3 name comes first and the long name second, so keep_file_name must replace it. The
// unnamed $DATA is non-resident with three runs; the named streams, one resident and one
// non-resident, must stay in attribute order.
TEST(FileRecord, DecodesAnOrdinaryFile) {
    RecordParams p;
    p.sequence = 9;
    p.flags = 0x0001;
    NonResident stream;
    stream.name = u"backup";
    stream.pairs = {0x11, 0x02, 0x40, 0x00};
    stream.last_vcn = 1;
    stream.data_size = 7000;
    const auto rec = file_record(
        p, {standard_information(), file_name(u"REPORT~1.TXT", 2), file_name(u"Report.txt", 1),
            unnamed_data({0x21, 0x18, 0x34, 0x56, 0x11, 0x08, 0xF0, 0x01, 0x10, 0x00}, 0x2F, 0x2F * 4096 + 10),
            resident_attribute(kAttrData, u"Zone.Identifier", {'[', 'Z', ']'}), non_resident_attribute(stream)});

    const MftEntry e = parse_ok(rec);
    EXPECT_EQ(e.record_number, 42u);
    EXPECT_EQ(e.sequence_number, 9);
    EXPECT_TRUE(e.in_use);
    EXPECT_FALSE(e.is_directory);
    ASSERT_TRUE(e.standard_times);
    EXPECT_EQ(*e.standard_times, (EntryTimes{kCreated, kModified, kAccessed}));

    ASSERT_TRUE(e.file_name);
    const FileNameInfo& fn = *e.file_name;
    EXPECT_EQ(fn.name, "Report.txt");
    EXPECT_EQ(fn.name_space, 1);
    EXPECT_EQ(fn.parent_record, 5u);
    EXPECT_EQ(fn.created_ms, 1000);
    EXPECT_EQ(fn.modified_ms, 2000);
    EXPECT_EQ(fn.accessed_ms, 3000);
    EXPECT_EQ(fn.allocated_size, 8192u);
    EXPECT_EQ(fn.data_size, 5000u);
    EXPECT_EQ(fn.flags, 0x20u);

    // The second run starts where the first ends, at VCN 0x18, and its byte fields are its cluster
    // values times 4096.
    ASSERT_EQ(e.data_runs.size(), 3u);
    EXPECT_EQ(e.data_runs[1], (DataRun{0x18, 0x5624, 8, 0x5624u * 4096, 8u * 4096}));
    EXPECT_TRUE(e.data_runs[2].is_sparse());
    // data_size is the stored size, not a cluster multiple: 0x2F * 4096 + 10 is 10 bytes into
    // cluster 0x2F, the last one.
    EXPECT_EQ(e.data_size, 0x2Fu * 4096 + 10);
    EXPECT_FALSE(e.resident_data);

    ASSERT_EQ(e.streams.size(), 2u);
    EXPECT_EQ(e.streams[0].name, "Zone.Identifier");
    EXPECT_EQ(e.streams[0].resident_data, (std::vector<uint8_t>{'[', 'Z', ']'}));
    EXPECT_EQ(e.streams[0].size, 3u);
    EXPECT_TRUE(e.streams[0].data_runs.empty());
    EXPECT_EQ(e.streams[1].name, "backup");
    EXPECT_FALSE(e.streams[1].resident_data);
    EXPECT_EQ(e.streams[1].size, 7000u);
    EXPECT_EQ(e.streams[1].data_runs, (std::vector<DataRun>{{0, 0x40, 2, 0x40u * 4096, 2u * 4096}}));
    // No flags are set and no run lies before the volume, so no notes are raised.
    EXPECT_TRUE(e.notes.empty());
}

// Flags 0x0003 set both the in-use bit and the directory bit.
TEST(FileRecord, DirectoryWithIndexAttributes) {
    RecordParams p;
    p.flags = 0x0003;
    std::vector<uint8_t> root(48, 0);
    put32(root, 0, 0x30);    // indexed attribute type
    put32(root, 8, 8192);    // bytes per index record
    NonResident alloc;
    alloc.type = kAttrIndexAllocation;
    alloc.name = u"$I30";
    alloc.pairs = {0x11, 0x02, 0x30, 0x00};
    alloc.last_vcn = 1;
    alloc.data_size = 8192;
    const auto rec = file_record(p, {file_name(u"Photos"), resident_attribute(kAttrIndexRoot, u"$I30", root),
                                     non_resident_attribute(alloc)});
    const MftEntry e = parse_ok(rec, 64);
    EXPECT_TRUE(e.in_use);
    EXPECT_TRUE(e.is_directory);
    ASSERT_TRUE(e.index_root);
    // 8192 is above 4096, so index_record_size_of returns it unchanged.
    EXPECT_EQ(e.index_root->index_record_size, 8192u);
    EXPECT_EQ(e.index_root->bytes.size(), 48u);
    EXPECT_EQ(index_record_size_of(e), 8192u);
    // The allocation's name plays no part, since only $DATA names are read.
    EXPECT_EQ(e.index_allocation_runs, (std::vector<DataRun>{{0, 0x30, 2, 0x30u * 4096, 8192}}));
    EXPECT_EQ(e.index_allocation_size, 8192u);
}

TEST(FileRecord, IndexRecordSizeBelow4096CountsAs4096) {
    // 4096 itself also gives 4096, since only sizes above it are kept.
    for (uint32_t size : {1024u, 2048u, 4096u}) {
        MftEntry e;
        e.index_root = IndexRoot{{}, size};
        EXPECT_EQ(index_record_size_of(e), 4096u) << size;
    }
    EXPECT_EQ(index_record_size_of(MftEntry{}), 4096u);
}

// Each case puts a DOS name first and a Win32 name second. Through keep_file_name: "PROGRA~1" is
// replaced by "Program Files"; "Report.txt" stays because it has no '~'; "A~1" stays because "B~2"
// also has one; "one.txt" stays as the first name.
TEST(FileRecord, KeepsTheLongNameWhateverItsPlace) {
    struct Case {
        std::u16string first, second;
        std::string kept;
    };
    const Case cases[] = {
        {u"PROGRA~1", u"Program Files", "Program Files"},
        {u"Report.txt", u"REPORT~1.TXT", "Report.txt"},
        {u"A~1", u"B~2", "A~1"},
        {u"one.txt", u"two.txt", "one.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kept);
        const MftEntry e = parse_ok(file_record({}, {file_name(c.first, 2), file_name(c.second, 1)}));
        ASSERT_TRUE(e.file_name);
        EXPECT_EQ(e.file_name->name, c.kept);
    }
}

TEST(FileRecord, NamesDecodeWithReplacementAndSkipDotAndEmpty) {
    // The "." and empty names are rejected by parse_file_name_value, so the third name is kept,
    // with its unpaired surrogate decoded to the replacement character.
    const MftEntry e = parse_ok(file_record({}, {file_name(u"."), file_name(u""), file_name(u"caf\u00e9 \xD800.txt")}));
    ASSERT_TRUE(e.file_name);
    EXPECT_EQ(e.file_name->name, "caf\xC3\xA9 \xEF\xBF\xBD.txt");
}

// The unit field is read only under the compressed flag, so the encrypted case keeps exponent 0,
// while units outside 1..8 (0 and 12) fall back to 4. Notes always follow the order compressed,
// encrypted, sparse.
TEST(FileRecord, UnnamedDataFlagsRaiseNotesInOrder) {
    struct Case {
        const char* name;
        uint16_t flags;
        uint16_t unit_field;
        bool compressed, encrypted, sparse;
        uint16_t exponent;
        std::vector<std::string> notes;
    };
    const std::string kCompressed = "NTFS compressed data stream will be LZNT1-decompressed during recovery";
    const std::string kEncrypted = "NTFS EFS encrypted data stream cannot be recovered without decryption";
    const std::string kSparse = "NTFS sparse data stream contains zero-filled ranges";
    const Case cases[] = {
        {"compressed and sparse", 0x8001, 4, true, false, true, 4, {kCompressed, kSparse}},
        {"unit field 0 gives 4", 0x0001, 0, true, false, false, 4, {kCompressed}},
        {"unit field 12 gives 4", 0x0001, 12, true, false, false, 4, {kCompressed}},
        {"unit field 2 gives 2", 0x0001, 2, true, false, false, 2, {kCompressed}},
        {"encrypted", 0x4000, 0, false, true, false, 0, {kEncrypted}},
        {"all three", 0xC001, 3, true, true, true, 3, {kCompressed, kEncrypted, kSparse}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MftEntry e = parse_ok(
            file_record({}, {file_name(u"a.bin"), unnamed_data({0x11, 0x10, 0x20, 0x00}, 15, 65536, c.flags, c.unit_field)}));
        EXPECT_EQ(e.compressed, c.compressed);
        EXPECT_EQ(e.encrypted, c.encrypted);
        EXPECT_EQ(e.sparse, c.sparse);
        EXPECT_EQ(e.compression_unit_exponent, c.exponent);
        EXPECT_EQ(e.notes, c.notes);
    }
}

// The first attribute is compressed with unit 3 and the second with unit 2; exponent_taken keeps
// 3. Runs from both are appended, the second starting at VCN 16, and data_size is the larger
// 131072. Each compressed attribute adds its own note.
TEST(FileRecord, FirstCompressedAttributeFixesTheExponentAndRunsAccumulate) {
    NonResident second;
    second.pairs = {0x11, 0x10, 0x40, 0x00};
    second.starting_vcn = 16;
    second.last_vcn = 31;
    second.data_size = 131072;
    second.flags = 0x0001;
    second.compression_unit = 2;
    const MftEntry e = parse_ok(file_record(
        {}, {file_name(u"big.bin"), unnamed_data({0x11, 0x10, 0x20, 0x00}, 15, 65536, 0x0001, 3),
             non_resident_attribute(second)}));
    EXPECT_EQ(e.compression_unit_exponent, 3);
    ASSERT_EQ(e.data_runs.size(), 2u);
    EXPECT_EQ(e.data_runs[1].vcn, 16u);
    EXPECT_EQ(e.data_size, 131072u);
    EXPECT_EQ(e.notes.size(), 2u);  // one note per flagged attribute
}

// A resident unnamed $DATA replaces rather than appends: {9, 8} is the second value, and data_size
// follows it.
TEST(FileRecord, ResidentUnnamedDataLastOneWins) {
    const MftEntry e = parse_ok(file_record({}, {file_name(u"small.txt"), resident_attribute(kAttrData, u"", {1, 2, 3, 4}),
                                                 resident_attribute(kAttrData, u"", {9, 8})}));
    EXPECT_EQ(e.resident_data, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(e.data_size, 2u);
}

TEST(FileRecord, DataWhoseNameRunsPastItsAttributeIsTheUnnamedStream) {
    auto attr = resident_attribute(kAttrData, u"", {1, 2, 3});
    attr.bytes[9] = 200;  // 200 name units cannot fit in the attribute
    // Without a name the attribute is handled as unnamed, so its value lands in resident_data and
    // no named stream is made.
    const MftEntry e = parse_ok(file_record({}, {file_name(u"x"), attr}));
    EXPECT_EQ(e.resident_data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(e.streams.empty());
}

TEST(FileRecord, ResidentAttributeList) {
    // All four entries of the single resident list are appended; an empty entry name comes back as
    // nullopt and "$J" as written.
    const auto list = attribute_list_value({{kAttrStandardInformation, u"", 0, 42, 3},
                                            {kAttrData, u"", 0, 42, 3},
                                            {kAttrData, u"", 300, 77, 2},
                                            {kAttrData, u"$J", 0, 78, 1}});
    const MftEntry e = parse_ok(file_record({}, {resident_attribute(kAttrAttributeList, u"", list), file_name(u"f")}));
    ASSERT_EQ(e.attribute_list.size(), 4u);
    EXPECT_EQ(e.attribute_list[2], (AttributeListEntry{kAttrData, std::nullopt, 300, 77, 2}));
    EXPECT_EQ(e.attribute_list[3].name, "$J");
}

// The first run list decodes to one run. The second fails to decode, which only adds the note, and
// the walk still reaches the $FILE_NAME after it.
TEST(FileRecord, NonResidentAttributeList) {
    NonResident list;
    list.type = kAttrAttributeList;
    list.pairs = {0x11, 0x01, 0x50, 0x00};
    list.data_size = 300;
    const MftEntry e = parse_ok(file_record({}, {non_resident_attribute(list), file_name(u"f")}));
    EXPECT_EQ(e.attribute_list_runs, (std::vector<DataRun>{{0, 0x50, 1, 0x50u * 4096, 4096}}));
    EXPECT_EQ(e.attribute_list_size, 300u);

    list.pairs = {0x10, 0x01, 0x00};
    const MftEntry bad = parse_ok(file_record({}, {non_resident_attribute(list), file_name(u"f")}));
    EXPECT_TRUE(bad.attribute_list_runs.empty());
    EXPECT_EQ(bad.notes, std::vector<std::string>{"non-resident NTFS attribute list could not be parsed"});
    ASSERT_TRUE(bad.file_name);  // the walk went on
}

// Offsets inside the record built by good_record(): header 0x38, then the attributes.
struct Layout {
    // The record's bytes, replaced by their fixed-up form before damage is applied.
    std::vector<uint8_t> bytes;
    // Record offsets of the standard information, file name and unnamed data attributes.
    size_t si, fn, data;
};

Layout good_record() {
    const auto si = standard_information();
    const auto fn = file_name(u"Report.txt");
    const auto data = unnamed_data({0x11, 0x04, 0x20, 0x00}, 3, 16000);
    Layout l;
    l.bytes = file_record({}, {si, fn, data});
    // Attributes lie end to end from 0x38, so each offset is the previous one plus that
    // attribute's size.
    l.si = 0x38;
    l.fn = l.si + si.bytes.size();
    l.data = l.fn + fn.bytes.size();
    return l;
}

// Each case damages a fresh good_record and decodes it. has_name, has_runs and has_times show how
// far the walk got: attributes before the damaged one keep their results, and attributes from it
// on do not.
TEST(FileRecord, CorruptRecords) {
    struct Case {
        const char* name;
        // Applies the damage to the record's plain bytes (fixup done); offsets come from Layout.
        std::function<void(Layout&)> damage;
        std::optional<std::string> error;        // the whole record fails with this text
        bool no_entry = false;                   // no entry, no error
        std::vector<std::string> notes = {};     // else: the entry's notes
        bool has_name = true, has_runs = true, has_times = true;
    };
    const std::string kBounds = "attribute length exceeded record bounds";
    // Traces: length 5000 at the standard information stops the walk at the first attribute, so
    // nothing is kept; length 0 at the data attribute keeps name and times; bytes in use of
    // data+20 lets the data header's 16 bytes fit but not its full length, so the bounds note
    // appears; bytes in use of 4096 or 0 fall back to the 1024-byte buffer end and decode
    // normally.
    const Case cases[] = {
        {"first attribute offset at the end", [](Layout& l) { put16(l.bytes, 20, 1024); }, {}, true},
        {"first attribute offset past the end", [](Layout& l) { put16(l.bytes, 20, 0xFFFF); }, {}, true},
        {"attribute length 0 after the name", [](Layout& l) { put32(l.bytes, l.data + 4, 0); }, {}, false,
         {kBounds}, true, false, true},
        {"attribute length past the record", [](Layout& l) { put32(l.bytes, l.si + 4, 5000); }, {}, false,
         {kBounds}, false, false, false},
        {"attribute length wraps", [](Layout& l) { put32(l.bytes, l.fn + 4, 0xFFFFFFF8); }, {}, false, {kBounds},
         false, false, true},
        {"bytes in use cut the data attribute", [](Layout& l) { put32(l.bytes, 24, static_cast<uint32_t>(l.data + 20)); },
         {}, false, {kBounds}, true, false, true},
        {"bytes in use out of range: buffer end used", [](Layout& l) { put32(l.bytes, 24, 4096); }, {}, false, {},
         true, true, true},
        {"bytes in use 0: buffer end used", [](Layout& l) { put32(l.bytes, 24, 0); }, {}, false, {}, true, true, true},
        {"unnamed data runs malformed", [](Layout& l) { l.bytes[l.data + 64] = 0x90; }, "invalid data run"},
        // A last VCN that disagrees with the runs is not read: the record keeps its row.
        {"unnamed data last VCN disagrees", [](Layout& l) { put64(l.bytes, l.data + 24, 7); }, {}, false, {}, true,
         true, true},
        {"unnamed data run before the volume start", [](Layout& l) { l.bytes[l.data + 66] = 0xE0; }, {}, false,
         {kRunsBeforeVolumeNote}, true, true, true},
        {"unnamed resident data past its attribute",
         [](Layout& l) {
             l.bytes[l.data + 8] = 0;                // now resident
             put32(l.bytes, l.data + 16, 500);       // value length
             put16(l.bytes, l.data + 20, 24);        // value offset
         },
         "resident data exceeds record"},
        {"file name value shorter than 66 bytes", [](Layout& l) { put32(l.bytes, l.fn + 16, 60); }, {}, false, {},
         false, true, true},
        {"file name length past the value", [](Layout& l) { l.bytes[l.fn + 24 + 64] = 100; }, {}, false, {}, false,
         true, true},
        {"file name value past its attribute", [](Layout& l) { put16(l.bytes, l.fn + 20, 0x100); }, {}, false, {},
         false, true, true},
        {"standard information of 31 bytes", [](Layout& l) { put32(l.bytes, l.si + 16, 31); }, {}, false, {}, true,
         true, false},
        {"non-resident standard information is skipped", [](Layout& l) { l.bytes[l.si + 8] = 1; }, {}, false, {},
         true, true, false},
    };
    // More traces: a malformed unnamed run or a resident unnamed value of 500 bytes at offset 24
    // fails the record with InvalidNtfs; a 60-byte $FILE_NAME value, a 100-unit name past its
    // value or a value offset of 0x100 lose only the name; a 31-byte or non-resident standard
    // information loses only the times.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = good_record();
        l.bytes = plain(l.bytes);
        // The damage comes after plain, so the fixup never checks the changed bytes.
        c.damage(l);
        auto r = decode_attributes(l.bytes, 7, 512, 8);
        // An error case has no entry to check, so it stops here.
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidNtfs);
            EXPECT_EQ(r.error().text, *c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        if (c.no_entry) {
            EXPECT_FALSE(r.value());
            continue;
        }
        ASSERT_TRUE(r.value());
        const MftEntry& e = *r.value();
        EXPECT_EQ(e.notes, c.notes);
        EXPECT_EQ(e.file_name.has_value(), c.has_name);
        EXPECT_EQ(!e.data_runs.empty(), c.has_runs);
        EXPECT_EQ(e.standard_times.has_value(), c.has_times);
    }
}

// The buffer is cut at 0x38+20 and bytes in use is 0, so the walk ends at the buffer end. The
// 16-byte header and the 16-byte attribute both fit, but the value offset at +20 does not, so
// resident_value_range reports header_fits false and the record fails.
TEST(FileRecord, FileNameHeaderCutByTheBufferFailsTheRecord) {
    auto rec = plain(file_record({}, {}));
    put32(rec, 24, 0);            // no bytes-in-use bound
    put32(rec, 0x38, kAttrFileName);
    put32(rec, 0x38 + 4, 16);     // a 16-byte attribute whose resident header cannot fit
    auto r = decode_attributes(std::span<const uint8_t>(rec).first(0x38 + 20), 1, 512, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "unexpected end of structure");
}

// 47 bytes is one under kMinRecordBytes, and "BAAD" replaces the magic; both give no entry and no
// error, and neither reaches the fixup.
TEST(FileRecord, ShortOrUnmarkedBuffersAreNoRecord) {
    auto rec = file_record({}, {file_name(u"a")});
    std::vector<uint8_t> short47(rec.begin(), rec.begin() + 47);
    auto a = parse_file_record(short47, 1, boot_4k());
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a.value());

    std::memcpy(rec.data(), "BAAD", 4);
    auto b = parse_file_record(rec, 1, boot_4k());
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b.value());
}

// Bytes 1022..1023 are checked by the fixup, so overwriting them makes apply_fixup fail, and
// parse_file_record returns that error instead of decoding.
TEST(FileRecord, TornRecordIsAnErrorAndDoesNotCrash) {
    auto rec = file_record({}, {file_name(u"a")});
    put16(rec, 1022, 0x1234);
    auto r = parse_file_record(rec, 1, boot_4k());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_display(r.error()),
              "Invalid NTFS structure: update sequence check mismatch; record is torn or overwritten");
}

// The attribute sits at offset 16. Cut to 16+21 bytes, the value offset field ends at 16+22 and
// cannot be read. A value length of 0x10000 fails the bound against the attribute length first;
// both bound failures share one message.
TEST(FileRecord, ReadResidentValue) {
    const auto attr = resident_attribute(kAttrData, u"", {5, 6, 7});
    std::vector<uint8_t> rec(16, 0);
    rec.insert(rec.end(), attr.bytes.begin(), attr.bytes.end());
    auto v = read_resident_value(rec, 16);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), (std::vector<uint8_t>{5, 6, 7}));

    auto cut = read_resident_value(std::span<const uint8_t>(rec).first(16 + 21), 16);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().text, "unexpected end of structure");

    auto past_record = rec;
    put32(past_record, 16 + 16, 0x10000);
    EXPECT_EQ(read_resident_value(past_record, 16).error().text, "resident data exceeds record");

    // Inside the buffer but past its own attribute: the bytes belong to whatever follows.
    auto past_attribute = rec;
    // The 64 extra bytes keep a 40-byte value inside the buffer, so only the bound against the
    // attribute rejects it.
    past_attribute.resize(past_attribute.size() + 64, 0xAB);
    put32(past_attribute, 16 + 16, 40);
    EXPECT_EQ(read_resident_value(past_attribute, 16).error().text, "resident data exceeds record");
}

TEST(FileRecord, RecordUsedEnd) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        size_t expected;
    };
    // Traces: 0x1A0 and 1024 lie in 1..1024 and are returned as is; with the field 0, the chain
    // from 0x38 steps 0x60 to the marker at 0x98 and returns 0x9C; 2000 is out of range, and a
    // zero length at 0x38 then gives 1024; a step of 0x1000 leaves the record; offset 1020 leaves
    // no room for the length field.
    const Case cases[] = {
        {"bytes in use field", [] { auto b = std::vector<uint8_t>(1024, 0); put32(b, 24, 0x1A0); return b; }, 0x1A0},
        {"field equal to the length", [] { auto b = std::vector<uint8_t>(1024, 0); put32(b, 24, 1024); return b; }, 1024},
        {"walk to the end marker",
         [] {
             auto b = std::vector<uint8_t>(1024, 0);
             put32(b, 24, 0);
             put16(b, 20, 0x38);
             put32(b, 0x38, 0x10);
             put32(b, 0x38 + 4, 0x60);
             put32(b, 0x98, 0xFFFFFFFF);
             return b;
         },
         0x9C},
        {"walk meets a zero length",
         [] {
             auto b = std::vector<uint8_t>(1024, 0);
             put32(b, 24, 2000);
             put16(b, 20, 0x38);
             return b;
         },
         1024},
        {"walk steps past the record",
         [] {
             auto b = std::vector<uint8_t>(1024, 0);
             put16(b, 20, 0x38);
             put32(b, 0x38 + 4, 0x1000);
             return b;
         },
         1024},
        {"first offset leaves under 8 bytes",
         [] {
             auto b = std::vector<uint8_t>(1024, 0);
             put16(b, 20, 1020);
             return b;
         },
         1024},
        {"21 bytes", [] { return std::vector<uint8_t>(21, 0xFF); }, 21},
        {"24 bytes walk from a small offset",
         [] {
             auto b = std::vector<uint8_t>(24, 0);
             put16(b, 20, 8);
             put32(b, 8, 0xFFFFFFFF);
             return b;
         },
         12},
    };
    // The last two cases: 21 bytes cannot hold the first-offset field at 20..21, so 21 is
    // returned; 24 bytes cannot hold bytes in use, and the marker at offset 8 returns 8 + 4 = 12.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_used_end(c.make()), c.expected);
    }
}

// parent_seq 0xFFFF fills the upper 16 bits of the reference, and the 48-bit mask returns
// 0x123456789ABC unchanged. 65 zero bytes are one short of the 66-byte minimum, so there is no
// result.
TEST(FileRecord, ParseFileNameValueAlone) {
    FileName f;
    f.name = u"carved.doc";
    f.parent = 0x123456789ABCull;
    f.parent_seq = 0xFFFF;
    auto info = parse_file_name_value(file_name_value(f));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "carved.doc");
    EXPECT_EQ(info->parent_record, 0x123456789ABCull);
    EXPECT_FALSE(parse_file_name_value(std::vector<uint8_t>(65, 0)));
}

}  // namespace
}  // namespace bcx
