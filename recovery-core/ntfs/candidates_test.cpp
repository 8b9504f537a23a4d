/*
 * Checks the NTFS scan-result builder against FILE records made by the test builders and decoded
 * the way the scan decodes them. RecordShape and decoded() supply the records, runs_data()
 * supplies non-resident $DATA, and chain_map() supplies parent chains of a chosen depth. The tests
 * cover path building, extension and local-time formatting, and quality, notes and ids across
 * every discovery source. They also cover the open-path row, in-place path completion, alternate
 * data streams, and collecting carved records. Expected note texts are matched word for word, so
 * any change to a note's wording must be repeated here.
 */
#include "ntfs/candidates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// Three distinct millisecond values let each test tell which timestamp landed in which row field;
// none equals the 2000 ms that decoded() puts in $FILE_NAME.
constexpr int64_t kCreated = 1'600'000'000'000;
constexpr int64_t kModified = 1'650'000'000'000;
constexpr int64_t kAccessed = 1'700'000'000'000;

// A FILE record made of $STANDARD_INFORMATION, $FILE_NAME and `data`, decoded as the scan decodes it.
struct RecordShape {
    // The defaults describe a deleted file directly in the root (record 5), with no size in
    // $FILE_NAME and no $DATA unless a case adds one.
    std::u16string name = u"report.docx";
    uint64_t parent = 5;
    bool in_use = false;
    uint64_t name_data_size = 0;
    uint64_t name_allocated_size = 0;
    std::vector<Attribute> data;
};

// Record 40 is the default number, so ids such as "mft-40" follow unless a test passes another.
MftEntry decoded(const RecordShape& s, uint64_t number = 40) {
    FileName f;
    f.name = s.name;
    f.parent = s.parent;
    // $FILE_NAME carries its own modified time of 2000 ms, while $STANDARD_INFORMATION holds
    // kCreated, kModified and kAccessed. A row showing kModified therefore proves that the
    // standard times were preferred.
    f.modified = filetime_of_ms(2000);
    f.data_size = s.name_data_size;
    f.allocated_size = s.name_allocated_size;
    // 0x10 and 0x30 are the NTFS type codes of $STANDARD_INFORMATION and $FILE_NAME; the caller's
    // attributes follow them in the given order.
    std::vector<Attribute> attrs = {
        resident_attribute(0x10, u"", standard_information_value(filetime_of_ms(kCreated), filetime_of_ms(kModified),
                                                                 0, filetime_of_ms(kAccessed))),
        resident_attribute(0x30, u"", file_name_value(f))};
    attrs.insert(attrs.end(), s.data.begin(), s.data.end());
    RecordParams p;
    // Record flag bit 1 marks the record in use; leaving it clear makes every default shape a
    // deleted record.
    p.flags = s.in_use ? 1 : 0;
    auto bytes = file_record(p, attrs);
    // Decoding with the same 4 KiB boot sector that the tests later pass to the builder keeps
    // cluster-to-byte arithmetic consistent between the record and the row.
    auto parsed = parse_file_record(bytes, number, boot_4k());
    EXPECT_TRUE(parsed.ok() && parsed.value());
    return std::move(*parsed.value());
}

// Unnamed $DATA of 4 KiB clusters: `pairs` with the terminator, `clusters` in all.
Attribute runs_data(std::vector<uint8_t> pairs, uint64_t clusters, uint64_t size, uint16_t flags = 0,
                    uint16_t unit = 0) {
    NonResident a;
    a.pairs = std::move(pairs);
    // The VCN range and allocation follow from the cluster count: 2 clusters give last_vcn 1 and
    // 8192 allocated bytes. The byte `size` is set independently, so a case can claim more than
    // the runs hold.
    a.last_vcn = clusters - 1;
    a.allocated_size = clusters * 4096;
    a.data_size = size;
    a.flags = flags;
    a.compression_unit = unit;
    return non_resident_attribute(a);
}

// Non-resident attribute flag bits for compressed, encrypted and sparse data, passed through
// runs_data() into the record.
constexpr uint16_t kCompressed = 0x0001;
constexpr uint16_t kEncrypted = 0x4000;
constexpr uint16_t kSparse = 0x8000;

const std::vector<uint8_t> kTwoMappedClusters = {0x11, 0x02, 0x20, 0x00};             // 2 clusters at LCN 32
const std::vector<uint8_t> kMappedThenHole = {0x11, 0x02, 0x20, 0x01, 0x02, 0x00};     // 2 at LCN 32, 2 sparse
const std::vector<uint8_t> kOneMappedCluster = {0x11, 0x01, 0x20, 0x00};              // 1 cluster at LCN 32

// Exact note texts the builder must produce, shared by several tests so that a wording change
// fails every place it matters.
const char kNoData[] =
    "No data content found in the file record; the original data may have been cleared or reused. Try Deep Scan "
    "to search by content.";
