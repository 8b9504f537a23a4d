/*
 * Tests that records read back from JSON text and from already-parsed argument values exactly as
 * written, including the array and object forms each record accepts and the defaults for members
 * left out. It also pins the exact error messages: text errors end with a line and column, and
 * argument errors carry none. full_report builds one row per discovery source, with boundary
 * numbers and escaped text, so the compact and pretty writers and the reader all meet every enum
 * value and edge case. Further tests cover the number reserved for "absent", the nesting limit,
 * byte lists read into exactly sized storage, and heap held after a large read.
 */
#include "records/json_read.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "records/json_value.h"
#include "records/test_records.h"

namespace bcx {
namespace {

using testing::sample_file;
using testing::sample_volume;

// Builds a report whose rows step their enums by index, so each source appears once. For example,
// s = 3 gives quality 3, state 0, no content kind, and resident bytes at both sides of the signed
// split. s = 4 gives a row at the numeric limits.
ScanReport full_report() {
    ScanReport r;
    r.id = "scan-1700000000000";
    r.volume = sample_volume();
    // Seven members in declaration order, the order the array form also reads them (compare the
    // ScanOptions literal in ArrayFormsAndDefaults).
    r.options = ScanOptions{true, true, true, 10, std::nullopt, 0, true};
    r.started_ms = 1700000000000;
    r.completed_ms = 1700000001000;
    // Six members, the count named by the "expected struct NtfsBootSummary with 6 elements" error
    // below.
    r.boot_sector = NtfsBootSummary{512, 8, 4096, 2048, 4, 1024};
    for (size_t s = 0; s < enum_count<DiscoverySource>(); ++s) {
        RecoverableFile f = sample_file(s);
        f.source = static_cast<DiscoverySource>(s);
        f.quality = static_cast<RecoveryQuality>(s % 4);
        f.state = static_cast<FileState>(s % 3);
        // Odd rows leave the kind empty and even rows set one (s % 9 gives 0, 2, 4, ...), so both
        // the absent and present forms are written and read.
        f.content_kind = s % 2 ? std::optional<ContentKind>{} : static_cast<ContentKind>(s % 9);
        if (s == 3) f.resident_data = std::vector<uint8_t>{0, 1, 127, 128, 255};
        if (s == 4) {
            // The widest numbers a row holds: one below the value that stands for absent.
            f.raw_offset = 512;
            // size is not among the optional fields refused in
            // TheNumberThatStandsForAbsentIsRefused, so its full maximum has to round-trip, while
            // raw_length stops one short of its maximum.
            f.raw_length = UINT64_MAX - 1;
            f.size = UINT64_MAX;
            f.accessed_ms = INT64_MIN + 1;
            f.modified_ms = INT64_MAX;
        }
        if (s == 5) f.compression_unit = 65536;
        r.results.push_back(f);
    }
    // A quote and a newline force the writer's escape path, and the reader must undo it.
    r.warnings = {"first", "\"second\"\n"};
    return r;
}

// Both writers' output must read back equal to the original report, so the pretty form's spacing
// is ignored by the reader.
TEST(JsonRead, RoundTripOfEveryRecordKind) {
    const ScanReport r = full_report();
    auto compact = from_json_text<ScanReport>(to_compact_json(r));
    ASSERT_TRUE(compact.ok()) << compact.error().message;
    EXPECT_EQ(*compact, r);
    auto pretty = from_json_text<ScanReport>(to_pretty_json(r));
    ASSERT_TRUE(pretty.ok()) << pretty.error().message;
    EXPECT_EQ(*pretty, r);

    // snapshot_path does not survive the compact round trip, so the row read back has none even
    // though one was set.
    RecoverableFile with_snapshot = sample_file();
    with_snapshot.snapshot_path = "/tmp/x";
    auto back = from_json_text<RecoverableFile>(to_compact_json(with_snapshot));
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->snapshot_path.has_value());
}

TEST(JsonRead, ArrayFormsAndDefaults) {
    // Six entries are enough: the three nulls read as absent optionals and the omitted seventh
    // member takes its default, false. Five entries fail, as the "short array" case shows.
    auto opts = from_json_text<ScanOptions>("[true, false, false, null, null, null]");
    ASSERT_TRUE(opts.ok()) << opts.error().message;
    EXPECT_EQ(*opts, (ScanOptions{true, false, false, {}, {}, {}, false}));
    // The object form with only the three required flags reads to the same value as the six-entry
    // array.
    auto obj = from_json_text<ScanOptions>(R"({"metadata_scan":true,"raw_mft_scan":false,"signature_scan":false})");
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ(*obj, *opts);

    // Ten of VolumeInfo's fourteen members suffice in array form; the members left off the end
    // take defaults (read_offset 0, removable false).
    auto vol = from_json_text<VolumeInfo>(R"(["/dev/sda1",null,"/","ext4",null,null,"Hdd",true,true,null])");
    ASSERT_TRUE(vol.ok()) << vol.error().message;
    EXPECT_EQ(vol->read_offset, 0u);
    EXPECT_FALSE(vol->removable);
    EXPECT_EQ(vol->media_kind, StorageMediaKind::Hdd);

    // A null lcn is what marks a run as sparse.
    auto run = from_json_text<DataRun>(R"({"vcn":1,"lcn":null,"clusters":2,"byte_offset":null,"byte_len":8192})");
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->is_sparse());

