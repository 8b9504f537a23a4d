/*
 * Tests that pin the exact bytes both JSON writers produce for the records: compact text from
 * to_compact_json and serialize_report_compact, and pretty text from to_pretty_json and
 * serialize_pretty. Fixtures come from sample_file and sample_volume. kFileCompact, the compact
 * form of sample_file(), is reused inside larger expected texts, so a change to the file record's
 * members shows up in several tests. FailingStream refuses any write that would pass a byte
 * budget, which exercises PrettyOutput's latch on the first failed write.
 */
#include "records/json_write.h"

#include <gtest/gtest.h>

#include "records/test_records.h"

namespace bcx {
namespace {

using testing::sample_file;
using testing::sample_volume;

// Keys follow the record's visit order, and absent optionals print null rather than being left
// out. Negative times such as -1000 go through the signed writer. Tab and control bytes are
// escaped, while non-ASCII text and DEL are copied as they are. The last piece is an ordinary
// literal so the DEL byte can be spelled as \x7f.
const std::string kFileCompact =
    R"({"id":"mft-42","name":"résumé \"final\".docx","path":"\\Users\\bob\\résumé \"final\".docx",)"
    R"("extension":"docx","content_kind":"Document","size":10000,"state":"Deleted","quality":"Partial",)"
    R"("source":"Mft","record_number":42,"parent_record":5,"created_ms":-1000,"modified_ms":1700000000000,)"
    R"("accessed_ms":null,"data_runs":[{"vcn":0,"lcn":100,"clusters":2,"byte_offset":409600,"byte_len":8192},)"
    R"({"vcn":2,"lcn":null,"clusters":1,"byte_offset":null,"byte_len":4096}],"resident_data":null,)"
    R"("raw_offset":null,"raw_length":null,"compression_unit":null,)"
    "\"notes\":[\"tab\\there\",\"ctl\\u0001\\u001f del\x7f\",\"При\"]}";

TEST(JsonWrite, CompactResultIsByteExact) { EXPECT_EQ(to_compact_json(sample_file()), kFileCompact); }

// A default record still writes every key, because opt and def go through member exactly as req
// does. Unset fields print their defaults: empty strings, 0, an empty array or null.
TEST(JsonWrite, EmptyResultWritesEveryKey) {
    RecoverableFile f;
    f.state = FileState::Unknown;
    EXPECT_EQ(to_compact_json(f),
              R"({"id":"","name":"","path":"","extension":null,"content_kind":null,"size":0,"state":"Unknown",)"
              R"("quality":"Unsupported","source":"Mft","record_number":null,"parent_record":null,)"
              R"("created_ms":null,"modified_ms":null,"accessed_ms":null,"data_runs":[],"resident_data":null,)"
              R"("raw_offset":null,"raw_length":null,"compression_unit":null,"notes":[]})");
}

TEST(JsonWrite, StringEscapes) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x0b\x1f", 3), R"("\u0000\u000b\u001f")"},
        {"/ \x7f \xF0\x9F\x98\x80", "\"/ \x7f \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json_write_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// One report goes through the generic visit path and through the member-by-member CompactObject
// path, and both must give identical text. A member added to one path must therefore be added to
// the other.
TEST(JsonWrite, ReportCompactFormAndSessionMemberWritersAgree) {
    ScanReport r;
    r.id = "scan-1700000000000";
    r.volume = sample_volume();
    // max_raw_mft_bytes is present as 0 and prints 0, not null, so zero and absent stay distinct.
    r.options = ScanOptions{true, false, true, std::nullopt, 0, std::nullopt, false};
    r.started_ms = 1700000000000;
    r.boot_sector = NtfsBootSummary{512, 8, 4096, 2048, 4, 1024};
    r.results = {sample_file()};
    r.warnings = {"Step 2 skipped"};
    const std::string expected =
        R"({"id":"scan-1700000000000","volume":{"id":"/dev/sdb1","label":"USB","mount_point":"/media/usb",)"
        R"("fs_type":"NTFS","total_bytes":1048576,"available_bytes":null,"media_kind":"Ssd","is_system":false,)"
        R"("is_read_only_scan_supported":true,"reason":null,"read_offset":0,"trim_enabled":true,"bus_type":"Usb",)"
        R"("removable":true},"options":{"metadata_scan":true,"raw_mft_scan":false,"signature_scan":true,)"
        R"("max_mft_records":null,"max_raw_mft_bytes":0,"max_signature_bytes":null,"full_usn_scan":false},)"
        R"("started_ms":1700000000000,"completed_ms":null,"boot_sector":{"bytes_per_sector":512,)"
        R"("sectors_per_cluster":8,"bytes_per_cluster":4096,"total_sectors":2048,"mft_lcn":4,"file_record_size":1024},)"
        R"("results":[)" + kFileCompact + R"(],"warnings":["Step 2 skipped"]})";
    EXPECT_EQ(to_compact_json(r), expected);
    EXPECT_EQ(serialize_report_compact(r), expected);
}

TEST(JsonWrite, PrettyReportLayout) {
    ScanReport r;
    r.id = "scan-1";
    r.volume = sample_volume();
    r.options = ScanOptions{true, true, false, 5, std::nullopt, std::nullopt, true};
    r.started_ms = 1;
    r.completed_ms = 2;
    RecoverableFile f;
    f.id = "sig-1";
    f.name = "a.jpg";
    f.path = "\\a.jpg";
    f.size = 2;
    f.state = FileState::Deleted;
    f.quality = RecoveryQuality::Excellent;
    f.source = DiscoverySource::Signature;
    f.data_runs = {DataRun{0, 7, 1, 28672, 4096}};
    f.resident_data = std::vector<uint8_t>{0, 255};
    f.notes = {"n1"};
    r.results = {f};
    // The layout uses two spaces per level and ": " after each key. Every array element sits on
    // its own line, including resident_data bytes written as numbers. An empty array stays "[]" on
    // its key's line, and there is no newline after the final brace.
    const std::string expected = R"({
  "id": "scan-1",
  "volume": {
    "id": "/dev/sdb1",
    "label": "USB",
    "mount_point": "/media/usb",
    "fs_type": "NTFS",
    "total_bytes": 1048576,
    "available_bytes": null,
    "media_kind": "Ssd",
    "is_system": false,
    "is_read_only_scan_supported": true,
    "reason": null,
    "read_offset": 0,
    "trim_enabled": true,
    "bus_type": "Usb",
    "removable": true
  },
  "options": {
    "metadata_scan": true,
    "raw_mft_scan": true,
    "signature_scan": false,
    "max_mft_records": 5,
    "max_raw_mft_bytes": null,
    "max_signature_bytes": null,
    "full_usn_scan": true
  },
  "started_ms": 1,
  "completed_ms": 2,
  "boot_sector": null,
  "results": [
    {
      "id": "sig-1",
      "name": "a.jpg",
      "path": "\\a.jpg",
      "extension": null,
      "content_kind": null,
      "size": 2,
      "state": "Deleted",
      "quality": "Excellent",
      "source": "Signature",
      "record_number": null,
      "parent_record": null,
      "created_ms": null,
      "modified_ms": null,
      "accessed_ms": null,
      "data_runs": [
        {
          "vcn": 0,
          "lcn": 7,
          "clusters": 1,
          "byte_offset": 28672,
          "byte_len": 4096
        }
      ],
      "resident_data": [
        0,
        255
      ],
      "raw_offset": null,
      "raw_length": null,
      "compression_unit": null,
      "notes": [
        "n1"
      ]
    }
  ],
  "warnings": []
})";
    EXPECT_EQ(to_pretty_json(r), expected);