const char kIncomplete[] = "Parent directory chain is incomplete; original path may be a fragment";

DirectoryNameMap chain_map(size_t depth) {
    // Directories 100..100+depth-1; 100 sits in the root, each next one inside the one before.
    DirectoryNameMap map;
    // For example, depth 3 yields 100 "d0" under 5, then 101 "d1" under 100, then 102 "d2" under
    // 101, so the deepest directory is 100+depth-1.
    for (size_t i = 0; i < depth; ++i)
        map[100 + i] = DirectoryName{"d" + std::to_string(i), i == 0 ? 5 : 100 + i - 1};
    return map;
}

TEST(BuildPath, ParentChains) {
    struct Case {
        const char* name;
        DirectoryNameMap map;
        uint64_t parent;
        BuiltPath want;
    };
    const DirectoryNameMap docs = {{30, {"Docs", 5}}, {31, {"Reports", 30}}};
    // Each case pairs a parent and a map with the exact path and completeness expected. A chain
    // that stops still yields the names it found, and a self-parent loop yields its name once and
    // is then cut off as incomplete.
    const Case cases[] = {
        {"file in the root", {}, 5, {"\\a.txt", true}},
        {"two levels down", docs, 31, {"\\Docs\\Reports\\a.txt", true}},
        {"parent missing from the map", docs, 99, {"\\a.txt", false}},
        {"empty map below the root", {}, 31, {"\\a.txt", false}},
        {"chain broken above a found directory", {{31, {"Reports", 30}}}, 31, {"\\Reports\\a.txt", false}},
        {"directory that is its own parent", {{40, {"Loop", 40}}}, 40, {"\\Loop\\a.txt", false}},
        {"directory named . is left out", {{41, {".", 5}}}, 41, {"\\a.txt", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_path("a.txt", c.parent, c.map), c.want);
    }
}

// Walking up from d62 takes 63 lookups (d62 down to d0), and d0's parent is the root, so the walk
// fits inside kMaxParentLookups of 64.
TEST(BuildPath, SixtyThreeDirectoriesDeepIsCompleteSixtyFourIsNot) {
    const auto deep63 = chain_map(63);
    const BuiltPath p63 = build_path("f", 100 + 62, deep63);
    EXPECT_TRUE(p63.complete);
    EXPECT_TRUE(p63.path.starts_with("\\d0\\d1\\"));
    EXPECT_TRUE(p63.path.ends_with("\\d62\\f"));

    // With 64 directories the budget is spent on d63 through d0 themselves. The path still begins
    // at d0, but completeness is reported false.
    const auto deep64 = chain_map(64);
    const BuiltPath p64 = build_path("f", 100 + 63, deep64);
    EXPECT_FALSE(p64.complete);
    EXPECT_TRUE(p64.path.starts_with("\\d0\\"));  // every lookup made it in, the root test came too late
}

TEST(ExtensionOf, LastDotLowerCased) {
    // The extension comes from the last dot and is lower-cased. A trailing dot or no dot yields
    // none, a leading dot still counts, and the non-ASCII stem does not disturb lower-casing of an
    // ASCII extension.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"archive.TAR.GZ", "gz"}, {"README", std::nullopt}, {"name.", std::nullopt}, {".profile", "profile"},
        {"Фото.JPG", "jpg"}};
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extension_of(name), want);
    }
}

// Saves TZ before each test and restores or unsets it afterwards, so zone changes do not leak into
// other tests. The optional tells an unset TZ apart from one set to any value.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = getenv("TZ")) m_saved = tz;
    }
    void TearDown() override {
        if (m_saved) setenv("TZ", m_saved->c_str(), 1);
        else unsetenv("TZ");
        // tzset() must follow each change so that the localtime_r inside format_local_time sees
        // the new zone.
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> m_saved;
};

TEST_F(LocalTime, FormatsInTheCurrentZone) {
    // The .999 fraction checks that milliseconds are dropped, not rounded up to the next second.
    const int64_t t = 1'710'496'800'999;  // 2024-03-15 10:00:00.999 UTC
    use_zone("UTC0");
    EXPECT_EQ(format_local_time(t), "2024-03-15 10:00:00");
    // POSIX TZ offsets count west as positive, so CET-1 is one hour ahead of UTC and shows 11:00.
    use_zone("CET-1");
    EXPECT_EQ(format_local_time(t), "2024-03-15 11:00:00");
    // 86,400,000 ms is exactly one day after the epoch. XST+11 is eleven hours behind UTC, so the
    // local clock reads 13:00 on the epoch's first day.
    use_zone("XST+11");
    EXPECT_EQ(format_local_time(86'400'000), "1970-01-01 13:00:00");
}