    // Replacing the opening brace slips an unknown key, holding nested arrays and objects, in
    // front of every real key. Together with the surrounding whitespace, this shows that both are
    // skipped without error.
    const auto report = from_json_text<ScanReport>(
        " \t" + to_compact_json(full_report()).replace(0, 1, "{\"extra\":[1,{\"a\":null}],") + " \r\n");
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(report->results.size(), enum_count<DiscoverySource>());

    // media_kind also reads in the single-key map form {"Hdd": null}. The unknown keys origin and
    // uid are skipped, and keys may come in any order.
    auto variant = from_json_text<VolumeInfo>(
        R"({"id":"a","mount_point":"","fs_type":"FAT32","media_kind":{"Hdd":null},"is_system":false,)"
        R"("is_read_only_scan_supported":true,"origin":"disk","uid":7})");
    ASSERT_TRUE(variant.ok()) << variant.error().message;
    EXPECT_EQ(variant->media_kind, StorageMediaKind::Hdd);
}

// Columns count bytes from 1 on the current line. For example, the "missing" text is 45 bytes long
// and the error points at its closing brace.
TEST(JsonRead, TextErrorsCarryTheirPositions) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::string ok_vol =
        R"({"id":"a","mount_point":"","fs_type":"x","media_kind":"Ssd","is_system":false,"is_read_only_scan_supported":true})";
    // In "duplicate", the column restarts after the newline: column 16 is the colon after the
    // repeated key. In "too long", column 40 is the eighth element, one past the seven members
    // ScanOptions holds.
    const Case cases[] = {
        {"missing", R"({"metadata_scan":true,"signature_scan":false})",
         "missing field `raw_mft_scan` at line 1 column 45"},
        {"duplicate", "{\"metadata_scan\":true,\n\"metadata_scan\":true}", "duplicate field `metadata_scan` at line 2 column 16"},
        {"unknown variant", R"({"metadata_scan":true,"raw_mft_scan":false,"signature_scan":false,"x":{"media_kind":"ssd"}})", ""},
        {"trailing", R"([true,false,false,null,null,null] x)", "trailing characters at line 1 column 35"},
        {"too long", R"([true,false,false,null,null,null,false,1])", "trailing characters at line 1 column 40"},
        {"short array", R"([true,false,false,null,null])", "invalid length 5, expected struct ScanOptions with 7 elements at line 1 column 28"},
        {"bool as int", R"({"metadata_scan":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        {"bool as text", R"({"metadata_scan":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
        {"negative cap", R"([true,true,true,-1])", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {"fraction", R"([true,true,true,1.5])", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {"too wide", R"([true,true,true,18446744073709551616])",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 36"},
        {"not a record", R"("options")", "invalid type: string \"options\", expected struct ScanOptions at line 1 column 1"},
        {"null record", "null", "invalid type: null, expected struct ScanOptions at line 1 column 1"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"unterminated", "{\"metadata_scan\":tr", "EOF while parsing a value at line 1 column 19"},
        {"bad literal", R"({"metadata_scan":trUe})", "expected ident at line 1 column 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json_text<ScanOptions>(c.text);
        // An empty expected message marks a text that must be accepted.
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok());  // unknown keys are skipped whatever they hold
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.error);
    }
    // A missing required member is reported only at the closing brace (column 95), once the whole
    // object has been seen.
    auto missing_nested = from_json_text<VolumeInfo>(
        R"({"id":"a","mount_point":"","fs_type":"x","media_kind":"Ssd","is_read_only_scan_supported":true})");
    ASSERT_FALSE(missing_nested.ok());
    EXPECT_EQ(missing_nested.error().message, "missing field `is_system` at line 1 column 95");
}

TEST(JsonRead, FieldErrorsOfOtherRecords) {
    struct Case {
        const char* name;
        std::string error;
        std::function<std::string()> run;
    };
    // Success maps to "ok", so a case that wrongly succeeds fails with a readable mismatch instead
    // of touching an empty error.
    auto err_of = [](auto r) { return r.ok() ? std::string("ok") : r.error().message; };
    const Case cases[] = {
        {"u16 width", "invalid value: integer `65536`, expected u16 at line 1 column 25",
         [&] { return err_of(from_json_text<NtfsBootSummary>(R"({"bytes_per_sector":65536})")); }},
        {"u8 width", "invalid value: integer `256`, expected u8 at line 1 column 9",
         [&] { return err_of(from_json_text<NtfsBootSummary>(R"([512, 256])")); }},
        {"boot short", "invalid length 5, expected struct NtfsBootSummary with 6 elements at line 1 column 16",
         [&] { return err_of(from_json_text<NtfsBootSummary>(R"([512,8,4096,1,2])")); }},
        {"volume short", "invalid length 9, expected struct VolumeInfo with 14 elements at line 1 column 44",
         [&] { return err_of(from_json_text<VolumeInfo>(R"(["a",null,"/","x",null,null,"Ssd",true,true])")); }},
        {"volume null default", "invalid type: null, expected u64 at line 1 column 128",
         [&] {
             // Leaving read_offset out gives its default, but an explicit null is refused, because
             // null stands for absent only in optional members.
             return err_of(from_json_text<VolumeInfo>(
                 R"({"id":"a","mount_point":"","fs_type":"x","media_kind":"Ssd","is_system":false,"is_read_only_scan_supported":true,"read_offset":null})"));
         }},
        {"unknown media kind", "unknown variant `ssd`, expected one of `Ssd`, `Hdd`, `Unknown` at line 1 column 5",
         [&] { return err_of(from_json_text<StorageMediaKind>(R"("ssd")")); }},
        {"enum as number", "expected value at line 1 column 1",
         [&] { return err_of(from_json_text<FileState>("3")); }},
        {"byte out of range", "invalid value: integer `256`, expected u8 at line 1 column 6",
         [&] { return err_of(from_json_text<std::vector<uint8_t>>("[1,256]")); }},
        {"byte with a fraction", "invalid type: floating point `2.5`, expected u8 at line 1 column 6",
         [&] { return err_of(from_json_text<std::vector<uint8_t>>("[1,2.5]")); }},
        {"byte with a leading zero", "invalid number at line 1 column 3",
         [&] { return err_of(from_json_text<std::vector<uint8_t>>("[01]")); }},
        {"byte list with a trailing comma", "trailing comma at line 1 column 4",
         [&] { return err_of(from_json_text<std::vector<uint8_t>>("[1, ]")); }},
        {"byte far out of range", "invalid value: integer `100000000000000000000`, expected u8 at line 1 column 22",
         [&] { return err_of(from_json_text<std::vector<uint8_t>>("[100000000000000000000]")); }},
        {"u64 one past its largest", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20",
         [&] { return err_of(from_json_text<uint64_t>("18446744073709551616")); }},
        {"u32 one past its largest", "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
         [&] { return err_of(from_json_text<uint32_t>("4294967296")); }},
        {"i64 one past its largest", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
         [&] { return err_of(from_json_text<int64_t>("9223372036854775808")); }},
        {"u64 with an exponent", "invalid type: floating point `100`, expected u64 at line 1 column 3",
         [&] { return err_of(from_json_text<uint64_t>("1e2")); }},
        {"negative size", "invalid value: integer `-5`, expected u64 at line 1 column 41",
         [&] { return err_of(from_json_text<RecoverableFile>(R"({"id":"a","name":"b","path":"c","size":-5})")); }},
        {"result list drops all", "missing field `byte_len` at line 1 column 59",
         [&] { return err_of(from_json_text<std::vector<DataRun>>(R"([{"vcn":0,"clusters":1,"byte_len":1},{"vcn":0,"clusters":1}])")); }},
        {"report short", "invalid length 7, expected struct ScanReport with 8 elements at line 1 column 471",
         [&] {
             // Rebuild as an array of its first seven members.
             auto r = full_report();
             // Builds the array form from compact pieces: id, volume, options, two numbers, a null
             // and an empty list make seven of ScanReport's eight members.
             std::string a = "[" + to_compact_json(r.id) + "," + to_compact_json(r.volume) + "," +
                             to_compact_json(r.options) + ",1,null,null,[]]";
             return err_of(from_json_text<ScanReport>(a));
         }},
        {"control char", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
         [&] { return err_of(from_json_text<std::string>("\"a\x01\"")); }},
        {"lone surrogate", "lone leading surrogate in hex escape at line 1 column 13",
         [&] { return err_of(from_json_text<std::string>(R"("\ud800\u0041")")); }},
        {"bad utf8", "invalid unicode code point at line 1 column 2",
         [&] { return err_of(from_json_text<std::string>("\"\xC3(\"")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.error);
    }
    auto surrogates = from_json_text<std::string>(R"("\ud83d\ude00 \u00e9\/")");
    ASSERT_TRUE(surrogates.ok());
    EXPECT_EQ(*surrogates, "\xF0\x9F\x98\x80 \xC3\xA9/");
}

// Inside a row one number of each optional field stands for "absent"; a session file or a command
// argument giving that number is refused, not read as absent.
TEST(JsonRead, TheNumberThatStandsForAbsentIsRefused) {
    struct Case {
        const char* field;
        const char* value;
        std::string error;  // empty: read as given
    };
    const std::string u64_refused = "invalid value: integer `18446744073709551615`, expected u64 below 18446744073709551615";
    const std::string i64_refused =
        "invalid value: integer `-9223372036854775808`, expected i64 above -9223372036854775808";
    const Case cases[] = {
        {"record_number", "18446744073709551615", u64_refused},
        {"parent_record", "18446744073709551615", u64_refused},
        {"raw_offset", "18446744073709551615", u64_refused},
        {"raw_length", "18446744073709551615", u64_refused},
        {"compression_unit", "18446744073709551615", u64_refused},
        {"created_ms", "-9223372036854775808", i64_refused},
        {"modified_ms", "-9223372036854775808", i64_refused},
        {"accessed_ms", "-9223372036854775808", i64_refused},
        {"record_number", "18446744073709551614", ""},
        {"created_ms", "-9223372036854775807", ""},
        {"accessed_ms", "null", ""},
    };
    // A minimal row with every required member, ending inside an opening quote so each case's
    // field name can be appended.
    const std::string head = R"({"id":"a","name":"b","path":"c","size":1,"state":"Deleted","quality":"Partial","source":"Mft","data_runs":[],"notes":[],")";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        const std::string text = head + c.field + "\":" + c.value + "}";
        // The column points at the value's last character: head, field name, then 2 for the
        // closing quote and colon, then the value. For record_number that is head.size() + 13 + 2
        // + 20.
        const std::string column = std::to_string(head.size() + std::strlen(c.field) + 2 + std::strlen(c.value));
        auto from_text = from_json_text<RecoverableFile>(text);
        // The same text read by the argument path must keep the same rule and give the same
        // record.
        auto from_argument = from_json_value_text<RecoverableFile>(text);
        if (c.error.empty()) {
            ASSERT_TRUE(from_text.ok()) << from_text.error().message;
            ASSERT_TRUE(from_argument.ok());
            EXPECT_EQ(*from_text, *from_argument);
            // An accepted boundary value, or the explicit null, must be written back exactly as
            // given.
            EXPECT_EQ(to_compact_json(*from_text).find(std::string(c.field) + "\":" + c.value) != std::string::npos, true);
            continue;
        }
        ASSERT_FALSE(from_text.ok());
        EXPECT_EQ(from_text.error().message, c.error + " at line 1 column " + column);
        ASSERT_FALSE(from_argument.ok());
        EXPECT_EQ(from_argument.error().message, c.error);
    }
}

// Up to 127 levels are accepted. In nest(127), the prefix ends at column 68, so the 127th '['
// opens the 128th level at column 68 + 127 = 195, which is where the error points.
TEST(JsonRead, RecursionLimit) {
    auto nest = [](int depth) {
        std::string open(depth, '['), close(depth, ']');
        return R"({"metadata_scan":true,"raw_mft_scan":true,"signature_scan":true,"x":)" + open + close + "}";
    };
    // The options object itself is one level, so 126 arrays inside it make 127 levels.
    EXPECT_TRUE(from_json_text<ScanOptions>(nest(126)).ok());
    auto deep = from_json_text<ScanOptions>(nest(127));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 195");
}

// Resident content is most of a session's bytes, read by the byte list's fast form: every spacing
// and the forms only the full reader takes give the same list, in room of exactly its length.
TEST(JsonRead, ByteListsInEveryForm) {
    // Each case must yield its bytes with capacity equal to the length, so no list keeps slack
    // room, whatever its spacing. "-0" reads as 0.
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"[]", {}},
        {" [ \n] ", {}},
        {"[0,1,9,10,99,100,255]", {0, 1, 9, 10, 99, 100, 255}},
        {"[ 7 ,\t8\r\n, 9 ]", {7, 8, 9}},
        {"[-0,3]", {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = from_json_text<std::vector<uint8_t>>(c.text);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(*read, c.bytes);
        EXPECT_EQ(read->capacity(), c.bytes.size());
    }
}

// A long byte list is read straight into its record: once the record is gone, the thread that read
// it holds nothing more than before.
TEST(JsonRead, ALongByteListLeavesNothingBehindOnItsThread) {
    // 8 MiB of entries, each k % 251 so every value fits in a byte.
    constexpr size_t kBytes = size_t{8} << 20;
    std::string text = "[";
    for (size_t k = 0; k < kBytes; ++k) {
        if (k) text += ',';
        text += std::to_string(k % 251);
    }
    text += ']';
    // Counts bytes in use from both arenas and mmapped blocks, as reported by glibc's mallinfo2.
    auto heap_in_use = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    // Only the C library's heap is measured so; sanitizers bring their own.
    const size_t idle = heap_in_use();
    // A touched allocation of kBytes must show up in the count. If it does not, the allocator is
    // not the one mallinfo2 measures, and the test skips instead of passing on meaningless
    // numbers.
    auto probe = std::make_unique<char[]>(kBytes);
    std::memset(probe.get(), 1, kBytes);
    const bool measurable = heap_in_use() >= idle + kBytes;
    probe.reset();
    if (!measurable) GTEST_SKIP() << "the heap in use cannot be measured here";

    size_t before = 0;
    size_t after = 0;
    bool read_whole = false;
    // The read runs on a thread of its own, so anything that thread still holds once the record is
    // destroyed shows up between before and after.
    std::thread reader([&] {
        before = heap_in_use();
        {
            auto read = from_json_text<std::vector<uint8_t>>(text);
            // Entry 300 holds 300 % 251 = 49, and the capacity must equal the size with no slack.
            read_whole = read.ok() && read->size() == kBytes && read->capacity() == kBytes && (*read)[300] == 300 % 251;
        }
        after = heap_in_use();
    });
    reader.join();
    EXPECT_TRUE(read_whole);
    // Less than 1 MiB may stay held, an eighth of the list's length.
    EXPECT_LT(after, before + (size_t{1} << 20)) << "held after the read: " << (after - before) << " bytes";
}

// Arguments arrive as nlohmann::json values. Their errors carry no position, and some messages
// differ from the text path, for example "expected fewer elements in array" instead of "trailing
// characters".
TEST(JsonRead, CommandArgumentsFromParsedValues) {
    using nlohmann::json;
    struct Case {
        const char* name;
        std::string error;
        std::function<std::string()> run;
    };
    auto err_of = [](auto r) { return r.ok() ? std::string("ok") : r.error().message; };
    // Recoverable is a variant of ResultPageFilter's quality but not of FilterOptions', and
    // variant names must match in case. ResultPageFilter needs all eight array entries, and an
    // enum accepts only a string or a map.
    const Case cases[] = {
        {"filter null", "invalid type: null, expected struct ResultPageFilter",
         [&] { return err_of(from_json_value<ResultPageFilter>(json(nullptr))); }},
        {"quality All", "unknown variant `All`, expected one of `Excellent`, `Partial`, `OverwrittenRisk`, `Unsupported`, `Recoverable`",
         [&] { return err_of(from_json_value<ResultPageFilter>(json{{"quality", "All"}})); }},
        {"quality wrong case", "unknown variant `excellent`, expected one of `Excellent`, `Partial`, `OverwrittenRisk`, `Unsupported`, `Recoverable`",
         [&] { return err_of(from_json_value<ResultPageFilter>(json{{"quality", "excellent"}})); }},
        {"Recoverable in FilterOptions", "unknown variant `Recoverable`, expected one of `Excellent`, `Partial`, `OverwrittenRisk`, `Unsupported`",
         [&] { return err_of(from_json_value<FilterOptions>(json{{"quality", "Recoverable"}})); }},
        {"seven nulls", "invalid length 7, expected struct ResultPageFilter with 8 elements",
         [&] { return err_of(from_json_value<ResultPageFilter>(json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}))); }},
        {"options too long", "invalid length 8, expected fewer elements in array",
         [&] { return err_of(from_json_value<ScanOptions>(json::array({true, false, false, nullptr, nullptr, nullptr, false, 1}))); }},
        {"enum as number", "invalid type: integer `3`, expected string or map",
         [&] { return err_of(from_json_value<FilterOptions>(json{{"source", 3}})); }},
        {"text as number", "invalid type: integer `3`, expected a string",
         [&] { return err_of(from_json_value<FilterOptions>(json{{"query", 3}})); }},
        {"missing volume key", "missing field `is_system`",
         [&] {
             return err_of(from_json_value<VolumeInfo>(json{{"id", "/dev/sda1"}, {"mount_point", ""}, {"fs_type", "x"},
                                                              {"media_kind", "Ssd"}, {"is_read_only_scan_supported", true}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.error);
    }

    // Unknown keys such as junk are skipped, and members not given stay empty.
    auto def = from_json_value<ResultPageFilter>(json{{"quality", "Recoverable"}, {"sort_by", "name"}, {"junk", 1}});
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(def->quality, PageQuality::Recoverable);
    EXPECT_EQ(def->sort_by, "name");
    EXPECT_FALSE(def->query.has_value());
    auto eight = from_json_value<ResultPageFilter>(json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
    ASSERT_TRUE(eight.ok());
    EXPECT_EQ(*eight, ResultPageFilter{});
    // The map form {"Partial": null} reads as the unit variant, as in the text path.
    auto partial = from_json_value<FilterOptions>(json{{"quality", {{"Partial", nullptr}}}});
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->quality, RecoveryQuality::Partial);

    // The keys a PartitionVolume writes beyond a VolumeInfo's, plus the added origin and uid, are
    // skipped. The volume therefore reads back equal to the one it was built from.
    json pv = json::parse(to_compact_json(PartitionVolume{sample_volume(), PartitionSource::Mbr, "/mnt", std::nullopt}));
    pv["origin"] = "disk";
    pv["uid"] = "x";
    auto vol = from_json_value<VolumeInfo>(pv);
    ASSERT_TRUE(vol.ok()) << vol.error().message;
    EXPECT_EQ(*vol, sample_volume());
}

}  // namespace
}  // namespace bcx