    // With results cleared, the array still prints as "[]". A present boot sector opens a nested
    // object indented one level deeper than its key.
    r.results.clear();
    r.boot_sector = NtfsBootSummary{512, 8, 4096, 2048, 4, 1024};
    const std::string empty = to_pretty_json(r);
    EXPECT_NE(empty.find("\n  \"results\": [],\n"), std::string::npos);
    EXPECT_NE(empty.find("\n  \"boot_sector\": {\n    \"bytes_per_sector\": 512,\n"), std::string::npos);
    EXPECT_EQ(empty.back(), '}');
}

// Empty vectors give [] in both forms. An object whose members are all empty arrays therefore
// takes only four lines in the pretty form.
TEST(JsonWrite, PrettyEmptyContainers) {
    ScanProgress p;
    p.scan_id = "scan-1";
    EXPECT_EQ(to_compact_json(p),
              R"({"scan_id":"scan-1","stage":"Idle","scanned_records":0,"total_records":null,)"
              R"("discovered_files":0,"message":null,"steps":[]})");
    RecoveryBatch b;
    EXPECT_EQ(to_pretty_json(b), "{\n  \"recovered\": [],\n  \"failed\": []\n}");
}

class FailingStream final : public OutputStream {
public:
    explicit FailingStream(size_t fail_after) : m_fail_after(fail_after) {}
    Result<void, IoError> write_all(std::string_view bytes) override {
        // A refused write adds nothing to m_written or m_writes, so writes() counts only the
        // writes that succeeded.
        if (m_written + bytes.size() > m_fail_after) return err(IoError::from_errno(28));
        m_written += bytes.size();
        ++m_writes;
        return {};
    }
    size_t writes() const { return m_writes; }

private:
    size_t m_fail_after;
    size_t m_written = 0;
    size_t m_writes = 0;
};