TEST_F(LocalTime, NonPositiveTimesAreTheirNumbers) {
    // Zero and negative inputs skip time conversion entirely and come back as their plain decimal
    // numbers, sign included.
    EXPECT_EQ(format_local_time(0), "0");
    EXPECT_EQ(format_local_time(-1500), "-1500");
}

TEST(BuildNtfsCandidate, NoKeptFileNameGivesNothing) {
    // An entry with a size but no file_name must yield no row, however much else it holds.
    MftEntry e;
    e.record_number = 9;
    e.data_size = 10;
    EXPECT_FALSE(build_ntfs_candidate(e, boot_4k(), {}, DiscoverySource::Mft, std::nullopt, std::nullopt));
}

TEST(BuildNtfsCandidate, DeletedFileFromTheCurrentMft) {
    RecordShape s;
    s.parent = 31;
    s.name_allocated_size = 8192;
    s.name_data_size = 8000;
    s.data = {runs_data(kTwoMappedClusters, 2, 8000)};
    const DirectoryNameMap map = {{30, {"Docs", 5}}, {31, {"Reports", 30}}};
    // Record 77 with parent 31, whose chain Reports -> Docs -> root is complete, so the path is
    // full and no incomplete-chain note appears.
    auto row = build_ntfs_candidate(decoded(s, 77), boot_4k(), map, DiscoverySource::Mft, std::nullopt, std::nullopt);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, "mft-77");
    EXPECT_EQ(row->name, "report.docx");
    EXPECT_EQ(row->path, "\\Docs\\Reports\\report.docx");
    EXPECT_EQ(row->extension, "docx");
    EXPECT_EQ(row->size, 8000u);
    EXPECT_EQ(row->state, FileState::Deleted);
    // Two mapped clusters give 8192 bytes, which covers the 8000-byte size, so a deleted record
    // with full coverage rates Excellent.
    EXPECT_EQ(row->quality, RecoveryQuality::Excellent);
    EXPECT_EQ(row->source, DiscoverySource::Mft);
    EXPECT_EQ(row->record_number, 77u);
    EXPECT_EQ(row->parent_record, 31u);
    EXPECT_EQ(row->created_ms, kCreated);
    EXPECT_EQ(row->modified_ms, kModified);
    EXPECT_EQ(row->accessed_ms, kAccessed);
    ASSERT_EQ(row->data_runs.size(), 1u);
    // The run's LCN 32 at 4096 bytes per cluster gives a byte offset of 131072, and 2 clusters
    // give a length of 8192.
    EXPECT_EQ(row->data_runs[0].byte_offset, 32u * 4096);
    EXPECT_EQ(row->data_runs[0].byte_len, 2u * 4096);
    EXPECT_FALSE(row->resident_data);
    EXPECT_FALSE(row->compression_unit);
    EXPECT_FALSE(row->content_kind);
    EXPECT_FALSE(row->raw_offset);
    EXPECT_TRUE(row->notes.empty());
}

TEST(BuildNtfsCandidate, TimesComeFromTheFileNameWithoutStandardInformation) {
    MftEntry e;
    e.record_number = 3;
    // Without standard times, the three values 11, 22 and 33 in the file-name information surface
    // as created, modified and accessed.
    e.file_name = FileNameInfo{"x.bin", 5, 0, 0, 11, 22, 33, 0x20, 1};
    auto row = build_ntfs_candidate(e, boot_4k(), {}, DiscoverySource::Mft, std::nullopt, std::nullopt);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->created_ms, 11);
    EXPECT_EQ(row->modified_ms, 22);
    EXPECT_EQ(row->accessed_ms, 33);
}

