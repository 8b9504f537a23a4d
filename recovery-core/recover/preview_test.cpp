/*
 * Tests read_preview and preview_file against a 4 MiB patterned volume with one unreadable byte,
 * LZNT1-packed text at kCompressedAt, and temporary folders for live files and snapshots. A
 * table-driven test builds one RecoverableFile per kind of source and compares either the bytes or
 * the error text. The other tests check the order of lookup, volume opening and quality check, and
 * preview_file's ceiling and truncation flag.
 */
#include "recover/preview.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lznt1/lznt1_test_encoder.h"
#include "recover/test_support.h"

namespace bcx {
namespace {

using testing::concat;
using testing::pattern;
using testing::RegisteredVolume;
using testing::run_at;
using testing::slice;
using testing::sparse_run;
using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBadAt = 3 * kMiB + 100;  // the one unreadable byte of the volume
constexpr uint64_t kCompressedAt = 4096;

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Builds 8192 bytes of repeated text, the unit size the compressed cases use; its packed form is
// copied into the volume at kCompressedAt.
std::vector<uint8_t> unit_text() {
    std::vector<uint8_t> text;
    while (text.size() < 8192) {
        std::string_view line = "preview of a compressed file. ";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(8192);
    return text;
}

class Preview : public ::testing::Test {
protected:
    // m_volume is built from m_bytes and m_live, so both are declared before it: members
    // initialize in declaration order, not in the order of this list.
    Preview()
        : m_bytes(make_bytes()),
          m_volume(std::make_shared<FaultyDevice>(m_bytes, std::vector<FaultyDevice::Range>{{kBadAt, 1}}),
                   std::filesystem::canonical(m_live.path()).string()) {}

    static std::vector<uint8_t> make_bytes() {
        std::vector<uint8_t> v = pattern(4 * kMiB);
        std::vector<uint8_t> packed = testing::lznt1_compress(unit_text());
        std::copy(packed.begin(), packed.end(), v.begin() + kCompressedAt);
        return v;
    }

    std::vector<uint8_t> m_bytes;
    TempDir m_live;
    TempDir m_cache;
    RegisteredVolume m_volume;
};

TEST_F(Preview, ReadsTheFirstBytesOfEachKindOfResult) {
    using testing::result;
    testing::write_file(m_live / "big.bin", pattern(3 * kMiB, 7));
    testing::write_file(m_cache / "snap.bin", testing::bytes_of("snapshot bytes"));
    const std::string no_preview = "Unable to recover requested file: \\docs\\f.bin has no readable preview data";

    struct Case {
        const char* name;
        RecoverableFile file;
        uint64_t budget;
        std::vector<uint8_t> bytes;
        std::string error;  // instead of bytes
    };
    std::vector<Case> cases;
    // Gives every case the same id, name and path, so error texts can name \docs\f.bin; the
    // live-copy and snapshot cases push directly to keep their own path.
    auto add = [&](const char* name, RecoverableFile f, uint64_t budget, std::vector<uint8_t> bytes, std::string error = {}) {
        f.id = "f";
        f.name = "f.bin";
        f.path = "\\docs\\f.bin";
        cases.push_back({name, std::move(f), budget, std::move(bytes), std::move(error)});
    };
    RecoverableFile base = result("f", "f.bin", 2 * kMiB);
    {
        RecoverableFile f = base;
        f.data_runs = {run_at(0, 256, 0, kMiB), sparse_run(256, 256, kMiB)};
        // Budget 1.5 MiB: 1 MiB is read from byte 0, then 0.5 MiB of zeros comes from the sparse
        // run, cut at the budget.
        add("present then sparse run", f, kMiB + kMiB / 2, concat({slice(m_bytes, 0, kMiB), zeros(kMiB / 2)}));
        // Both this case and size 0 make n = 0, which answers empty without touching the runs.
        add("budget of 0", f, 0, {});
        f.size = 0;
        add("size 0", f, 1000, {});
    }
    {
        RecoverableFile f = base;
        f.data_runs = {sparse_run(0, 512, 2 * kMiB)};
        add("only a sparse run", f, 5000, zeros(5000));
        f.data_runs.clear();
        add("no runs", f, 5000, {}, no_preview);
        // The second run spans 3 MiB to 3 MiB + 4096, which holds kBadAt, so its read fails and
        // the 100 bytes already read from the first run are lost with it.
        f.data_runs = {run_at(0, 1, 0, 100), run_at(1, 1, 3 * kMiB, 4096)};
        add("a run whose read fails drops what came before", f, 5000, {}, "I/O error: Input/output error (os error 5)");
    }
    {
        RecoverableFile f = base;
        f.raw_offset = 2 * kMiB;
        f.raw_length = 2 * kMiB;
        // The range comes back in 1 MiB pieces: 2 to 3 MiB reads, while the next piece holds
        // kBadAt and fails, so the first MiB is the answer.
        add("raw range whose second piece fails", f, 2 * kMiB, slice(m_bytes, 2 * kMiB, kMiB));
        f.raw_offset = 3 * kMiB;
        // Starting at 3 MiB puts kBadAt in the first piece, leaving nothing read to answer with.
        add("raw range whose first piece fails", f, 2 * kMiB, {}, "I/O error: Input/output error (os error 5)");
        f.raw_offset = 10;
        f.raw_length = 30;
        add("raw range shorter than the budget", f, 1000, slice(m_bytes, 10, 30));
    }
    {
        RecoverableFile f = base;
        f.resident_data = testing::bytes_of("resident");
        add("resident data", f, 3, testing::bytes_of("res"));
        add("resident data shorter than the budget", f, 100, testing::bytes_of("resident"));
    }
    {
        RecoverableFile f = base;
        f.source = DiscoverySource::LiveCopy;
        f.size = 3 * kMiB;
        f.path = m_live / "big.bin";
        // The 32 MiB budget still yields only the first 1 MiB of the 3 MiB live file.
        cases.push_back({"live copy: one read of at most 1 MiB", f, 32 * kMiB, slice(pattern(3 * kMiB, 7), 0, kMiB), {}});
        f.path = m_cache / "snap.bin";
        // The cache folder lies outside the live folder the volume was registered with, so the
        // live path is refused.
        cases.push_back({"live copy outside the volume", f, 100, {},
                         "Unable to recover requested file: " + f.path + " lies outside the scanned volume"});
        // The same outside path now succeeds, because the snapshot is tried before the live copy;
        // "snapshot bytes" is 14 bytes, so the snapshot holds the row.
        f.snapshot_path = m_cache / "snap.bin";
        f.size = 14;  // the snapshot's: the scan copied all of it
        cases.push_back({"snapshot first", f, 8, testing::bytes_of("snapshot"), {}});
    }
    {
        // A snapshot of another size changed since the scan: the volume is read as recovery reads it.
        RecoverableFile f = base;
        f.data_runs = {run_at(0, 256, 0, kMiB)};
        f.snapshot_path = m_cache / "snap.bin";
        f.size = 10;
        // Size 10 against the 14-byte snapshot: it no longer holds the row and the runs are
        // readable, so the volume's first 10 bytes come back.
        add("snapshot grown since the scan", f, 100, slice(m_bytes, 0, 10));
        f.size = 20;
        add("snapshot cut short since the scan", f, 100, slice(m_bytes, 0, 20));
        f.data_runs.clear();
        f.size = 10;
        // With no runs, the changed snapshot is the only source, still cut at size 10.
        add("snapshot grown, nothing on the volume: at most the size", f, 100, testing::bytes_of("snapshot b"));
    }
    {
        RecoverableFile f = base;
        f.size = 8192;
        f.compression_unit = 8192;
        // One 4096-byte run at kCompressedAt followed by a sparse one; the unit is decompressed
        // and cut at the 5000-byte budget.
        f.data_runs = {run_at(0, 1, kCompressedAt, 4096), sparse_run(1, 1, 4096)};
        add("compressed", f, 5000, slice(unit_text(), 0, 5000));
        // A zero unit size still counts as set and reaches the compressed reader, which refuses
        // it.
        f.compression_unit = 0;
        add("compressed without a unit size", f, 5000, {},
            "Unable to recover requested file: \\docs\\f.bin has no compression unit metadata");
        f.compression_unit = 8192;
        f.data_runs.clear();
        // The empty-runs check comes before the compressed path, so this gives the plain no-data
        // error.
        add("compressed without runs", f, 5000, {}, no_preview);
    }
    {
        RecoverableFile f = base;
        f.quality = RecoveryQuality::Unsupported;
        f.resident_data = testing::bytes_of("x");
        // Resident bytes are present, yet the quality check refuses the result before they are
        // read.
        add("unsupported", f, 100, {}, "Unable to recover requested file: \\docs\\f.bin is not previewable");
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_preview(m_volume.report({c.file}), c.file.id, c.budget);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << core_error_display(got.error());
            EXPECT_EQ(got->size(), c.bytes.size());
            EXPECT_TRUE(*got == c.bytes);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(core_error_display(got.error()), c.error);
        }
    }
}

TEST_F(Preview, TheResultIsFoundBeforeTheVolumeIsOpenedAndJudgedAfter) {
    // Points the volume at a missing image, so opening it fails with ENOENT.
    ScanReport report = m_volume.report({testing::result("f", "f.bin", 0)});
    report.volume.id = m_cache / "gone.img";
    const std::string gone = "I/O error: No such file or directory (os error 2)";

    auto unknown = read_preview(report, "nope", 10);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(core_error_display(unknown.error()), "Unable to recover requested file: nope not in scan");

    // Size 0 would answer empty, but the volume is opened first and its error comes back.
    auto empty = read_preview(report, "f", 10);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(core_error_display(empty.error()), gone);

    report.results[0].quality = RecoveryQuality::Unsupported;
    // Quality is judged only after opening, so the volume error still comes first.
    auto unsupported = read_preview(report, "f", 10);
    ASSERT_FALSE(unsupported.ok());
    EXPECT_EQ(core_error_display(unsupported.error()), gone);
}

TEST_F(Preview, PreviewFileCapsTheBudgetAndTellsTruncation) {
    RecoverableFile small = testing::result("small", "s.txt", 10);
    small.resident_data = testing::bytes_of("0123456789");
    RecoverableFile short_runs = testing::result("short", "r.bin", 10000);
    short_runs.data_runs = {run_at(0, 1, 0, 4096)};
    RecoverableFile huge = testing::result("huge", "h.bin", 40 * kMiB);
    huge.data_runs = {sparse_run(0, 10240, 40 * kMiB)};
    ScanReport report = m_volume.report({small, short_runs, huge});

    struct Case {
        const char* id;
        uint64_t max_bytes;
        uint64_t length;
        bool truncated;
    };
    // small with 0 gives 0 of 10 bytes, which counts as truncated; short has size 10000 but its
    // runs give 4096; huge asks for everything and is capped at the 32 MiB ceiling of its 40 MiB
    // sparse run.
    const Case cases[] = {
        {"small", 4, 4, true},
        {"small", 10, 10, false},
        {"small", 0, 0, true},
        {"short", 1 << 20, 4096, true},
        {"huge", UINT64_MAX, kPreviewCeilingBytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.max_bytes));
        auto preview = preview_file(report, c.id, c.max_bytes);
        ASSERT_TRUE(preview.ok()) << core_error_display(preview.error());
        EXPECT_EQ(preview->file_id, c.id);
        EXPECT_EQ(preview->bytes.size(), c.length);
        EXPECT_EQ(preview->truncated, c.truncated);
    }
}

}  // namespace
}  // namespace bcx