TEST(JsonWrite, PrettyWriterStopsAtTheFirstFailedWrite) {
    ScanReport r;
    // 2000 files make the pretty text far larger than the 100000-byte budget, so several flushes
    // are needed.
    for (int i = 0; i < 2000; ++i) r.results.push_back(sample_file(i));
    FailingStream stream(100000);
    auto res = serialize_pretty(r, stream);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(core_error_display(CoreError::from_json(res.error())),
              "JSON error: No space left on device (os error 28)");
    // Exactly one flush must succeed before the budget is passed. After the failed one, no later
    // flush and no write in finish() may reach the stream. The error reaches callers as a
    // JsonError that wraps the OS message.
    EXPECT_EQ(stream.writes(), 1u);  // nothing after the failure
}

TEST(JsonWrite, ReplyRecords) {
    ScanResultPage page;
    page.total = 3;
    page.limit = 100;
    // These are given out of order on purpose: std::map writes its keys sorted, as All, Documents,
    // Images.
    page.category_counts = {{"Images", 2}, {"Documents", 1}, {"All", 3}};
    RecoverableFile f = sample_file();
    // results holds a pointer; the pointer branch writes the full record it points to, identical
    // to kFileCompact.
    page.results = {&f};
    EXPECT_EQ(to_compact_json(page),
              R"({"total":3,"offset":0,"limit":100,"category_counts":{"All":3,"Documents":1,"Images":2},)"
              R"("directory_counts":[],"results":[)" + kFileCompact + "]}");

    FilePreview empty{"x", {}, false};
    EXPECT_EQ(to_compact_json(empty), R"({"file_id":"x","bytes":[],"truncated":false})");

    PartitionVolume pv;
    pv.volume = sample_volume();
    pv.source = PartitionSource::Gpt;
    std::string pvj = to_compact_json(pv);
    // Only the end of the object is checked: source is written by its enum name, then mounted_at
    // and kind print null.
    EXPECT_NE(pvj.find(R"("removable":true,"source":"Gpt","mounted_at":null,"kind":null})"), std::string::npos);

    // The aggregate fills the fields in order. The two nullopt fields print null, and media_kind
    // prints its enum name.
    PhysicalDisk d{"/dev/sda", 3, std::nullopt, StorageMediaKind::Hdd, "Disk", "Sata", false, std::nullopt};
    EXPECT_EQ(to_compact_json(d),
              R"({"id":"/dev/sda","index":3,"size_bytes":null,"media_kind":"Hdd","model":"Disk","bus_type":"Sata",)"
              R"("removable":false,"partition_style":null})");

    SessionSummary s{"scan-1", "/", std::nullopt, "ext4", std::nullopt, 0};
    EXPECT_EQ(to_compact_json(s),
              R"({"id":"scan-1","label":"/","volume_label":null,"fs_type":"ext4","completed_ms":null,"result_count":0})");
}

}  // namespace
}  // namespace bcx