TEST(BuildNtfsCandidate, QualityAndNotesByDataAndSource) {
    struct Case {
        const char* name;
        RecordShape shape;
        DiscoverySource source;
        std::optional<uint64_t> raw_offset;
        RecoveryQuality quality;
        std::vector<std::string> notes;
    };
    const std::string compressed_note = "NTFS compressed data stream will be LZNT1-decompressed during recovery";
    const std::string sparse_note = "NTFS sparse data stream contains zero-filled ranges";
    const std::string encrypted_note = "NTFS EFS encrypted data stream cannot be recovered without decryption";
    const std::string carved1 =
        "Residual MFT record found in raw volume bytes; it may come from a released record or a pre-format file "
        "system";
    const std::string carved2 =
        "Data runs are interpreted relative to the current volume; repartitioning, full format, or overwritten data "
        "can invalidate recovery";
    // Each case fixes the rating and the full ordered note list. Carved rows append their offset
    // in lowercase hex after the two residual-record notes. The in-use and encrypted notes come
    // first, and a missing raw_offset simply drops the offset note.
    const Case cases[] = {
        {"deleted, no data at all", {}, DiscoverySource::Mft, {}, RecoveryQuality::OverwrittenRisk, {kNoData}},
        {"in use, no data at all", {.in_use = true, .data = {}}, DiscoverySource::Mft, {}, RecoveryQuality::Unsupported,
         {"record is still marked in use; recovery is disabled"}},
        {"no data but the file name knows a size", {.name_data_size = 4096, .name_allocated_size = 4096, .data = {}},
         DiscoverySource::Mft, {}, RecoveryQuality::Partial, {}},
        {"resident data", {.data = {resident_attribute(0x80, u"", {'h', 'i'})}}, DiscoverySource::Mft, {},
         RecoveryQuality::Excellent, {}},
        {"compressed with a hole", {.data = {runs_data(kMappedThenHole, 4, 16000, kCompressed, 4)}},
         DiscoverySource::Mft, {}, RecoveryQuality::Partial, {compressed_note}},
        {"compressed, all mapped", {.data = {runs_data(kTwoMappedClusters, 2, 8000, kCompressed, 4)}},
         DiscoverySource::Mft, {}, RecoveryQuality::Partial, {compressed_note}},
        {"uncompressed with a hole", {.data = {runs_data(kMappedThenHole, 4, 16000, kSparse)}},
         DiscoverySource::Mft, {}, RecoveryQuality::OverwrittenRisk, {sparse_note}},
        {"encrypted", {.data = {runs_data(kTwoMappedClusters, 2, 8000, kEncrypted)}}, DiscoverySource::Mft, {},
         RecoveryQuality::Unsupported, {encrypted_note}},
        {"encrypted, found in raw bytes", {.data = {runs_data(kTwoMappedClusters, 2, 8000, kEncrypted)}},
         DiscoverySource::MftCarved, 0x400, RecoveryQuality::Unsupported,
         {encrypted_note, carved1, carved2, "Residual MFT record offset: 0x400"}},
        {"found in raw bytes, all mapped", {.data = {runs_data(kTwoMappedClusters, 2, 8000)}},
         DiscoverySource::MftCarved, 0xAB0, RecoveryQuality::OverwrittenRisk,
         {carved1, carved2, "Residual MFT record offset: 0xab0"}},
        {"in use, found in raw bytes", {.in_use = true, .data = {runs_data(kTwoMappedClusters, 2, 8000)}},
         DiscoverySource::MftCarved, std::nullopt, RecoveryQuality::OverwrittenRisk,
         {carved1, carved2, "Record is marked in use; residual scan still treats it as a historical candidate"}},
        {"log image with resident data", {.data = {resident_attribute(0x80, u"", {'h', 'i'})}},
         DiscoverySource::NtfsLogFile, 0x60, RecoveryQuality::Partial,
         {"Historical MFT record image recovered from $LogFile log records; the data location may already be reused",
          "Resident data is stored inside the log image and can be recovered directly", "$LogFile in-page offset: 0x60"}},
        {"log image with runs", {.data = {runs_data(kTwoMappedClusters, 2, 8000)}}, DiscoverySource::NtfsLogFile,
         std::nullopt, RecoveryQuality::OverwrittenRisk,
         {"Historical MFT record image recovered from $LogFile log records; the data location may already be reused"}},
        {"allocated below real size", {.name_data_size = 9000, .name_allocated_size = 4096,
                                       .data = {runs_data(kTwoMappedClusters, 2, 8000)}},
         DiscoverySource::Mft, {}, RecoveryQuality::Excellent, {"allocated size is smaller than real size"}},
        {"a run placed before the volume start",
         {.data = {runs_data({0x11, 0x02, 0x20, 0x11, 0x02, 0xC0, 0x00}, 4, 16000)}}, DiscoverySource::Mft, {},
         RecoveryQuality::OverwrittenRisk, {kRunsBeforeVolumeNote}},
        {"last VCN disagrees with the runs", {.data = {runs_data(kTwoMappedClusters, 5, 8000)}}, DiscoverySource::Mft,
         {}, RecoveryQuality::Excellent, {}},
        {"runs cover less than the size", {.data = {runs_data(kOneMappedCluster, 1, 8000)}}, DiscoverySource::Mft,
         {}, RecoveryQuality::Partial,
         {"Recorded data covers only 4096 of 8000 bytes; the rest of the file is missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = build_ntfs_candidate(decoded(c.shape), boot_4k(), {}, c.source, c.raw_offset, std::nullopt);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->quality, c.quality);
        EXPECT_EQ(row->notes, c.notes);
    }
}

// A size no volume could hold (the 512 MiB volume here) and no run covers is a damaged field: the
// row shows what its runs can give and is never Excellent. Compressed rows keep theirs; their
// recovery stops where the units end.
TEST(BuildNtfsCandidate, ASizeNoVolumeCouldHoldShowsWhatTheRunsGive) {
    // 512 MiB, the volume size the 4 KiB test boot sector is taken to describe, gives 536870912
    // bytes.
    constexpr uint64_t kVolume = uint64_t{512} << 20;
    const std::string compressed_note = "NTFS compressed data stream will be LZNT1-decompressed during recovery";
    struct Case {
        const char* name;
        Attribute data;
        uint64_t size;
        RecoveryQuality quality;
        std::vector<std::string> notes;
    };
    // Sizes above the volume are replaced by the 8192 bytes two clusters give, including one byte
    // over. A size exactly equal to the volume is kept and gets the short-data note instead.
    // Compressed data keeps its recorded size and only the compression note.
    const Case cases[] = {
        {"16 EiB on two clusters", runs_data(kTwoMappedClusters, 2, UINT64_MAX), 8192, RecoveryQuality::Partial,
         {"Recorded size of 18446744073709551615 bytes is more than the volume can hold; the size shown is the 8192 "
          "bytes its data can give"}},
        {"one byte more than the volume", runs_data(kTwoMappedClusters, 2, kVolume + 1), 8192,
         RecoveryQuality::Partial,
         {"Recorded size of 536870913 bytes is more than the volume can hold; the size shown is the 8192 bytes its "
          "data can give"}},
        {"the whole volume, runs missing", runs_data(kTwoMappedClusters, 2, kVolume), kVolume,
         RecoveryQuality::Partial,
         {"Recorded data covers only 8192 of 536870912 bytes; the rest of the file is missing"}},
        {"compressed, 16 EiB", runs_data(kTwoMappedClusters, 2, UINT64_MAX, kCompressed, 4), UINT64_MAX,
         RecoveryQuality::Partial, {compressed_note}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = build_ntfs_candidate(decoded({.data = {c.data}}), boot_4k(), {}, DiscoverySource::Mft, {},
                                        std::nullopt);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->size, c.size);
        EXPECT_EQ(row->quality, c.quality);
        EXPECT_EQ(row->notes, c.notes);
    }
}

TEST(BuildNtfsCandidate, IdsBySource) {
    // Sources pair with offsets to show id rules: MftCarved without an offset falls back to the
    // record number, NtfsLogFile without one uses 0, and Signature falls back to the plain "mft-"
    // form.
    const std::pair<DiscoverySource, std::optional<uint64_t>> sources[] = {
        {DiscoverySource::Mft, std::nullopt},        {DiscoverySource::MftCarved, 1024},
        {DiscoverySource::MftCarved, std::nullopt},  {DiscoverySource::RecycleBin, std::nullopt},
        {DiscoverySource::NtfsIndex, std::nullopt},  {DiscoverySource::NtfsUsn, std::nullopt},
        {DiscoverySource::NtfsLogFile, 96},          {DiscoverySource::NtfsLogFile, std::nullopt},
        {DiscoverySource::Signature, std::nullopt}};
    const char* want[] = {"mft-7",         "mft-carved-1024", "mft-carved-7",      "recycle-7", "ntfs-index-7",
                          "ntfs-usn-7",    "ntfs-logfile-7-96", "ntfs-logfile-7-0", "mft-7"};
    for (size_t i = 0; i < std::size(sources); ++i) {
        SCOPED_TRACE(want[i]);
        auto row = build_ntfs_candidate(decoded({}, 7), boot_4k(), {}, sources[i].first, sources[i].second,
                                        std::nullopt);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->id, want[i]);
    }
}

TEST(BuildNtfsCandidate, CompressionUnitFromTheExponent) {
    struct Case {
        uint16_t exponent;
        bool runs;
        std::optional<uint64_t> unit;
    };
    // An exponent of 4 gives 16 clusters of 4096 bytes, which is 65536. An exponent of 8 gives 1
    // MiB, and 12 is held at 1 MiB. An exponent of 0 yields 8192, and without runs no unit is
    // reported.
    const Case cases[] = {{4, true, 65536}, {0, true, 8192}, {8, true, 1 << 20}, {12, true, 1 << 20},
                          {4, false, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exponent);
        MftEntry e;
        e.file_name = FileNameInfo{"c.bin", 5, 0, 0, 0, 0, 0, 0x20, 1};
        e.compressed = true;
        e.compression_unit_exponent = c.exponent;
        if (c.runs) e.data_runs = {DataRun{0, 32, 16, 32 * 4096, 16 * 4096}};
        auto row = build_ntfs_candidate(e, boot_4k(), {}, DiscoverySource::Mft, std::nullopt, std::nullopt);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->compression_unit, c.unit);
    }
}

TEST(BuildNtfsCandidate, PathNotes) {
    RecordShape s;
    s.parent = 31;
    s.data = {resident_attribute(0x80, u"", {'x'})};
    // Only directory 30 is known, so parent 31 cannot be resolved. The path falls back to the bare
    // name, and the incomplete-chain note is the row's only note.
    auto missing = build_ntfs_candidate(decoded(s), boot_4k(), {{30, {"Docs", 5}}}, DiscoverySource::Mft,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->path, "\\report.docx");
    EXPECT_EQ(missing->notes, std::vector<std::string>{kIncomplete});

    s.parent = 5;
    auto root = build_ntfs_candidate(decoded(s), boot_4k(), {}, DiscoverySource::Mft, std::nullopt, std::nullopt);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->path, "\\report.docx");
    EXPECT_TRUE(root->notes.empty());
}

TEST(BuildNtfsCandidate, RecycleBinRows) {
    RecordShape s;
    s.name = u"$R1A2B3C.txt";
    // Being in use does not block a RecycleBin row here; its Recycle Bin note explains why the
    // data file is offered.
    s.parent = 77;  // not in the map: Recycle Bin information stands in for the path
    s.in_use = true;
    s.data = {resident_attribute(0x80, u"", std::vector<uint8_t>(40, 'r'))};
    const std::string still =
        "File is still in the Recycle Bin after normal deletion; using the Recycle Bin data file as the recovery "
        "candidate";

    // When the information supplies name, path and size, all three replace the record's own. The
    // extension follows the new name, lower-cased to "txt".
    RecycleBinInfo info{"C:\\Users\\bob\\notes.TXT", "notes.TXT", 1200, 0, false};
    auto with_info = build_ntfs_candidate(decoded(s, 90), boot_4k(), {}, DiscoverySource::RecycleBin, std::nullopt, info);
    ASSERT_TRUE(with_info);
    EXPECT_EQ(with_info->id, "recycle-90");
    EXPECT_EQ(with_info->name, "notes.TXT");
    EXPECT_EQ(with_info->path, "C:\\Users\\bob\\notes.TXT");
    EXPECT_EQ(with_info->extension, "txt");
    EXPECT_EQ(with_info->size, 1200u);
    // 40 resident bytes cannot make up 1200.
    EXPECT_EQ(with_info->quality, RecoveryQuality::Partial);
    EXPECT_EQ(with_info->notes,
              (std::vector<std::string>{still, "Recycle Bin original path: C:\\Users\\bob\\notes.TXT",
                                        "Recorded data covers only 40 of 1200 bytes; the rest of the file is missing"}));

    // TZ is pinned to UTC0 only around this call so that the deletion-time note has a predictable
    // text.
    setenv("TZ", "UTC0", 1);
    tzset();
    // An empty name and a zero size fall back to the record's own name and its 40 resident bytes,
    // which rates Excellent. The nonzero time adds a deletion-time note, and the true last field
    // adds the $UsnJrnl note.
    info = RecycleBinInfo{"D:\\x.txt", "", 0, 1'710'496'800'000, true};
    auto renamed = build_ntfs_candidate(decoded(s, 90), boot_4k(), {}, DiscoverySource::RecycleBin, std::nullopt, info);
    unsetenv("TZ");
    tzset();
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "$R1A2B3C.txt");  // an empty name in the information keeps the record's own
    EXPECT_EQ(renamed->size, 40u);
    EXPECT_EQ(renamed->quality, RecoveryQuality::Excellent);
    EXPECT_EQ(renamed->notes,
              (std::vector<std::string>{
                  still,
                  "Recycle Bin $I metadata is missing; the original file name and path came from a $UsnJrnl rename "
                  "record",
                  "Recycle Bin deletion time: 2024-03-15 10:00:00", "Recycle Bin original path: D:\\x.txt"}));

    // Without information the row keeps the record's name and a path built from the map. The chain
    // to parent 77 is broken, so the incomplete-chain note comes before the Recycle Bin notes.
    auto without = build_ntfs_candidate(decoded(s, 90), boot_4k(), {}, DiscoverySource::RecycleBin, std::nullopt,
                                        std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->name, "$R1A2B3C.txt");
    EXPECT_EQ(without->path, "\\$R1A2B3C.txt");
    EXPECT_EQ(without->notes,
              (std::vector<std::string>{kIncomplete, still,
                                        "No matching $I Recycle Bin metadata found; showing the Recycle Bin file name"}));
}

TEST(CompleteRowPath, RebuildsOnlyPathsThatStoppedShort) {
    RecordShape s;
    s.parent = 31;
    s.data = {resident_attribute(0x80, u"", {'x'})};
    DirectoryNameMap map = {{31, {"Reports", 30}}};
    // With only Reports known, the path stops at Reports and the row is marked incomplete.
    auto early = build_ntfs_candidate(decoded(s), boot_4k(), map, DiscoverySource::Mft, std::nullopt, std::nullopt);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->path, "\\Reports\\report.docx");

    RecoverableFile still_short = *early;
    // Adding Lost under an unknown parent 29 lengthens the path but still does not reach the root,
    // so the note stays.
    map[30] = {"Lost", 29};
    complete_row_path(still_short, map);
    EXPECT_EQ(still_short.path, "\\Lost\\Reports\\report.docx");
    EXPECT_EQ(still_short.notes, std::vector<std::string>{kIncomplete});

    // Once Docs links 29 to the root, the rebuilt row must equal one built fresh from the full
    // map, note removed and all.
    map[29] = {"Docs", 5};
    complete_row_path(*early, map);
    EXPECT_EQ(early->path, "\\Docs\\Lost\\Reports\\report.docx");
    EXPECT_TRUE(early->notes.empty());
    EXPECT_EQ(*early, *build_ntfs_candidate(decoded(s), boot_4k(), map, DiscoverySource::Mft, std::nullopt,
                                            std::nullopt));

    RecoverableFile complete = *early;
    complete_row_path(complete, {});  // a complete path is left alone
    EXPECT_EQ(complete, *early);
}

TEST(OpenPathRow, ClosedLaterEqualsBuiltWithTheDirectories) {
    struct Case {
        const char* name;
        RecordShape shape;
        DirectoryNameMap map;
    };
    const DirectoryNameMap docs = {{30, {"Docs", 5}}, {31, {"Reports", 30}}};
    // The cases cover a root file, complete, broken and empty chains, and records whose own notes
    // fall on both sides of where the incomplete-chain note is inserted. The closed row must match
    // the directly built row in every field, note order included.
    const Case cases[] = {
        {"file in the root", {.parent = 5, .data = {resident_attribute(0x80, u"", {'x'})}}, {}},
        {"chain complete", {.parent = 31, .data = {resident_attribute(0x80, u"", {'x'})}}, docs},
        {"chain broken", {.parent = 31, .data = {resident_attribute(0x80, u"", {'x'})}}, {{31, {"Reports", 30}}}},
        {"no directories at all", {.parent = 31, .data = {resident_attribute(0x80, u"", {'x'})}}, {}},
        // The incomplete-chain note sits between the record's own notes and the later ones.
        {"notes on both sides, chain broken",
         {.parent = 31, .name_data_size = 9000, .name_allocated_size = 10,
          .data = {runs_data(kOneMappedCluster, 1, 8000, kCompressed, 4)}},
         {}},
        {"no data and a broken chain", {.parent = 31, .data = {}}, {}},
        {"notes on both sides, chain complete",
         {.parent = 31, .name_data_size = 9000, .name_allocated_size = 10,
          .data = {runs_data(kOneMappedCluster, 1, 8000, kCompressed, 4)}},
         docs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto open = build_open_path_row(decoded(c.shape, 12), boot_4k());
        ASSERT_TRUE(open);
        // Only the root parent (5) settles the path at build time. The open row never holds the
        // incomplete-chain note before close_row_path decides it.
        EXPECT_EQ(open->path_open, c.shape.parent != 5);
        EXPECT_EQ(std::count(open->row.notes.begin(), open->row.notes.end(), kIncomplete), 0);
        const auto want = build_ntfs_candidate(decoded(c.shape, 12), boot_4k(), c.map, DiscoverySource::Mft,
                                               std::nullopt, std::nullopt);
        close_row_path(*open, c.map);
        EXPECT_EQ(open->row, *want);
    }
    MftEntry nameless;
    EXPECT_FALSE(build_open_path_row(nameless, boot_4k()));
}

TEST(AdsCandidates, OneRowPerQualifyingStream) {
    RecordShape s;
    s.name = u"photo.JPG";
    s.parent = 30;
    NonResident thumb;
    thumb.name = u"thumb";
    thumb.pairs = kOneMappedCluster;
    thumb.allocated_size = 4096;
    thumb.data_size = 3000;
    NonResident short_stream = thumb;
    short_stream.name = u"big";
    short_stream.data_size = 9000;
    NonResident holed = thumb;
    holed.name = u"holed";
    holed.pairs = {0x01, 0x01, 0x00};
    // The unnamed resident $DATA is the file itself and not a stream, which leaves five named
    // streams. ZONE.IDENTIFIER is dropped despite its upper case, yet it still holds position 0,
    // so ids run from ads-1 to ads-4.
    s.data = {resident_attribute(0x80, u"", {'m'}),
              resident_attribute(0x80, u"ZONE.IDENTIFIER", {'z'}),
              resident_attribute(0x80, u"meta", {'a', 'b', 'c'}),
              non_resident_attribute(thumb),
              non_resident_attribute(short_stream),
              non_resident_attribute(holed)};
    const MftEntry e = decoded(s, 81);
    ASSERT_EQ(e.streams.size(), 5u);
    const DirectoryNameMap map = {{30, {"Pics", 5}}};
    const auto rows = ads_candidates(e, map);
    ASSERT_EQ(rows.size(), 4u);

    EXPECT_EQ(rows[0].id, "mft-81-ads-1");
    EXPECT_EQ(rows[0].name, "photo.JPG:meta");
    // The stream name is appended after a colon to both name and path, while the extension comes
    // from the file name, giving "jpg".
    EXPECT_EQ(rows[0].path, "\\Pics\\photo.JPG:meta");
    EXPECT_EQ(rows[0].extension, "jpg");
    EXPECT_EQ(rows[0].size, 3u);
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Excellent);
    EXPECT_EQ(rows[0].resident_data, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(rows[0].state, FileState::Deleted);
    EXPECT_EQ(rows[0].source, DiscoverySource::Mft);
    EXPECT_EQ(rows[0].modified_ms, kModified);
    EXPECT_EQ(rows[0].notes, std::vector<std::string>{"NTFS alternate data stream (ADS) candidate"});

    // One 4096-byte cluster covers the 3000-byte thumb stream, so it rates Excellent.
    EXPECT_EQ(rows[1].id, "mft-81-ads-2");
    EXPECT_EQ(rows[1].quality, RecoveryQuality::Excellent);
    EXPECT_EQ(rows[1].data_runs.size(), 1u);

    // The same cluster against 9000 bytes is short, so the row rates Partial and ends with the
    // short-data note.
    EXPECT_EQ(rows[2].id, "mft-81-ads-3");
    EXPECT_EQ(rows[2].quality, RecoveryQuality::Partial);
    EXPECT_EQ(rows[2].notes.back(), "Recorded data covers only 4096 of 9000 bytes; the rest of the file is missing");

    EXPECT_EQ(rows[3].id, "mft-81-ads-4");
    EXPECT_EQ(rows[3].quality, RecoveryQuality::OverwrittenRisk);

    // With an empty map the stream rows fall back to the root and gain the incomplete-chain note
    // after the ADS note.
    const auto lost = ads_candidates(e, {});
    ASSERT_EQ(lost.size(), 4u);
    EXPECT_EQ(lost[0].path, "\\photo.JPG:meta");
    EXPECT_EQ(lost[0].notes,
              (std::vector<std::string>{"NTFS alternate data stream (ADS) candidate", kIncomplete}));
}

TEST(AdsCandidates, InUseEncryptedAndNamelessEntries) {
    RecordShape s;
    s.in_use = true;
    // An encrypted in-use main stream does not affect the named stream: that row keeps state InUse
    // yet rates Excellent from its one resident byte.
    s.data = {runs_data(kTwoMappedClusters, 2, 8000, kEncrypted), resident_attribute(0x80, u"meta", {'a'})};
    const auto rows = ads_candidates(decoded(s), {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, FileState::InUse);
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Excellent);  // the file's own rules do not reach its streams

    MftEntry nameless;
    // Streams alone are not enough; an entry without a file name gives no stream rows.
    nameless.streams = {NamedStream{"meta", {}, std::vector<uint8_t>{1}, 1}};
    EXPECT_TRUE(ads_candidates(nameless, {}).empty());
}

TEST(CollectFromEntries, CarvedRecordsInOrderWithoutDirectories) {
    std::vector<RecordAtOffset> items;
    items.push_back({decoded({.name = u"one.txt", .data = {resident_attribute(0x80, u"", {'1'})}}, 10), 0x1000});
    MftEntry dir = decoded({.name = u"Folder", .data = {}}, 11);
    dir.is_directory = true;
    // The directory at 0x1400 is dropped, so the two remaining rows keep their input order.
    items.push_back({std::move(dir), 0x1400});
    items.push_back({decoded({.name = u"two.txt", .data = {}}, 12), 0x1800});
    const auto rows = collect_recoverable_files_from_entries(std::move(items), boot_4k(), {});
    ASSERT_EQ(rows.size(), 2u);
    // Carved ids use the decimal offset (0x1000 is 4096, 0x1800 is 6144) while the offset note
    // uses hex. Even resident data rates OverwrittenRisk for a carved row.
    EXPECT_EQ(rows[0].id, "mft-carved-4096");
    EXPECT_EQ(rows[0].source, DiscoverySource::MftCarved);
    EXPECT_EQ(rows[0].quality, RecoveryQuality::OverwrittenRisk);
    EXPECT_EQ(rows[1].id, "mft-carved-6144");
    EXPECT_EQ(rows[1].notes.back(), "Residual MFT record offset: 0x1800");
}

}  // namespace
}  // namespace bcx
