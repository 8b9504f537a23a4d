#include "recover/recover_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lznt1/lznt1_test_encoder.h"
#include "content/content_stats.h"
#include "ext/block_map.h"
#include "ext/ext_scan.h"
#include "fat/fat_results.h"
#include "recover/data_reader.h"
#include "recover/naming_gate.h"
#include "recover/output_guard.h"
#include "recover/output_names.h"
#include "recover/recovery_output.h"
#include "recover/test_support.h"
#include "records/size_bounds.h"
#include "scanner/snapshot_cache.h"
#include "tests/support/bind_mount.h"
#include "tests/support/failing_fsync_mount.h"
#include "tests/support/filling_medium.h"
#include "tests/support/loop_devices.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_run.h"

namespace bcx {
namespace {

using testing::concat;
using testing::pattern;
using testing::RegisteredVolume;
using testing::run_at;
using testing::slice;
using testing::sparse_run;
using testing::TempDir;

constexpr std::string_view kRefused = "Recovery output cannot be written to the source volume being scanned";
constexpr std::string_view kRefusedWhileRead =
    "Recovery output cannot be written to a volume that a running scan is reading; choose another folder or wait "
    "for that scan to end";

// The scanned volume, 64 KiB: varied bytes with a few regions that stand for cleared data.
constexpr uint64_t kZerosAt = 16384;       // 4,096 zero bytes
constexpr uint64_t kLettersAt = 20480;     // 2,048 bytes of 'A'
constexpr uint64_t kMostlyZeroAt = 24576;  // 8,192 bytes, the first 7,800 zero
constexpr uint64_t kCompressedAt = 32768;  // one LZNT1-compressed 8 KiB unit
constexpr uint64_t kVolumeBytes = 65536;

std::vector<uint8_t> unit_text() {
    std::vector<uint8_t> text;
    while (text.size() < 8192) {
        std::string_view line = "a line of a compressed document. ";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(8192);
    return text;
}

std::vector<uint8_t> volume_bytes() {
    std::vector<uint8_t> v = pattern(kVolumeBytes);
    std::fill_n(v.begin() + kZerosAt, 4096, 0);
    std::fill_n(v.begin() + kLettersAt, 2048, 'A');
    std::fill_n(v.begin() + kMostlyZeroAt, 7800, 0);
    std::vector<uint8_t> packed = testing::lznt1_compress(unit_text());
    EXPECT_LT(packed.size(), 4096u);
    std::copy(packed.begin(), packed.end(), v.begin() + kCompressedAt);
    return v;
}

RecoverableFile with_raw(RecoverableFile f, uint64_t offset, uint64_t length) {
    f.raw_offset = offset;
    f.raw_length = length;
    return f;
}

RecoverableFile with_runs(RecoverableFile f, std::vector<DataRun> runs) {
    f.data_runs = std::move(runs);
    return f;
}

std::string not_kept(const std::string& path) {
    return "Unable to recover requested file: " + path + " restored to degenerate content; output was not kept";
}

class RecoverFiles : public ::testing::Test {
protected:
    RecoverFiles() : m_bytes(volume_bytes()), m_volume(std::make_shared<MemoryDevice>(m_bytes), real(m_live.path())) {}

    static std::string real(const std::string& p) { return std::filesystem::canonical(p).string(); }
    std::string out_dir() const { return real(m_out.path()) + "/recovered"; }

    RecoveryBatch recover(std::vector<RecoverableFile> results, std::vector<std::string> ids) {
        auto batch = recover_files(m_volume.report(std::move(results)), ids, out_dir());
        EXPECT_TRUE(batch.ok()) << core_error_display(batch.error());
        return batch.ok() ? std::move(batch).value() : RecoveryBatch{};
    }

    std::vector<uint8_t> m_bytes;
    TempDir m_live;  // the scanned volume's mount point
    TempDir m_out;
    TempDir m_cache;
    RegisteredVolume m_volume;
};

// Recovery names the volume's end for a row with nothing inside by the note its format gave it.
TEST(PastVolumeEndNotes, EveryFormatsNoteIsKnownAndNoOther) {
    for (const std::string& note : {runs_past_volume_note(0), fmt::format(fmt::runtime(kExtMapPastVolumeNote), 0, 0),
                                    past_volume_end_note(4096, 0, true), past_volume_end_note(4096, 0, false)})
        EXPECT_TRUE(is_past_volume_end_note(note)) << note;
    for (const std::string& note : {impossible_size_note(1 << 20, 0), std::string(kExtNoMapNote),
                                    fmt::format(fmt::runtime(kExtMapMoreThanVolumeNote), 512, 0, 0)})
        EXPECT_FALSE(is_past_volume_end_note(note)) << note;
}

TEST_F(RecoverFiles, EachKindOfResult) {
    using testing::result;
    testing::write_file(m_cache / "snap.bin", testing::bytes_of("copy taken during the scan"));
    testing::write_file(m_live / "live.txt", testing::bytes_of("a live file"));
    testing::write_file(m_cache / "outside.txt", testing::bytes_of("not on the volume"));
    const std::vector<DataRun> three_runs = {run_at(0, 1, 4096, 4096), sparse_run(1, 1, 4096), run_at(2, 1, 8192, 4096)};
    const std::string sparse(kWarnSparseRun);

    struct Case {
        const char* name;
        RecoverableFile file;
        std::optional<std::vector<uint8_t>> content;  // what the output holds when it is kept
        std::vector<std::string> warnings;            // after the result's note
        RecoveryQuality quality = RecoveryQuality::Excellent;
        std::string error;       // otherwise the failure text
        bool file_left = false;  // whether a failed result leaves its partial output
    };
    std::vector<Case> cases;
    auto ok = [&](const char* name, RecoverableFile f, std::vector<uint8_t> content, std::vector<std::string> warnings = {},
                  RecoveryQuality q = RecoveryQuality::Excellent) {
        f.notes = {"note"};
        cases.push_back({name, std::move(f), std::move(content), std::move(warnings), q, {}, false});
    };
    auto fails = [&](const char* name, RecoverableFile f, std::string error, bool file_left = false) {
        f.notes = {"note"};
        cases.push_back({name, std::move(f), std::nullopt, {}, {}, std::move(error), file_left});
    };
    {
        RecoverableFile f = result("res", "res.txt", 5);
        f.resident_data = testing::bytes_of("hello");
        ok("resident data", f, testing::bytes_of("hello"));
        f.size = 3;
        ok("resident data longer than the size is written whole", f, testing::bytes_of("hello"));
    }
    ok("raw range", with_raw(result("raw", "raw.bin", 5000), 100, 5000), slice(m_bytes, 100, 5000));
    ok("raw range longer than the size is copied whole", with_raw(result("raw", "raw.bin", 3000), 100, 5000),
       slice(m_bytes, 100, 5000));
    ok("runs with a sparse run", with_runs(result("runs", "runs.doc", 12288), three_runs),
       concat({slice(m_bytes, 4096, 4096), std::vector<uint8_t>(4096, 0), slice(m_bytes, 8192, 4096)}), {sparse});
    ok("size smaller than the runs", with_runs(result("runs", "runs.doc", 5000), three_runs),
       concat({slice(m_bytes, 4096, 4096), std::vector<uint8_t>(904, 0)}), {sparse});
    // An output shorter than the size is at best part of the file.
    const std::string short_output(kWarnShortOutput);
    constexpr RecoveryQuality kPartial = RecoveryQuality::Partial;
    ok("runs shorter than the size", with_runs(result("runs", "runs.doc", 9000), {run_at(0, 1, 4096, 4096)}),
       slice(m_bytes, 4096, 4096), {short_output}, kPartial);
    {
        RecoverableFile f = with_runs(result("runs", "runs.doc", 9000), {run_at(0, 1, 4096, 4096)});
        f.quality = RecoveryQuality::OverwrittenRisk;
        ok("runs shorter than the size of a result at risk", f, slice(m_bytes, 4096, 4096), {short_output},
           RecoveryQuality::OverwrittenRisk);
    }
    // The medium ends the run, and the file: a later run would land at the wrong place.
    ok("run beyond the device end",
       with_runs(result("far", "far.bin", 12288),
                 {run_at(0, 1, 0, 4096), run_at(1, 1, kVolumeBytes - 100, 4096), run_at(2, 1, 4096, 4096)}),
       concat({slice(m_bytes, 0, 4096), slice(m_bytes, kVolumeBytes - 100, 100)}), {short_output}, kPartial);
    // One flipped bit in an exFAT DataLength: a 128 PiB run from cluster 1 of a 64 KiB volume.
    ok("a run of 128 PiB", with_runs(result("huge", "huge.docx", 1ull << 57), {run_at(0, 1ull << 45, 4096, 1ull << 57)}),
       slice(m_bytes, 4096, kVolumeBytes - 4096), {short_output}, kPartial);
    {
        RecoverableFile f = with_runs(result("cmp", "cmp.txt", 8192), {run_at(0, 1, kCompressedAt, 4096), sparse_run(1, 1, 4096)});
        f.compression_unit = 8192;
        ok("compressed unit", f, unit_text());
        f.size = 10000;
        // Past the last cluster a run covers the file has nothing more to give: short, not zeros.
        ok("compressed, size beyond the runs", f, unit_text(), {short_output}, kPartial);
        f.size = 1ull << 40;
        ok("compressed, a size of 1 TiB", f, unit_text(), {short_output}, kPartial);
        f.size = 8192;
        f.data_runs.clear();
        fails("compressed without runs", f, "Unable to recover requested file: \\docs\\cmp.txt has no readable data runs");
    }
    {
        RecoverableFile f = with_runs(result("snap", "snap.doc", 26), three_runs);
        f.snapshot_path = m_cache / "snap.bin";
        ok("snapshot present", f, testing::bytes_of("copy taken during the scan"), {std::string(kWarnFromSnapshot)});
        f.size = 4;
        ok("snapshot longer than the size: read from the runs", f, slice(m_bytes, 4096, 4),
           {"scan-time snapshot changed since the scan (26 bytes, the file has 4); read from the original data "
            "location instead"});
        f.size = 12288;
        f.snapshot_path = m_cache / "deleted-since.bin";
        ok("snapshot gone: read from the runs", f,
           concat({slice(m_bytes, 4096, 4096), std::vector<uint8_t>(4096, 0), slice(m_bytes, 8192, 4096)}), {sparse});
    }
    fails("no runs, size 0", result("empty", "empty.txt", 0),
          "Unable to recover requested file: No recoverable data found for \\docs\\empty.txt (the file record may have "
          "been cleared or reused); try Deep Scan and search by content");
    fails("no runs, size 4096", result("nodata", "nodata.txt", 4096),
          "Unable to recover requested file: \\docs\\nodata.txt has no readable data runs");
    {
        // Data that lies past the volume's end from its first byte: no file is written, and the
        // reason names the volume's end.
        RecoverableFile f = result("far", "far.bin", 4096);
        const std::string past = runs_past_volume_note(0);
        f.notes = {"note", past};
        cases.push_back({"no runs, data past the volume's end", f, std::nullopt, {}, {},
                         "Unable to recover requested file: \\docs\\far.bin has no data before the volume's end: " +
                             past});
        fails("runs starting past the device end",
              with_runs(result("far", "far.bin", 8192),
                        {run_at(0, 1, kVolumeBytes + 4096, 4096), run_at(1, 1, 4096, 4096)}),
              fmt::format("Unable to recover requested file: \\docs\\far.bin has no data before the volume's end: its "
                          "first data run starts at byte {}, and its partition (or image, or device) ends at byte {}",
                          kVolumeBytes + 4096, kVolumeBytes));
    }
    {
        RecoverableFile f = with_raw(result("uns", "uns.txt", 100), 0, 100);
        f.quality = RecoveryQuality::Unsupported;
        fails("unsupported", f, "Unable to recover requested file: \\docs\\uns.txt is not recoverable");
    }
    fails("all zero", with_raw(result("z", "z.bin", 2048), kZerosAt, 2048), not_kept("\\docs\\z.bin"));
    // A file of holes alone was never written: its zeros are its own, not cleared data.
    ok("holes alone", with_runs(result("h", "h.bin", 8192), {sparse_run(0, 2, 8192)}), std::vector<uint8_t>(8192, 0),
       {sparse});
    fails("zeros read beside a hole",
          with_runs(result("zh", "zh.bin", 4096), {sparse_run(0, 1, 2048), run_at(1, 1, kZerosAt, 2048)}), not_kept("\\docs\\zh.bin"));
    ok("1,023 bytes of one letter", with_raw(result("a", "a.txt", 1023), kLettersAt, 1023), std::vector<uint8_t>(1023, 'A'));
    fails("1,024 bytes of one letter", with_raw(result("a", "a.txt", 1024), kLettersAt, 1024), not_kept("\\docs\\a.txt"));
    {
        RecoverableFile f = with_raw(result("mz", "mz.bin", 8192), kMostlyZeroAt, 8192);
        f.quality = RecoveryQuality::Partial;
        ok("mostly zero", f, slice(m_bytes, kMostlyZeroAt, 8192), {std::string(kWarnMostlyZero)},
           RecoveryQuality::OverwrittenRisk);
    }
    {
        // The zeros of a file's holes are its own: a sparse file recovered exact is not at risk for
        // them. Bytes read that are mostly zero still are, holes or not.
        constexpr uint64_t kHole = 1 << 20;
        const std::vector<uint8_t> hole(kHole, 0);
        RecoverableFile f = with_runs(
            result("vhd", "disk.vhd", 8192 + kHole),
            {run_at(0, 1, 4096, 4096), sparse_run(1, kHole / 4096, kHole), run_at(1 + kHole / 4096, 1, 8192, 4096)});
        ok("mostly holes", f, concat({slice(m_bytes, 4096, 4096), hole, slice(m_bytes, 8192, 4096)}), {sparse});
        f.data_runs = {sparse_run(0, kHole / 4096, kHole), run_at(kHole / 4096, 2, kMostlyZeroAt, 8192)};
        ok("mostly zero bytes read after a hole", f, concat({hole, slice(m_bytes, kMostlyZeroAt, 8192)}),
           {sparse, std::string(kWarnMostlyZero)}, RecoveryQuality::OverwrittenRisk);
    }
    {
        RecoverableFile f = result("part", "part.bin", 300);
        f.quality = RecoveryQuality::Partial;
        ok("quality kept", with_raw(f, 0, 300), slice(m_bytes, 0, 300), {}, RecoveryQuality::Partial);
    }
    {
        RecoverableFile f = result("live", "live.txt", 11);
        f.source = DiscoverySource::LiveCopy;
        f.path = m_live / "live.txt";
        ok("live copy", f, testing::bytes_of("a live file"));
        f.size = 4;  // the file grew after the scan
        ok("live copy longer than the size is copied whole", f, testing::bytes_of("a live file"));
        f.path = m_live / "../" + std::filesystem::path(m_cache.path()).filename().string() + "/outside.txt";
        fails("live copy outside the volume", f,
              "Unable to recover requested file: " + f.path + " lies outside the scanned volume");
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out_dir());
        RecoveryBatch batch = recover({c.file}, {c.file.id});
        const std::string expected_output = out_dir() + "/" + c.file.name;
        if (c.content) {
            ASSERT_EQ(batch.recovered.size(), 1u);
            ASSERT_TRUE(batch.failed.empty()) << batch.failed[0].error;
            const RecoveredFile& r = batch.recovered[0];
            EXPECT_EQ(r.file_id, c.file.id);
            EXPECT_EQ(r.source_path, c.file.path);
            EXPECT_EQ(r.output_path, expected_output);
            EXPECT_EQ(r.bytes_written, c.content->size());
            auto on_disk = testing::read_file(expected_output);
            ASSERT_TRUE(on_disk.has_value());
            EXPECT_EQ(*on_disk, *c.content);
            EXPECT_EQ(r.sha256, testing::sha256_hex(*on_disk));
            std::vector<std::string> warnings{"note"};
            warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
            EXPECT_EQ(r.warnings, warnings);
            EXPECT_EQ(r.quality, c.quality);
        } else {
            ASSERT_TRUE(batch.recovered.empty());
            ASSERT_EQ(batch.failed.size(), 1u);
            EXPECT_EQ(batch.failed[0], (RecoveryFailure{c.file.id, c.file.path, c.file.name, c.error}));
            EXPECT_EQ(testing::exists(expected_output), c.file_left);
        }
    }
}

// A real full disk: a 16 KiB tmpfs, mounted as root. Every file left there is named by the reply.
TEST_F(RecoverFiles, AFullDiskLeavesNoFileTheReplyDoesNotName) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string mount = real(m_out.path()) + "/small";
    std::filesystem::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount};

    std::vector<RecoverableFile> results;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        const std::string id = "r" + std::to_string(i);
        results.push_back(with_raw(testing::result(id, id + ".bin", 12288), 0, 12288));
        ids.push_back(id);
    }
    auto batch = recover_files(m_volume.report(results), ids, mount);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size() + batch->failed.size(), 4u);
    ASSERT_FALSE(batch->failed.empty());

    std::vector<std::string> named;  // what the reply says is in the folder
    for (const auto& r : batch->recovered) {
        EXPECT_EQ(std::filesystem::file_size(r.output_path), r.bytes_written);
        named.push_back(r.output_path);
    }
    for (const auto& f : batch->failed) {
        EXPECT_TRUE(f.error.starts_with("I/O error: No space left on device (os error 28)")) << f.error;
        const size_t kept = f.error.find("; the partial file ");
        if (kept == std::string::npos) continue;
        // A partial file keeps the name that says it is unfinished.
        const std::string prefix = mount + "/" + "." + f.name + "." + std::to_string(::getpid()) + "-";
        const size_t path_at = kept + std::string_view("; the partial file ").size();
        const std::string path = f.error.substr(path_at, f.error.find(" (", path_at) - path_at);
        EXPECT_TRUE(path.starts_with(prefix) && path.ends_with(".partial")) << path;
        EXPECT_EQ(f.error.substr(kept), "; the partial file " + path + " (" +
                                            std::to_string(std::filesystem::file_size(path)) + " bytes) was kept");
        named.push_back(path);
    }
    std::vector<std::string> present;
    for (const auto& e : std::filesystem::directory_iterator(mount)) present.push_back(e.path().string());
    std::sort(named.begin(), named.end());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, named);
}

// How many files the batch announced, and each id's turn.
class IdTurns final : public RecoveryObserver {
public:
    void batch_started(uint64_t files, uint64_t) override { announced = files; }
    void file_started(const std::string& name, uint64_t) override { started.push_back(name); }
    void file_written(uint64_t) override {}
    void file_finished() override { ++finished; }
    uint64_t announced = 0;
    std::vector<std::string> started;
    uint64_t finished = 0;
};

// An id given again is the same row: it is written once, answered once and counted once, however
// often it is given, wherever the repeats fall.
TEST_F(RecoverFiles, RepeatedAndUnknownIds) {
    struct Case {
        const char* what;
        std::vector<std::string> ids;
        std::vector<std::string> started;  // the names the progress shows, in turn
        bool missing_fails;
    };
    const Case cases[] = {
        {"a, missing, a", {"a", "missing", "a"}, {"photo.jpg", "missing"}, true},
        {"a given 40 times", std::vector<std::string>(40, "a"), {"photo.jpg"}, false},
        {"missing, a, missing, a", {"missing", "a", "missing", "a"}, {"missing", "photo.jpg"}, true},
    };
    RecoverableFile a = with_raw(testing::result("a", "photo.jpg", 500), 0, 500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(out_dir());
        IdTurns turns;
        auto batch = recover_files(m_volume.report({a}), c.ids, out_dir(), &turns);
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        ASSERT_EQ(batch->recovered.size(), 1u);
        EXPECT_EQ(batch->recovered[0].output_path, out_dir() + "/photo.jpg");
        EXPECT_EQ(testing::read_file(out_dir() + "/photo.jpg"), slice(m_bytes, 0, 500));
        const std::vector<RecoveryFailure> missing = {{"missing", "", "missing", "missing not in scan"}};
        EXPECT_EQ(batch->failed, c.missing_fails ? missing : std::vector<RecoveryFailure>{});
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out_dir())) ++entries;
        EXPECT_EQ(entries, 1u);
        EXPECT_EQ(turns.announced, c.started.size());
        EXPECT_EQ(turns.started, c.started);
        EXPECT_EQ(turns.finished, c.started.size());
    }
}

// Ids are answered in the order they first appear, each by the first row that has it.
TEST_F(RecoverFiles, IdsInTheirOrderEachByItsFirstRow) {
    const std::vector<RecoverableFile> rows = {with_raw(testing::result("a", "photo.jpg", 500), 0, 500),
                                               with_raw(testing::result("b", "notes.txt", 700), 1000, 700),
                                               with_raw(testing::result("a", "other.jpg", 300), 2000, 300)};
    std::filesystem::remove_all(out_dir());
    RecoveryBatch batch = recover(rows, {"b", "a", "gone", "a", "b"});
    std::vector<std::string> named;
    for (const RecoveredFile& r : batch.recovered) named.push_back(r.output_path.substr(out_dir().size() + 1));
    EXPECT_EQ(named, (std::vector<std::string>{"notes.txt", "photo.jpg"}));
    EXPECT_EQ(testing::read_file(out_dir() + "/photo.jpg"), slice(m_bytes, 0, 500));
    EXPECT_EQ(batch.failed, std::vector<RecoveryFailure>{(RecoveryFailure{"gone", "", "gone", "gone not in scan"})});
}

// Fewer bytes than the result's size are part of the file, whichever way they were read: rated at
// most Partial, with the warning that says why (once, also when a note already says it).
TEST_F(RecoverFiles, AShortOutputIsAtMostPartialWhateverGaveIt) {
    using testing::result;
    testing::write_file(m_cache / "snap.bin", testing::bytes_of("copy taken during the scan"));
    testing::write_file(m_live / "live.txt", testing::bytes_of("a live file"));
    const std::string short_output(kWarnShortOutput);
    constexpr RecoveryQuality kExcellent = RecoveryQuality::Excellent;
    constexpr RecoveryQuality kPartial = RecoveryQuality::Partial;
    constexpr RecoveryQuality kAtRisk = RecoveryQuality::OverwrittenRisk;

    struct Case {
        const char* name;
        RecoverableFile file;
        uint64_t bytes;                     // written
        std::vector<std::string> warnings;  // all of them, notes first
        RecoveryQuality quality;
    };
    std::vector<Case> cases;
    {
        RecoverableFile f = result("res", "res.txt", 5000);
        f.resident_data = testing::bytes_of("hello");
        cases.push_back({"resident data", f, 5, {short_output}, kPartial});
        f.size = 5;
        cases.push_back({"resident data, whole", f, 5, {}, kExcellent});
        f.size = 5000;
        f.quality = kAtRisk;
        cases.push_back({"resident data of a result at risk", f, 5, {short_output}, kAtRisk});
        f.quality = kExcellent;
        f.notes = {short_output};
        cases.push_back({"resident data, a note says it already", f, 5, {short_output}, kPartial});
    }
    {
        RecoverableFile f = result("snap", "snap.doc", 12288);
        f.snapshot_path = m_cache / "snap.bin";
        cases.push_back({"snapshot",
                         f,
                         26,
                         {"scan-time snapshot changed since the scan (26 bytes, the file has 12288); only as many "
                          "bytes as the file has were taken from it, as part of the file",
                          std::string(kWarnFromSnapshot), short_output},
                         kPartial});
    }
    {
        RecoverableFile f = result("live", "live.txt", 5000);
        f.source = DiscoverySource::LiveCopy;
        f.path = m_live / "live.txt";
        cases.push_back({"live copy that shrank since the scan", f, 11, {short_output}, kPartial});
    }
    cases.push_back({"raw range", with_raw(result("raw", "raw.bin", 5000), 100, 300), 300, {short_output}, kPartial});
    cases.push_back({"runs", with_runs(result("runs", "runs.doc", 9000), {run_at(0, 1, 4096, 4096)}), 4096,
                     {short_output}, kPartial});
    {
        RecoverableFile f = with_runs(result("cmp", "cmp.txt", 10000), {run_at(0, 1, kCompressedAt, 4096), sparse_run(1, 1, 4096)});
        f.compression_unit = 8192;
        cases.push_back({"compressed", f, 8192, {short_output}, kPartial});
    }
    {
        RecoverableFile f = with_runs(result("sp", "sparse.doc", 8192), {run_at(0, 1, 4096, 4096), sparse_run(1, 1, 4096)});
        cases.push_back({"runs ending in a sparse run, whole", f, 8192, {std::string(kWarnSparseRun)}, kExcellent});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out_dir());
        RecoveryBatch batch = recover({c.file}, {c.file.id});
        ASSERT_EQ(batch.recovered.size(), 1u) << (batch.failed.empty() ? "" : batch.failed[0].error);
        const RecoveredFile& r = batch.recovered[0];
        EXPECT_EQ(r.bytes_written, c.bytes);
        EXPECT_EQ(testing::read_file(r.output_path)->size(), c.bytes);
        EXPECT_EQ(r.warnings, c.warnings);
        EXPECT_EQ(r.quality, c.quality);
    }
}

// The scan keeps a copy only when it took all of a file's bytes, so a copy of another size has
// changed since and is not the file: the volume is read as if there were no copy. A result with
// nothing on the volume takes at most its size from the copy, and that as part of the file.
TEST_F(RecoverFiles, ASnapshotChangedSinceTheScanIsNotHandedOutAsTheFile) {
    const std::vector<uint8_t> copy = testing::bytes_of("copy taken during the scan");
    const std::vector<uint8_t> grown = concat({copy, pattern(5000)});
    const std::vector<uint8_t> cut = slice(copy, 0, 10);
    const std::string from_snapshot(kWarnFromSnapshot);
    const std::string short_output(kWarnShortOutput);
    auto changed = [](uint64_t now, std::string_view then) {
        return "scan-time snapshot changed since the scan (" + std::to_string(now) + " bytes, the file has " +
               std::string(then) + ")";
    };
    const std::string from_volume = "; read from the original data location instead";
    const std::string in_part = "; only as many bytes as the file has were taken from it, as part of the file";
    const RecoverableFile on_volume = with_runs(testing::result("snap", "snap.doc", 26), {run_at(0, 1, 4096, 4096)});
    const RecoverableFile copy_only = testing::result("snap", "snap.doc", 26);
    constexpr RecoveryQuality kExcellent = RecoveryQuality::Excellent;
    constexpr RecoveryQuality kPartial = RecoveryQuality::Partial;

    struct Case {
        const char* name;
        RecoverableFile file;
        std::vector<uint8_t> snapshot;  // as it is at recovery
        std::vector<uint8_t> content;
        std::vector<std::string> warnings;
        RecoveryQuality quality;
    };
    const Case cases[] = {
        {"as the scan wrote it", on_volume, copy, copy, {from_snapshot}, kExcellent},
        {"grown by 5,000 bytes", on_volume, grown, slice(m_bytes, 4096, 26), {changed(5026, "26") + from_volume},
         kExcellent},
        {"cut short", on_volume, cut, slice(m_bytes, 4096, 26), {changed(10, "26") + from_volume}, kExcellent},
        {"grown, nothing on the volume", copy_only, grown, copy, {changed(5026, "26") + in_part, from_snapshot},
         kPartial},
        {"cut short, nothing on the volume", copy_only, cut, cut,
         {changed(10, "26") + in_part, from_snapshot, short_output}, kPartial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out_dir());
        testing::write_file(m_cache / "snap.bin", c.snapshot);
        RecoverableFile f = c.file;
        f.snapshot_path = m_cache / "snap.bin";
        RecoveryBatch batch = recover({f}, {f.id});
        ASSERT_EQ(batch.recovered.size(), 1u) << (batch.failed.empty() ? "" : batch.failed[0].error);
        const RecoveredFile& r = batch.recovered[0];
        EXPECT_EQ(testing::read_file(r.output_path), c.content);
        EXPECT_EQ(r.bytes_written, c.content.size());
        EXPECT_EQ(r.sha256, testing::sha256_hex(c.content));
        EXPECT_EQ(r.warnings, c.warnings);
        EXPECT_EQ(r.quality, c.quality);
        EXPECT_EQ(testing::read_file(m_cache / "snap.bin"), c.snapshot);
    }
}

// The program's snapshot cache is never an output folder, by whatever path it is reached; a
// folder is judged before any of it is made, so nothing new appears in the cache.
TEST_F(RecoverFiles, TheSnapshotCacheIsNeverTheOutputFolder) {
    TempDir home;
    testing::ScopedEnv cache_home("XDG_CACHE_HOME", real(home.path()));
    const std::string root = snapshot_root_dir();
    const std::string scan = root + "/scan-1700000000000";
    ASSERT_TRUE(std::filesystem::create_directories(scan));
    testing::write_file(scan + "/0123456789abcdef-a.bin", {1, 2, 3});
    ASSERT_EQ(::symlink(root.c_str(), (m_out / "to-cache").c_str()), 0);
    ASSERT_EQ(::symlink(scan.c_str(), (m_out / "to-scan").c_str()), 0);
    const std::string bound = m_out / "bound";
    std::filesystem::create_directory(bound);
    const testing::ScopedBindMount bind(scan, bound);
    const bool bind_mounted = bind.mounted();

    struct Case {
        const char* name;
        std::string folder;
        bool refused;
    };
    std::vector<Case> cases = {
        {"the cache root", root, true},
        {"a scan's folder", scan, true},
        {"a new folder in a scan's folder", scan + "/out/deeper", true},
        {"through a link to the cache", m_out / "to-cache/scan-1700000000000/out", true},
        {"through a link to a scan's folder", m_out / "to-scan", true},
        {"the program's folder above the cache", home / "brindlecrest/recovered", false},
    };
    if (bind_mounted) cases.push_back({"a bind mount of a scan's folder", bound + "/out", true});
    RecoverableFile a = with_raw(testing::result("a", "a.bin", 10), 0, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = recover_files(m_volume.report({a}), std::vector<std::string>{"a"}, c.folder);
        if (c.refused) {
            ASSERT_FALSE(batch.ok());
            EXPECT_EQ(core_error_display(batch.error()), std::string(kRecoveryIntoSnapshotCache) + c.folder);
        } else {
            ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
            EXPECT_EQ(batch->recovered.size(), 1u);
        }
    }
    std::vector<std::string> in_cache;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) in_cache.push_back(e.path().string());
    EXPECT_EQ(in_cache, (std::vector<std::string>{scan, scan + "/0123456789abcdef-a.bin"}));
}

TEST_F(RecoverFiles, OutputPathsNameTheResolvedFolder) {
    ASSERT_TRUE(std::filesystem::create_directory(m_out / "target"));
    ASSERT_EQ(::symlink((m_out / "target").c_str(), (m_out / "link").c_str()), 0);
    RecoverableFile a = with_raw(testing::result("a", "a.bin", 500), 0, 500);
    auto batch = recover_files(m_volume.report({a}), std::vector<std::string>{"a"}, m_out / "link/new/out");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 1u);
    const std::string expected = real(m_out.path()) + "/target/new/out/a.bin";
    EXPECT_EQ(batch->recovered[0].output_path, expected);
    EXPECT_EQ(testing::read_file(expected), slice(m_bytes, 0, 500));
}

// Where "new/.." leads depends on whether "new" is a link, and on folders not made yet: the path is
// refused as export refuses it, before anything is created.
TEST_F(RecoverFiles, DotDotInTheOutputPathIsRefused) {
    ASSERT_TRUE(std::filesystem::create_directory(m_out / "target"));
    ASSERT_EQ(::symlink((m_out / "target").c_str(), (m_out / "link").c_str()), 0);
    RecoverableFile a = with_raw(testing::result("a", "a.bin", 500), 0, 500);
    for (const std::string folder : {m_out / "link/new/../out", m_out / "link/..", m_out / "../x", m_out / "a/../../b"}) {
        SCOPED_TRACE(folder);
        auto batch = recover_files(m_volume.report({a}), std::vector<std::string>{"a"}, folder);
        ASSERT_FALSE(batch.ok());
        EXPECT_EQ(core_error_display(batch.error()), "An output path may not contain \"..\": " + folder);
    }
    EXPECT_FALSE(testing::exists(m_out / "target/new"));
    EXPECT_FALSE(testing::exists(m_out / "target/out"));
    EXPECT_FALSE(testing::exists(m_out / "out"));
    // Names that only look alike are names.
    auto batch = recover_files(m_volume.report({a}), std::vector<std::string>{"a"}, m_out / "..a/b../...");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_TRUE(testing::exists(m_out / "..a/b../.../a.bin"));
}

// A sparse run is a hole in the output: 64 MiB of it take no disk, and still read as zeros.
TEST_F(RecoverFiles, SparseRunsAreWrittenAsHoles) {
    constexpr uint64_t kHole = 64ull << 20;
    RecoverableFile f = with_runs(testing::result("sp", "sparse.vhd", kHole + 8192),
                                  {run_at(0, 1, 4096, 4096), sparse_run(1, kHole / 4096, kHole), run_at(1, 1, 8192, 4096)});
    RecoveryBatch batch = recover({f}, {"sp"});
    ASSERT_EQ(batch.recovered.size(), 1u) << (batch.failed.empty() ? "" : batch.failed[0].error);
    const std::string out = out_dir() + "/sparse.vhd";
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kHole + 8192);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
    auto on_disk = testing::read_file(out);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(slice(*on_disk, 0, 4096), slice(m_bytes, 4096, 4096));
    EXPECT_EQ(std::count(on_disk->begin() + 4096, on_disk->end() - 4096, 0), static_cast<std::ptrdiff_t>(kHole));
    EXPECT_EQ(slice(*on_disk, kHole + 4096, 4096), slice(m_bytes, 8192, 4096));
    EXPECT_EQ(batch.recovered[0].sha256, testing::sha256_hex(*on_disk));
    EXPECT_EQ(batch.recovered[0].bytes_written, kHole + 8192);

    // A file that ends in a hole still has its full length.
    f.data_runs.pop_back();
    f.size = kHole + 4096;
    batch = recover({f}, {"sp"});
    ASSERT_EQ(batch.recovered.size(), 1u);
    ASSERT_EQ(::stat(batch.recovered[0].output_path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kHole + 4096);
}

// A device that throws on reads from one offset on, as a library might when memory runs out.
class ThrowingDevice : public MemoryDevice {
public:
    ThrowingDevice(std::vector<uint8_t> bytes, uint64_t from) : MemoryDevice(std::move(bytes)), m_from(from) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset + out.size() > m_from) throw std::length_error("vector::_M_default_append");
        return MemoryDevice::read_exact(offset, out);
    }

private:
    uint64_t m_from;
};

// One file that throws fails alone: the files before and after it are recovered, and the partial
// file it leaves is named in its failure.
TEST_F(RecoverFiles, OneFileThatThrowsFailsAlone) {
    std::vector<uint8_t> bytes = volume_bytes();
    RegisteredVolume volume(std::make_shared<ThrowingDevice>(bytes, kCompressedAt + 12288), real(m_live.path()));
    // Two stored compression units: the first is written, reading the second throws.
    RecoverableFile thrower = with_runs(testing::result("t", "t.bin", 16384), {run_at(0, 4, kCompressedAt + 4096, 16384)});
    thrower.compression_unit = 8192;
    const std::vector<RecoverableFile> results = {with_raw(testing::result("a", "a.bin", 500), 0, 500), thrower,
                                                  with_raw(testing::result("b", "b.bin", 700), 1000, 700)};
    auto batch = recover_files(volume.report(results), std::vector<std::string>{"a", "t", "b"}, out_dir());
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 2u);
    EXPECT_EQ(batch->recovered[0].output_path, out_dir() + "/a.bin");
    EXPECT_EQ(batch->recovered[1].output_path, out_dir() + "/b.bin");
    ASSERT_EQ(batch->failed.size(), 1u);
    const std::string partial = out_dir() + "/" + unfinished_output_name("t.bin", ::getpid(), 1);
    EXPECT_EQ(batch->failed[0].error, "Unable to recover requested file: vector::_M_default_append; the partial file " +
                                          partial + " (8192 bytes) was kept");
    EXPECT_EQ(testing::read_file(partial), slice(bytes, kCompressedAt + 4096, 8192));
    EXPECT_FALSE(testing::exists(out_dir() + "/t.bin"));
}

// Looks into the output folder each time a file has bytes written.
class FolderWatch final : public RecoveryObserver {
public:
    explicit FolderWatch(std::string folder) : m_folder(std::move(folder)) {}
    void batch_started(uint64_t, uint64_t) override {}
    void file_started(const std::string& name, uint64_t) override { m_current = name; }
    void file_written(uint64_t) override {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        seen.emplace_back(m_current, std::move(names));
        if (m_current == stop_at) stop.request_stop();
    }
    void file_finished() override {}

    std::vector<std::pair<std::string, std::vector<std::string>>> seen;  // the file written, the folder
    std::string stop_at;  // the file whose first write sets `stop`
    StopFlag stop = new_stop_flag();

private:
    std::string m_folder;
    std::string m_current;
};

// A file is written under a name that says it is unfinished: one a kill leaves behind is never
// taken for a recovered file. It takes its own name, chosen among those already there, when done.
TEST_F(RecoverFiles, AFileBeingWrittenHasOnlyAnUnfinishedName) {
    ASSERT_TRUE(std::filesystem::create_directories(out_dir()));
    testing::write_file(out_dir() + "/photo.jpg", testing::bytes_of("older"));
    RecoverableFile a = with_raw(testing::result("a", "photo.jpg", 5000), 0, 5000);
    RecoverableFile b = with_runs(testing::result("b", "notes.txt", 9000), {run_at(0, 1, 4096, 4096)});
    FolderWatch watch(out_dir());
    auto batch = recover_files(m_volume.report({a, b}), std::vector<std::string>{"a", "b"}, out_dir(), &watch);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 2u);
    EXPECT_EQ(batch->recovered[0].output_path, out_dir() + "/photo (1).jpg");
    EXPECT_EQ(batch->recovered[1].output_path, out_dir() + "/notes.txt");

    const std::string a_unfinished = unfinished_output_name("photo.jpg", ::getpid(), 0);
    const std::string b_unfinished = unfinished_output_name("notes.txt", ::getpid(), 1);
    ASSERT_FALSE(watch.seen.empty());
    // Both are in one flush group: the first takes its name with the second, once both are on the medium.
    for (const auto& [file, names] : watch.seen) {
        SCOPED_TRACE(file);
        if (file == "photo.jpg") EXPECT_EQ(names, (std::vector<std::string>{a_unfinished, "photo.jpg"}));
        if (file == "notes.txt") EXPECT_EQ(names, (std::vector<std::string>{b_unfinished, a_unfinished, "photo.jpg"}));
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out_dir())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "photo (1).jpg", "photo.jpg"}));
    EXPECT_EQ(testing::read_file(out_dir() + "/photo (1).jpg"), slice(m_bytes, 0, 5000));
    EXPECT_EQ(testing::read_file(out_dir() + "/photo.jpg"), testing::bytes_of("older"));
}

// A stop removes the file being written; it and the ids after it fail as stopped. A file written
// whole before the stop takes no name after it: it keeps its unfinished name, said in its failure.
TEST_F(RecoverFiles, AStopRemovesTheFileBeingWritten) {
    constexpr uint64_t kHole = 64ull << 20;  // written in several pieces
    RecoverableFile a = with_raw(testing::result("a", "a.bin", 500), 0, 500);
    RecoverableFile b = with_runs(testing::result("b", "b.vhd", kHole + 4096), {run_at(0, 1, 4096, 4096), sparse_run(1, kHole / 4096, kHole)});
    RecoverableFile c = with_raw(testing::result("c", "c.bin", 700), 1000, 700);
    ASSERT_TRUE(std::filesystem::create_directories(out_dir()));
    FolderWatch watch(out_dir());
    watch.stop_at = "b.vhd";
    auto batch = recover_files(m_volume.report({a, b, c}), std::vector<std::string>{"a", "b", "c"}, out_dir(), &watch,
                               watch.stop);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_TRUE(batch->recovered.empty());
    const std::string stopped(kRecoveryStopped);
    const std::string a_unfinished = unfinished_output_name("a.bin", ::getpid(), 0);
    EXPECT_EQ(batch->failed,
              (std::vector<RecoveryFailure>{
                  {"b", b.path, "b.vhd", stopped},
                  {"c", c.path, "c.bin", stopped},
                  {"a", a.path, "a.bin",
                   stopped + "; the file " + out_dir() + "/" + a_unfinished + " (500 bytes) was kept under its unfinished name"}}));
    // The stop came while b was being written, before a's flush gave it its name.
    ASSERT_FALSE(watch.seen.empty());
    EXPECT_EQ(watch.seen.back().first, "b.vhd");
    EXPECT_EQ(watch.seen.back().second, (std::vector<std::string>{unfinished_output_name("a.bin", ::getpid(), 0),
                                                                   unfinished_output_name("b.vhd", ::getpid(), 1)}));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out_dir())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{a_unfinished});
    EXPECT_EQ(testing::read_file(out_dir() + "/" + a_unfinished), slice(m_bytes, 0, 500));
}

// Tries to start a scan of the output folder's file system at each step of a batch.
class ScanAttempts final : public RecoveryObserver {
public:
    ScanAttempts(MediaGuard& guard, dev_t output_dev) : m_guard(guard) { m_medium.block = output_dev; }
    void batch_started(uint64_t, uint64_t) override { attempt(); }
    void file_started(const std::string&, uint64_t) override { attempt(); }
    void file_written(uint64_t) override { attempt(); }
    void file_finished() override { attempt(); }

    std::vector<std::string> answers;  // what each attempt was told; "" when it was let in

private:
    void attempt() {
        auto reading = m_guard.begin_reading(m_medium, SystemRoot());
        answers.push_back(reading.ok() ? "" : core_error_display(reading.error()));
    }
    MediaGuard& m_guard;
    ScannedMedium m_medium;
};

// A recovery holds its output's file system from its first check to its last file: a scan of it
// started at any moment in between is refused, naming the recovery, and one started after it is let
// in. A recovery into a file system a scan reads is refused before anything is made there, saying
// that a running scan reads it (the report's own volume is elsewhere).
TEST_F(RecoverFiles, NoScanOfTheOutputStartsWhileABatchRuns) {
    ASSERT_TRUE(std::filesystem::create_directories(out_dir()));
    struct stat folder;
    ASSERT_EQ(::stat(out_dir().c_str(), &folder), 0);
    RecoverableFile a = with_raw(testing::result("a", "a.bin", 5000), 0, 5000);
    RecoverableFile b = with_runs(testing::result("b", "b.bin", 9000), {run_at(0, 1, 4096, 4096)});
    MediaGuard guard;
    ScanAttempts attempts(guard, folder.st_dev);
    const std::string out = out_dir() + "/batch";
    auto batch = recover_files(m_volume.report({a, b}), std::vector<std::string>{"a", "b"}, out, &attempts,
                               std::nullopt, &guard);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_EQ(batch->recovered.size(), 2u);
    ASSERT_GE(attempts.answers.size(), 6u);
    for (const std::string& answer : attempts.answers)
        EXPECT_EQ(answer, "This volume cannot be scanned while the program writes recovered files to " + out +
                              "; scan it once that has ended");
    ScannedMedium output;
    output.block = folder.st_dev;
    {
        auto reading = guard.begin_reading(output, SystemRoot());
        ASSERT_TRUE(reading.ok());
        auto refused = recover_files(m_volume.report({a}), std::vector<std::string>{"a"}, out_dir() + "/later",
                                     nullptr, std::nullopt, &guard);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(core_error_display(refused.error()), kRefusedWhileRead);
        EXPECT_FALSE(testing::exists(out_dir() + "/later"));
    }
}

std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A flat output folder takes many files of one name (desktop.ini from many folders): each is
// recovered under a name of its own with its own bytes, in one sync group or several, and whatever
// an earlier run of the same pid left there (unfinished files, older outputs) stays as it was.
TEST_F(RecoverFiles, ManyFilesOfOneNameAreEachRecovered) {
    struct Case {
        size_t files;
        size_t leftovers;  // unfinished files of this pid, numbered from 0, and two older outputs
    };
    const Case cases[] = {{1, 0}, {100, 0}, {101, 0}, {129, 0}, {300, 0}, {129, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.leftovers) + " left over");
        std::filesystem::remove_all(out_dir());
        ASSERT_TRUE(std::filesystem::create_directories(out_dir()));
        std::vector<std::string> foreign;
        for (size_t i = 0; i < c.leftovers; ++i)
            foreign.push_back(unfinished_output_name("desktop.ini", ::getpid(), i));
        if (c.leftovers > 0) foreign.insert(foreign.end(), {"desktop.ini", "desktop (1).ini"});
        for (const std::string& name : foreign) testing::write_file(out_dir() + "/" + name, testing::bytes_of("older"));

        std::vector<RecoverableFile> rows;
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.files; ++i) {
            const std::vector<uint8_t> text = testing::bytes_of("[.ShellClassInfo]\nIconIndex=" + std::to_string(i));
            RecoverableFile row = testing::result("d" + std::to_string(i), "desktop.ini", text.size());
            row.resident_data = text;
            rows.push_back(std::move(row));
            ids.push_back(rows.back().id);
        }
        RecoveryBatch batch = recover(rows, ids);
        EXPECT_TRUE(batch.failed.empty()) << batch.failed.size() << " failed, first: " << batch.failed[0].error;
        ASSERT_EQ(batch.recovered.size(), c.files);
        std::vector<std::string> expected = foreign;
        for (size_t i = 0; i < c.files; ++i) {
            const RecoveredFile& r = batch.recovered[i];
            EXPECT_EQ(r.file_id, ids[i]);
            EXPECT_EQ(testing::read_file(r.output_path), rows[i].resident_data) << r.output_path;
            expected.push_back(r.output_path.substr(out_dir().size() + 1));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end()) << "two files share a name";
        EXPECT_EQ(entries_of(out_dir()), expected);
        for (const std::string& name : foreign)
            EXPECT_EQ(testing::read_file(out_dir() + "/" + name), testing::bytes_of("older")) << name;
    }
}

TEST_F(RecoverFiles, ExistingFilesAreNeverOverwritten) {
    ASSERT_TRUE(std::filesystem::create_directories(out_dir()));
    testing::write_file(out_dir() + "/photo.jpg", testing::bytes_of("precious"));
    ASSERT_EQ(::symlink((m_cache / "target").c_str(), (out_dir() + "/photo (1).jpg").c_str()), 0);
    RecoverableFile a = with_raw(testing::result("a", "photo.jpg", 500), 0, 500);
    RecoverableFile hostile = with_raw(testing::result("h", "../../escape.txt", 500), 0, 500);

    RecoveryBatch batch = recover({a, hostile}, {"a", "h"});
    ASSERT_EQ(batch.recovered.size(), 2u);
    EXPECT_EQ(batch.recovered[0].output_path, out_dir() + "/photo (2).jpg");
    EXPECT_EQ(batch.recovered[1].output_path, out_dir() + "/_.._escape.txt");
    EXPECT_EQ(testing::read_file(out_dir() + "/photo.jpg"), testing::bytes_of("precious"));
    EXPECT_FALSE(testing::exists(m_cache / "target"));
    EXPECT_FALSE(testing::exists(m_out / "escape.txt"));
}

TEST_F(RecoverFiles, WholeCallFailures) {
    testing::write_file(m_out / "a-file", {1});
    VolumeInfo missing_volume = m_volume.volume();
    missing_volume.id = m_out / "no-such-image.img";
    VolumeInfo unsupported = m_volume.volume();
    unsupported.is_read_only_scan_supported = false;

    struct Case {
        const char* name;
        VolumeInfo volume;
        std::string folder;
        std::string error;
        bool folder_made;
    };
    const Case cases[] = {
        {"empty folder", m_volume.volume(), "", "I/O error: no output folder given", false},
        {"folder inside the mount point", m_volume.volume(), m_live / "out", std::string(kRefused), false},
        {"a file in the way", m_volume.volume(), m_out / "a-file/sub", "I/O error: Not a directory (os error 20)", false},
        {"volume that cannot be opened", missing_volume, m_out / "made", "I/O error: No such file or directory (os error 2)", true},
        {"volume not supported", unsupported, m_out / "made2", "This file system does not currently support read-only scanning", true},
    };
    RecoverableFile a = with_raw(testing::result("a", "a.bin", 10), 0, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReport report = m_volume.report({a});
        report.volume = c.volume;
        auto batch = recover_files(report, std::vector<std::string>{"a"}, c.folder);
        ASSERT_FALSE(batch.ok());
        EXPECT_EQ(core_error_display(batch.error()), c.error);
        if (!c.folder.empty()) {
            EXPECT_EQ(testing::exists(c.folder), c.folder_made);
        }
    }
    EXPECT_FALSE(testing::exists(m_live / "out"));
}

// Runs a command, answering its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A real ext4 volume on a loop device, mounted: the scanned volume is that device.
class LoopMountedVolume : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        const std::string image = m_tmp / "volume.img";
        const std::string mnt = m_tmp / "mnt";
        if (!run("truncate -s 8M " + image) || !run("mke2fs -q -t ext4 -F " + image)) GTEST_SKIP() << "mke2fs unavailable";
        auto dev = run("losetup -f --show " + image);
        if (!dev || dev->empty()) GTEST_SKIP() << "no free loop device";
        m_device = *dev;
        std::filesystem::create_directory(mnt);
        if (::mount(m_device.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) GTEST_SKIP() << "mount failed";
        m_mount = mnt;
    }
    void TearDown() override {
        if (!m_mount.empty()) ::umount(m_mount.c_str());
        if (!m_device.empty()) run("losetup -d " + m_device);
    }
    TempDir m_tmp;
    std::string m_device;
    std::string m_mount;
};

TEST_F(LoopMountedVolume, OutputOnTheScannedDeviceIsRefused) {
    ASSERT_EQ(::symlink(m_mount.c_str(), (m_tmp / "link-to-volume").c_str()), 0);
    VolumeInfo volume;
    volume.id = m_device;
    volume.fs_type = "ext4";
    volume.is_read_only_scan_supported = true;
    ScanReport report;
    report.volume = volume;
    // The ext4 superblock: 1,024 bytes at 1,024, varied enough to be kept.
    report.results = {with_raw(testing::result("sb", "superblock.bin", 1024), 1024, 1024)};
    const std::vector<std::string> ids{"sb"};

    struct Case {
        const char* name;
        std::string mount_point;  // the device test must hold without one
        std::string folder;
        bool refused;
    };
    const Case cases[] = {
        {"inside, no mount point known", "", m_mount + "/out", true},
        {"through a link, no mount point known", "", m_tmp / "link-to-volume/out", true},
        {"the volume's root", "", m_mount, true},
        {"inside, mount point known", m_mount, m_mount + "/deeper/out", true},
        {"another file system", m_mount, m_tmp / "out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report.volume.mount_point = c.mount_point;
        auto batch = recover_files(report, ids, c.folder);
        if (c.refused) {
            ASSERT_FALSE(batch.ok());
            EXPECT_EQ(core_error_display(batch.error()), kRefused);
        } else {
            ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
            ASSERT_EQ(batch->recovered.size(), 1u);
            EXPECT_EQ(batch->recovered[0].bytes_written, 1024u);
        }
    }
    EXPECT_FALSE(testing::exists(m_mount + "/out"));
    EXPECT_FALSE(testing::exists(m_mount + "/deeper"));
}

// File systems that write their files somewhere else than a device of their own: a btrfs (its files
// report a device number no mount shows) on a loop over a file, an overlay into its upper and work
// folders, a FUSE file system passing a folder through, a loop over a file in one of those. Each is
// refused when that somewhere lies on the scanned volume, as writing there directly is, and accepted
// when it lies elsewhere.
class WriteThroughMounts : public ::testing::Test {
protected:
    static constexpr uint64_t kMiB = 1024 * 1024;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        const auto filesystems = testing::read_file("/proc/filesystems");
        const std::string known = filesystems ? std::string(filesystems->begin(), filesystems->end()) : "";
        for (const char* fs : {"\tbtrfs\n", "\toverlay\n", "\tfuse\n"})
            if (known.find(fs) == std::string::npos) GTEST_SKIP() << "the kernel lacks" << fs;
        if (!testing::run_shell("command -v mkfs.btrfs && command -v bindfs") || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "mkfs.btrfs, bindfs or /dev/fuse is missing";
        m_dir = std::filesystem::canonical(m_tmp.path()).string();
        m_mount = m_dir + "/volume";

        // The scanned volume: an ext4 on a loop device, mounted.
        const auto device = m_stack.mount_new_ext4(m_dir + "/volume.img", "64M", m_mount);
        ASSERT_TRUE(device);
        m_device = *device;

        // File systems in files on the volume, and beside it.
        ASSERT_TRUE(mount_btrfs_image(m_mount + "/btrfs.img", m_dir + "/btrfs-on-volume"));
        ASSERT_TRUE(mount_ext4_image(m_mount + "/ext4.img", m_dir + "/ext4-on-volume"));
        ASSERT_TRUE(mount_btrfs_image(m_dir + "/btrfs.img", m_dir + "/btrfs-elsewhere"));
        // Btrfs over two devices, mounted through the first, which the mount table then names alone.
        ASSERT_TRUE(
            mount_two_device_btrfs(m_dir + "/first.img", m_mount + "/second.img", m_dir + "/btrfs-spanning-volume"));
        ASSERT_TRUE(mount_two_device_btrfs(m_dir + "/first-elsewhere.img", m_dir + "/second-elsewhere.img",
                                           m_dir + "/btrfs-spanning-elsewhere"));

        // A scanned image holding, after 1 MiB, a btrfs and then an ext4, each reached by a loop at
        // its offset.
        m_image = m_dir + "/scanned.img";
        ASSERT_TRUE(testing::run_shell("truncate -s 41M '" + m_image + "'"));
        const auto btrfs_part = m_stack.attach(m_image, false, kMiB, 32 * kMiB);
        const auto ext4_part = m_stack.attach(m_image, false, 33 * kMiB, 8 * kMiB);
        ASSERT_TRUE(btrfs_part && ext4_part);
        ASSERT_TRUE(testing::run_shell("mkfs.btrfs -q -M '" + *btrfs_part + "' >/dev/null 2>&1"));
        ASSERT_TRUE(testing::run_shell("mke2fs -q -F -t ext4 '" + *ext4_part + "' >/dev/null 2>&1"));
        ASSERT_TRUE(m_stack.mount(*btrfs_part, m_dir + "/btrfs-in-image"));
        ASSERT_TRUE(m_stack.mount(*ext4_part, m_dir + "/ext4-in-image"));

        // Overlays writing to the volume or beside it; the lower folder only read.
        for (const std::string& folder : {m_dir + "/lower", m_dir + "/upper", m_dir + "/work", m_mount + "/lower",
                                         m_mount + "/upper", m_mount + "/work", m_mount + "/shared", m_dir + "/shared"})
            std::filesystem::create_directories(folder);
        ASSERT_TRUE(mount_overlay(m_dir + "/lower", m_mount + "/upper", m_mount + "/work", m_dir + "/overlay-on-volume"));
        ASSERT_TRUE(mount_overlay(m_mount + "/lower", m_dir + "/upper", m_dir + "/work", m_dir + "/overlay-elsewhere"));

        // Folders passed through by FUSE.
        ASSERT_TRUE(m_stack.mount_by("bindfs '" + m_mount + "/shared' '" + m_dir + "/bindfs-on-volume'",
                                     m_dir + "/bindfs-on-volume"));
        ASSERT_TRUE(m_stack.mount_by("bindfs '" + m_dir + "/shared' '" + m_dir + "/bindfs-elsewhere'",
                                     m_dir + "/bindfs-elsewhere"));

        // Loops over files in those mounts.
        ASSERT_TRUE(mount_ext4_image(m_dir + "/btrfs-on-volume/inner.img", m_dir + "/loop-in-btrfs"));
        ASSERT_TRUE(mount_ext4_image(m_dir + "/bindfs-on-volume/inner.img", m_dir + "/loop-in-bindfs"));
        ASSERT_TRUE(mount_ext4_image(m_dir + "/btrfs-elsewhere/inner.img", m_dir + "/loop-in-btrfs-elsewhere"));
    }

    bool mount_ext4_image(const std::string& image, const std::string& at) {
        return m_stack.mount_new_ext4(image, "8M", at).has_value();
    }
    bool mount_btrfs_image(const std::string& image, const std::string& at) {
        if (!testing::run_shell("truncate -s 32M '" + image + "' && mkfs.btrfs -q -M '" + image + "' >/dev/null 2>&1"))
            return false;
        const auto loop = m_stack.attach(image);
        return loop && m_stack.mount(*loop, at);
    }
    // Sparse files of the least size a btrfs takes per device.
    bool mount_two_device_btrfs(const std::string& first, const std::string& second, const std::string& at) {
        if (!testing::run_shell("truncate -s 128M '" + first + "' '" + second + "'")) return false;
        const auto a = m_stack.attach(first);
        const auto b = m_stack.attach(second);
        if (!a || !b) return false;
        // The kernel remembers a scanned btrfs device until told to forget it.
        m_stack.on_release("btrfs device scan --forget '" + *a + "' '" + *b + "' 2>/dev/null");
        return testing::run_shell("mkfs.btrfs -q -d raid0 -m raid1 '" + *a + "' '" + *b + "' >/dev/null 2>&1") &&
               m_stack.mount_by("mount -o 'device=" + *b + "' '" + *a + "' '" + at + "'", at);
    }
    bool mount_overlay(const std::string& lower, const std::string& upper, const std::string& work,
                       const std::string& at) {
        return m_stack.mount_by("mount -t overlay overlay -o 'lowerdir=" + lower + ",upperdir=" + upper +
                                    ",workdir=" + work + "' '" + at + "'",
                                at);
    }

    TempDir m_tmp;
    testing::LoopDevices m_stack;
    std::string m_dir, m_mount, m_device, m_image;
};

TEST_F(WriteThroughMounts, AreRefusedWhenTheyWriteToTheScannedVolume) {
    struct Case {
        const char* name;
        bool image;  // the scanned image rather than the scanned device
        std::string mount;
        bool refused;
    };
    const Case cases[] = {
        {"btrfs on a loop over a file on the volume", false, m_dir + "/btrfs-on-volume", true},
        {"  its control: ext4 in the same place", false, m_dir + "/ext4-on-volume", true},
        {"btrfs of two devices, the second on a loop over a file on the volume", false,
         m_dir + "/btrfs-spanning-volume", true},
        {"  its control: the second device's file itself", false, m_mount, true},
        {"btrfs on a loop at an offset of the scanned image", true, m_dir + "/btrfs-in-image", true},
        {"  its control: ext4 in the same place", true, m_dir + "/ext4-in-image", true},
        {"overlay with its upper and work folders on the volume", false, m_dir + "/overlay-on-volume", true},
        {"  its control: the upper folder itself", false, m_mount + "/upper", true},
        {"FUSE passing through a folder on the volume", false, m_dir + "/bindfs-on-volume", true},
        {"  its control: the folder itself", false, m_mount + "/shared", true},
        {"ext4 on a loop over a file in that btrfs", false, m_dir + "/loop-in-btrfs", true},
        {"ext4 on a loop over a file in that FUSE mount", false, m_dir + "/loop-in-bindfs", true},
        {"btrfs on a loop over a file elsewhere", false, m_dir + "/btrfs-elsewhere", false},
        {"btrfs of two devices elsewhere", false, m_dir + "/btrfs-spanning-elsewhere", false},
        {"ext4 on a loop over a file in the btrfs elsewhere", false, m_dir + "/loop-in-btrfs-elsewhere", false},
        {"overlay only reading from the volume", false, m_dir + "/overlay-elsewhere", false},
        {"FUSE passing through a folder elsewhere", false, m_dir + "/bindfs-elsewhere", false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanReport report;
        report.volume.id = c.image ? m_image : m_device;
        report.volume.fs_type = "ext4";
        report.volume.is_read_only_scan_supported = true;
        report.results = {with_raw(testing::result("sb", "superblock.bin", 1024), 1024, 1024)};
        // Its own folder: a row's control shares its place.
        const std::string out = c.mount + "/out-" + std::to_string(row++);
        auto batch = recover_files(report, std::vector<std::string>{"sb"}, out);
        EXPECT_EQ(!batch.ok(), c.refused);
        if (!batch.ok()) EXPECT_EQ(core_error_display(batch.error()), kRefused);
        if (c.refused) EXPECT_FALSE(testing::exists(out));
        if (batch.ok()) EXPECT_EQ(batch->recovered.size(), 1u);

        // A writer holding the folder keeps a scan of that volume from starting, and only then.
        MediaGuard guard;
        WriterPlaces places(&guard, "recovered files to " + out);
        const int fd = ::open(c.mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool held = hold_folder(places, fd).ok();
        ::close(fd);
        ASSERT_TRUE(held);
        EXPECT_EQ(!guard.begin_reading(scanned_medium(report.volume), SystemRoot()).ok(), c.refused);
    }
}

// One stretch of varied bytes over and over, so a big volume costs little memory; its odd length
// keeps files at round offsets from starting alike.
class GeneratedDevice final : public ByteDevice {
public:
    explicit GeneratedDevice(uint64_t size) : m_size(size), m_period(pattern(kPeriod)) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        for (size_t done = 0; done < out.size();) {
            const size_t at = static_cast<size_t>((offset + done) % kPeriod);
            const size_t n = std::min(out.size() - done, kPeriod - at);
            std::memcpy(out.data() + done, m_period.data() + at, n);
            done += n;
        }
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }

private:
    static constexpr size_t kPeriod = (size_t{1} << 20) + 7;
    uint64_t m_size;
    std::vector<uint8_t> m_period;
};

class RecoveryOntoAVolume : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        const auto device = m_loops.mount_new_ext4(m_tmp / "output.img", "1G", mnt);
        if (!device) GTEST_SKIP() << "no ext4 volume could be made, attached and mounted";
        m_device = *device;
    }

    TempDir m_tmp;
    testing::LoopDevices m_loops;
    std::string m_device;
    const std::string mnt = m_tmp / "mnt";
};

TEST_F(RecoveryOntoAVolume, TheFilesAreOnTheMediumWhenTheBatchAnswers) {
    // Many small files and a few large ones, about 250 MiB in all.
    constexpr uint64_t kSmall = 640 << 10, kLarge = 24 << 20;
    RegisteredVolume volume(std::make_shared<GeneratedDevice>(uint64_t{512} << 20));
    std::vector<RecoverableFile> rows;
    std::vector<std::string> ids;
    uint64_t at = 0;
    for (int i = 0; i < 300; ++i, at += kSmall)
        rows.push_back(with_raw(testing::result("s" + std::to_string(i), "small" + std::to_string(i) + ".doc", kSmall), at, kSmall));
    for (int i = 0; i < 3; ++i, at += kLarge)
        rows.push_back(with_raw(testing::result("l" + std::to_string(i), "large" + std::to_string(i) + ".mov", kLarge), at, kLarge));
    for (const RecoverableFile& row : rows) ids.push_back(row.id);

    auto batch = recover_files(volume.report(rows), ids, mnt + "/recovered");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_EQ(batch->recovered.size(), rows.size());
    EXPECT_TRUE(batch->failed.empty());
    const auto left = testing::bytes_still_to_write(m_device, mnt);
    ASSERT_TRUE(left.has_value());
    EXPECT_LT(*left, uint64_t{4} << 20) << "bytes written back only after the answer";
}

// Notes, at each step of the progress, how far the device has come.
class DeviceProgress final : public RecoveryObserver {
public:
    explicit DeviceProgress(std::string device) : m_device(std::move(device)), m_start(device_bytes()) {}
    void batch_started(uint64_t, uint64_t) override {}
    void file_started(const std::string&, uint64_t) override {}
    void file_written(uint64_t bytes) override { steps.push_back({bytes, device_bytes() - m_start}); }
    void file_finished() override {}

    struct Step {
        uint64_t shown;      // the file's bytes the progress shows written
        uint64_t on_device;  // what the device has taken meanwhile
    };
    std::vector<Step> steps;

private:
    uint64_t device_bytes() const { return testing::device_written_bytes(m_device).value_or(0); }
    std::string m_device;
    uint64_t m_start;
};

// A large file on a slow medium: the progress shows what reached the device, never a finished bar
// over bytes that still wait in memory.
TEST_F(RecoveryOntoAVolume, TheProgressFollowsTheMedium) {
    constexpr uint64_t kSize = 192 << 20;
    RegisteredVolume volume(std::make_shared<GeneratedDevice>(kSize));
    const std::vector<RecoverableFile> rows = {with_raw(testing::result("big", "big.vhd", kSize), 0, kSize)};
    DeviceProgress progress(m_device);
    auto batch = recover_files(volume.report(rows), std::vector<std::string>{"big"}, mnt + "/recovered", &progress);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 1u);
    ASSERT_FALSE(progress.steps.empty());
    EXPECT_EQ(progress.steps.back().shown, kSize);
    // What is shown may run ahead of the device by the write-behind window and a piece.
    const auto ahead = [](const DeviceProgress::Step& step) {
        return step.shown > step.on_device ? step.shown - step.on_device : 0;
    };
    const auto furthest = std::max_element(progress.steps.begin(), progress.steps.end(),
                                           [&](const auto& a, const auto& b) { return ahead(a) < ahead(b); });
    EXPECT_LE(ahead(*furthest), kWriteBehindBytes + kOutputPieceBytes)
        << furthest->shown << " bytes shown written when the device had taken " << furthest->on_device;
}

// Grows the medium once the file being written has passed `at` bytes.
class RoomAt final : public RecoveryObserver {
public:
    RoomAt(const testing::FillingMedium& medium, uint64_t at) : m_medium(medium), m_at(at) {}
    void batch_started(uint64_t, uint64_t) override {}
    void file_started(const std::string&, uint64_t) override {}
    void file_written(uint64_t bytes) override {
        if (bytes >= m_at && !made) made = m_medium.make_room();
    }
    void file_finished() override {}
    bool made = false;

private:
    const testing::FillingMedium& m_medium;
    uint64_t m_at;
};

// A medium that fails to store a large file's bytes for a while and then works again: the wait
// behind the writes is the one the system tells, and no later sync repeats it. The file fails with
// the system's error and keeps its unfinished name; nothing under its own name holds other bytes.
TEST(RecoveryOntoAFillingMedium, AWriteBackThatFailedWhileTheFileWasWrittenFailsIt) {
    testing::FillingMedium medium("48m");
    if (!medium.ready()) GTEST_SKIP() << "no ext4 over a small tmpfs could be made, attached and mounted";
    const auto room = medium.free_bytes();
    ASSERT_TRUE(room.has_value());
    // The medium is full from about `room` bytes into the file; the waits behind the writes reach
    // that point a write-behind window later, and the medium works again a window after that.
    const uint64_t grow_at = *room + 2 * kWriteBehindBytes;
    const uint64_t size = grow_at + 2 * kWriteBehindBytes;
    RegisteredVolume volume(std::make_shared<GeneratedDevice>(size));
    const std::vector<RecoverableFile> rows = {with_raw(testing::result("big", "big.vhd", size), 0, size)};
    RoomAt room_at(medium, grow_at);
    const std::string out = medium.path() + "/recovered";
    auto batch = recover_files(volume.report(rows), std::vector<std::string>{"big"}, out, &room_at);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_TRUE(room_at.made);
    EXPECT_TRUE(batch->recovered.empty());
    ASSERT_EQ(batch->failed.size(), 1u);
    const std::string unfinished = out + "/" + unfinished_output_name("big.vhd", ::getpid(), 0);
    const std::string kept = "; the partial file " + unfinished + " (" + std::to_string(size) + " bytes) was kept";
    const std::string& error = batch->failed[0].error;
    EXPECT_TRUE(error == core_error_display(CoreError::from_errno(ENOSPC)) + kept ||
                error == core_error_display(CoreError::from_errno(EIO)) + kept)
        << error;
    EXPECT_TRUE(testing::exists(unfinished));
    EXPECT_FALSE(testing::exists(out + "/big.vhd"));
}

// Makes another program's write-back fail on the medium as the batch's first file starts.
class OtherWriterAtFirstFile final : public RecoveryObserver {
public:
    explicit OtherWriterAtFirstFile(const testing::FillingMedium& medium) : m_medium(medium) {}
    void batch_started(uint64_t, uint64_t) override {}
    void file_started(const std::string&, uint64_t) override {
        if (!tried) failed = m_medium.fail_another_programs_write_back();
        tried = true;
    }
    void file_written(uint64_t) override {}
    void file_finished() override {}
    bool tried = false;
    bool failed = false;

private:
    const testing::FillingMedium& m_medium;
};

// A write-back that another program's file met on the target before the batch began is the file
// system's old news: the batch takes it first, and its files are recovered. One met while the batch
// is written fails the group whose sync hears it, as nothing says whose bytes were lost; those files
// are whole as far as their own waits tell, so the failure keeps them under their unfinished names
// without calling them partial.
TEST(RecoveryOntoAFillingMedium, OnlyAWriteBackErrorMetDuringTheBatchFailsIt) {
    struct Case {
        const char* what;
        bool during_batch;
    };
    const Case cases[] = {{"before the batch", false}, {"while the batch is written", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FillingMedium medium("32m");
        if (!medium.ready()) GTEST_SKIP() << "no ext4 over a small tmpfs could be made, attached and mounted";
        if (!c.during_batch) ASSERT_TRUE(medium.fail_another_programs_write_back());
        std::vector<RecoverableFile> rows;
        std::vector<std::string> ids;
        for (int i = 0; i < 5; ++i) {
            const std::string id = "r" + std::to_string(i);
            rows.push_back(with_raw(testing::result(id, id + ".txt", 3000 + i), 4096 * i, 3000 + i));
            ids.push_back(id);
        }
        RegisteredVolume volume(std::make_shared<GeneratedDevice>(uint64_t{1} << 20));
        OtherWriterAtFirstFile other(medium);
        const std::string out = medium.path() + "/recovered";
        auto batch = recover_files(volume.report(rows), ids, out, c.during_batch ? &other : nullptr);
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        if (c.during_batch) ASSERT_TRUE(other.failed);

        std::vector<std::string> left;  // the names in the folder
        for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected_left;
        if (!c.during_batch) {
            EXPECT_TRUE(batch->failed.empty()) << batch->failed[0].error;
            ASSERT_EQ(batch->recovered.size(), rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(batch->recovered[i].output_path, out + "/" + rows[i].name);
                expected_left.push_back(rows[i].name);
            }
        } else {
            EXPECT_TRUE(batch->recovered.empty());
            ASSERT_EQ(batch->failed.size(), rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                const std::string unfinished = unfinished_output_name(rows[i].name, ::getpid(), i);  // n counts the batch
                const std::string kept = "; the file " + out + "/" + unfinished + " (" +
                                         std::to_string(*rows[i].raw_length) + " bytes) was kept under its unfinished name";
                const std::string& error = batch->failed[i].error;
                EXPECT_TRUE(error == core_error_display(CoreError::from_errno(ENOSPC)) + kept ||
                            error == core_error_display(CoreError::from_errno(EIO)) + kept)
                    << error;
                expected_left.push_back(unfinished);
            }
            std::sort(expected_left.begin(), expected_left.end());
        }
        EXPECT_EQ(left, expected_left);
    }
}

// A medium that runs out in the middle of a batch loses every file written to it after that; and
// a folder that keeps growing there may lose the entries of files named in it before. Once a group
// fails to reach the medium nothing more is created on it: every later file fails with the
// medium's error, and each file the answer calls recovered reads back whole after a remount.
TEST(RecoveryOntoAFillingMedium, NothingIsWrittenAfterAGroupTheMediumFailedToStore) {
    testing::FillingMedium medium("72m");
    if (!medium.ready()) GTEST_SKIP() << "no ext4 over a small tmpfs could be made, attached and mounted";
    const auto room = medium.free_bytes();
    ASSERT_TRUE(room.has_value());
    // The first group (at most 32 MiB of files) fits; the medium runs out in a later one, with
    // groups enough left after it.
    constexpr uint64_t kSize = (uint64_t{1} << 20) + 123, kGroupBytes = uint64_t{32} << 20;
    ASSERT_GT(*room, kGroupBytes + (uint64_t{4} << 20));
    const size_t files = static_cast<size_t>((*room + 3 * kGroupBytes) / kSize);
    const auto device = std::make_shared<GeneratedDevice>(files * kSize);
    RegisteredVolume volume(device);
    std::vector<RecoverableFile> rows;
    std::vector<std::string> ids;
    for (size_t i = 0; i < files; ++i) {
        const std::string id = "f" + std::to_string(i);
        rows.push_back(with_raw(testing::result(id, id + ".doc", kSize), i * kSize, kSize));
        ids.push_back(id);
    }
    const std::string out = medium.path() + "/recovered";
    auto batch = recover_files(volume.report(rows), ids, out);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_FALSE(batch->recovered.empty());
    ASSERT_FALSE(batch->failed.empty());

    // The files not written are the last ids, each failing with the medium's error.
    const auto unwritten = [](const RecoveryFailure& f) { return f.error.ends_with(kNotWrittenAfterMediumFailed); };
    const auto first_unwritten = std::find_if(batch->failed.begin(), batch->failed.end(), unwritten);
    ASSERT_NE(first_unwritten, batch->failed.end()) << "every file was written: " << batch->failed[0].error;
    EXPECT_TRUE(std::all_of(first_unwritten, batch->failed.end(), unwritten));
    const size_t not_written = static_cast<size_t>(batch->failed.end() - first_unwritten);
    for (size_t i = 0; i < not_written; ++i) {
        const RecoveryFailure& f = first_unwritten[static_cast<std::ptrdiff_t>(i)];
        EXPECT_EQ(f.file_id, ids[files - not_written + i]);
        const std::string tail(kNotWrittenAfterMediumFailed);
        EXPECT_TRUE(f.error == core_error_display(CoreError::from_errno(EIO)) + tail ||
                    f.error == core_error_display(CoreError::from_errno(ENOSPC)) + tail)
            << f.error;
    }
    // The folder holds the recovered files and those of the group that failed, nothing after it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out)) ++entries;
    EXPECT_EQ(entries, batch->recovered.size() + batch->failed.size() - not_written);

    ASSERT_TRUE(medium.remount_with_room());
    for (const RecoveredFile& r : batch->recovered) {
        SCOPED_TRACE(r.output_path);
        const size_t i = static_cast<size_t>(std::stoul(r.file_id.substr(1)));
        std::vector<uint8_t> expected(kSize);
        ASSERT_TRUE(device->read_exact(i * kSize, expected).ok());
        EXPECT_EQ(testing::read_file(r.output_path), expected);
    }
}

// The calls a FUSE file system was given, in order ("write /recovered/.a.bin.1-0.partial", ...).
std::vector<std::string> calls_in(const std::string& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file takes its own name only after a sync of it that follows its last write, and a sync of the
// folder follows the name before the batch answers: a power cut never leaves a short or empty file
// under a name that looks recovered.
TEST_F(RecoverFiles, AFileTakesItsNameOnlyOnceItIsOnTheMedium) {
    const std::string log = m_cache / "calls.log";
    testing::FailingFsyncMount medium({"--fsync-works", "--log", log});
    if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
    const std::string out = medium.path() + "/recovered";
    RecoverableFile a = with_raw(testing::result("a", "photo.jpg", 5000), 0, 5000);
    RecoverableFile b = with_runs(testing::result("b", "notes.txt", 4096), {run_at(0, 1, 4096, 4096)});
    RecoverableFile c = with_raw(testing::result("c", "photo.jpg", 700), 1000, 700);
    auto batch = recover_files(m_volume.report({a, b, c}), std::vector<std::string>{"a", "b", "c"}, out);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 3u);
    const std::vector<std::string> calls = calls_in(log);
    const auto last = [&](const std::string& call) {
        const auto at = std::find(calls.rbegin(), calls.rend(), call);
        return at == calls.rend() ? -1 : static_cast<long>(calls.rend() - at) - 1;
    };
    const auto first_after = [&](const std::string& call, long after) {
        const auto at = std::find(calls.begin() + (after + 1), calls.end(), call);
        return at == calls.end() ? -1 : static_cast<long>(at - calls.begin());
    };
    const std::vector<std::pair<std::string, std::string>> names = {
        {unfinished_output_name("photo.jpg", ::getpid(), 0), "photo.jpg"},
        {unfinished_output_name("notes.txt", ::getpid(), 1), "notes.txt"},
        {unfinished_output_name("photo.jpg", ::getpid(), 2), "photo (1).jpg"}};
    for (const auto& [unfinished, name] : names) {
        SCOPED_TRACE(name);
        const std::string from = "/recovered/" + unfinished;
        const long written = last("write " + from);
        const long renamed = last("rename " + from + " /recovered/" + name);
        ASSERT_GE(written, 0);
        ASSERT_GE(renamed, 0);
        const long synced = first_after("fsync " + from, written);
        EXPECT_GE(synced, 0) << "never synced after its last write";
        EXPECT_LT(synced, renamed) << "named before it was synced";
        EXPECT_GE(first_after("fsyncdir /recovered", renamed), 0) << "the folder was not synced after the name";
    }
}

// A medium that takes the writes and then fails a sync: no file is reported recovered, and each
// failure gives the system's error. A file whose own sync failed (its write-back failed) keeps its
// unfinished name; when only the folder's sync fails, the failure says its name may not be there.
TEST_F(RecoverFiles, AFileTheMediumMayNotHoldIsNeverRecovered) {
    struct Case {
        const char* what;
        std::vector<std::string> options;  // of the FUSE file system
        bool folder_sync_fails;
    };
    const Case cases[] = {
        {"each file's sync fails", {}, false},
        {"the folder's sync fails", {"--fsync-works", "--fsyncdir-fails"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FailingFsyncMount medium(c.options);
        if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
        const std::string out = medium.path() + "/recovered";
        // A folder the batch made would have its entry synced at once, which would fail the batch.
        if (c.folder_sync_fails) ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        RecoverableFile a = with_raw(testing::result("a", "photo.jpg", 5000), 0, 5000);
        RecoverableFile b = with_runs(testing::result("b", "notes.txt", 4096), {run_at(0, 1, 4096, 4096)});
        auto batch = recover_files(m_volume.report({a, b}), std::vector<std::string>{"a", "b"}, out);
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        EXPECT_TRUE(batch->recovered.empty());
        const std::string io = core_error_display(CoreError::from_errno(EIO));
        auto failure = [&](const std::string& name, uint64_t n, uint64_t bytes) {
            if (c.folder_sync_fails)
                return io + "; the file " + out + "/" + name + " was written, but its name may not be on the medium";
            return io + "; the partial file " + out + "/" + unfinished_output_name(name, ::getpid(), n) + " (" +
                   std::to_string(bytes) + " bytes) was kept";
        };
        EXPECT_EQ(batch->failed,
                  (std::vector<RecoveryFailure>{{"a", a.path, "photo.jpg", failure("photo.jpg", 0, 5000)},
                                                {"b", b.path, "notes.txt", failure("notes.txt", 1, 4096)}}));
        EXPECT_EQ(testing::exists(out + "/photo.jpg"), c.folder_sync_fails);
        EXPECT_EQ(testing::exists(out + "/notes.txt"), c.folder_sync_fails);
    }
}

// Whichever sync of a group fails, its own files' or the folder's, the files after that group are
// not created: each fails with the error the group met.
TEST_F(RecoverFiles, NoFileIsCreatedAfterAGroupWhoseSyncFailed) {
    struct Case {
        const char* what;
        std::vector<std::string> options;  // of the FUSE file system
    };
    const Case cases[] = {
        {"each file's sync fails", {}},
        {"the folder's sync fails", {"--fsync-works", "--fsyncdir-fails"}},
    };
    // More than one group holds: the later files come after a sync that failed.
    constexpr size_t kFiles = 150;
    std::vector<RecoverableFile> rows;
    std::vector<std::string> ids;
    for (size_t i = 0; i < kFiles; ++i) {
        RecoverableFile row = testing::result("n" + std::to_string(i), "note" + std::to_string(i) + ".txt", 12);
        row.resident_data = testing::bytes_of("note number " + std::to_string(i));
        rows.push_back(std::move(row));
        ids.push_back(rows.back().id);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FailingFsyncMount medium(c.options);
        if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
        const std::string out = medium.path() + "/recovered";
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        auto batch = recover_files(m_volume.report(rows), ids, out);
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        EXPECT_TRUE(batch->recovered.empty());
        ASSERT_EQ(batch->failed.size(), kFiles);
        const std::string unwritten =
            core_error_display(CoreError::from_errno(EIO)) + std::string(kNotWrittenAfterMediumFailed);
        size_t written = 0;
        while (written < kFiles && batch->failed[written].error != unwritten) ++written;
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, kFiles);
        for (size_t i = written; i < kFiles; ++i)
            EXPECT_EQ(batch->failed[i], (RecoveryFailure{ids[i], rows[i].path, rows[i].name, unwritten}));
        EXPECT_EQ(entries_of(out).size(), written);
    }
}

// A FUSE file system that makes no links and answers a link with EROFS, and whose renames take no
// flags (the defaults of file systems written with the common Python binding): every file still
// takes its own name, by an empty file claiming the free name and a rename over it, a taken name
// moves on to the next, and nothing unfinished or claimed stays.
TEST_F(RecoverFiles, AFileSystemThatAnswersLinksWithEROFSStillNamesEveryFile) {
    const std::string log = m_cache / "calls.log";
    testing::FailingFsyncMount medium({"--fsync-works", "--link-erofs", "--no-rename-flags", "--log", log});
    if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
    const std::string out = medium.path() + "/recovered";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    testing::write_file(out + "/photo.jpg", testing::bytes_of("older"));
    RecoverableFile notes2 = testing::result("e", "notes.txt", 11);
    notes2.resident_data = testing::bytes_of("second note");
    const std::vector<RecoverableFile> rows = {
        with_raw(testing::result("a", "photo.jpg", 5000), 0, 5000),
        with_runs(testing::result("b", "notes.txt", 4096), {run_at(0, 1, 4096, 4096)}),
        with_raw(testing::result("c", "photo.jpg", 700), 1000, 700),
        with_raw(testing::result("d", "photo.jpg", 900), 2000, 900),
        notes2,
    };
    auto batch = recover_files(m_volume.report(rows), std::vector<std::string>{"a", "b", "c", "d", "e"}, out);
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_TRUE(batch->failed.empty()) << batch->failed[0].error;
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> expected = {
        {"photo (1).jpg", slice(m_bytes, 0, 5000)}, {"notes.txt", slice(m_bytes, 4096, 4096)},
        {"photo (2).jpg", slice(m_bytes, 1000, 700)}, {"photo (3).jpg", slice(m_bytes, 2000, 900)},
        {"notes (1).txt", testing::bytes_of("second note")}};
    ASSERT_EQ(batch->recovered.size(), expected.size());
    const std::vector<std::string> calls = calls_in(log);
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, bytes] = expected[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(batch->recovered[i].output_path, out + "/" + name);
        EXPECT_EQ(testing::read_file(out + "/" + name), bytes);
        // The link was asked for and refused; the claim came before the rename over it.
        const std::string unfinished = "/recovered/" + unfinished_output_name(rows[i].name, ::getpid(), i);
        const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
        EXPECT_NE(at("link " + unfinished + " /recovered/" + name), calls.end());
        const auto claimed = at("create /recovered/" + name);
        const auto renamed = at("rename " + unfinished + " /recovered/" + name);
        ASSERT_NE(claimed, calls.end());
        ASSERT_NE(renamed, calls.end());
        EXPECT_LT(claimed, renamed);
    }
    EXPECT_EQ(entries_of(out), (std::vector<std::string>{"notes (1).txt", "notes.txt", "photo (1).jpg",
                                                         "photo (2).jpg", "photo (3).jpg", "photo.jpg"}));
    EXPECT_EQ(testing::read_file(out + "/photo.jpg"), testing::bytes_of("older"));
}

// Where a name is first claimed by an empty file and the finished file then renamed over it, and
// the claim is slow (its close, or its release, behind which the rename waits on a file system
// served by one thread, as on a slow network share), a stop, or the gate shut by an ending
// program, is heard between two files' names: the naming under way ends with its rename, and the
// files not yet named keep their unfinished names, whole, each named in its failure. The gate is
// shut inside the slow call and returns only once that naming is whole: when it lets the program
// end, no final name holds an empty claim.
TEST_F(RecoverFiles, NamingEndsBetweenTwoFilesWhenStoppedOrTheGateIsShut) {
    constexpr size_t kFiles = 20;
    constexpr uint64_t kFileBytes = 800;
    std::vector<RecoverableFile> rows;
    std::vector<std::string> ids;
    for (size_t i = 0; i < kFiles; ++i) {
        rows.push_back(with_raw(testing::result("r" + std::to_string(i), "file-" + std::to_string(i) + ".bin", kFileBytes),
                                i * kFileBytes, kFileBytes));
        ids.push_back(rows.back().id);
    }
    // The bytes a final or unfinished name ought to hold.
    const auto whole = [&](const std::string& name) {
        const size_t i = std::stoul(name.substr(name.find('-') + 1));
        return i < kFiles ? slice(m_bytes, i * kFileBytes, kFileBytes) : std::vector<uint8_t>{};
    };
    struct Case {
        const char* name;
        const char* slow_call;  // the option that makes the claim slow
        const char* slow_ms;
        bool shut_gate;  // else stopped
    };
    const Case cases[] = {
        {"stopped", "--slow-empty-close", "200", false},
        {"gate shut in the claim's close", "--slow-empty-close", "1500", true},
        {"gate shut while the rename waits behind the claim's release", "--slow-empty-release", "1500", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = m_cache / ("calls-" + std::to_string(&c - cases) + ".log");
        testing::FailingFsyncMount medium(
            {"--fsync-works", "--link-erofs", "--no-rename-flags", c.slow_call, c.slow_ms, "--log", log});
        if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
        const std::string out = medium.path() + "/recovered";
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        const StopFlag stop = new_stop_flag();
        NamingGate gate;
        auto batch = std::async(std::launch::async, [&] {
            return recover_files(m_volume.report(rows), ids, out, nullptr, stop, nullptr, &gate);
        });
        const auto claimed = [&] {
            const std::vector<std::string> calls = calls_in(log);
            return std::any_of(calls.begin(), calls.end(),
                               [](const std::string& call) { return call.starts_with("create /recovered/file-"); });
        };
        while (!claimed() && batch.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
        }
        ASSERT_TRUE(claimed()) << "the naming never began";
        if (c.shut_gate) {
            // Well inside the slow call.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.shut();
            // The program may end now: every claim made has had the rename over it. Told by the
            // file system's log, since a listing would wait behind the slow call anyway.
            const std::vector<std::string> calls = calls_in(log);
            for (auto call = calls.begin(); call != calls.end(); ++call) {
                if (!call->starts_with("create /recovered/file-")) continue;
                const std::string name = call->substr(std::string_view("create ").size());
                const bool renamed = std::any_of(call, calls.end(), [&](const std::string& later) {
                    return later.starts_with("rename ") && later.ends_with(" " + name);
                });
                EXPECT_TRUE(renamed) << name << " was left claimed";
            }
        } else {
            stop.request_stop();
        }
        auto done = batch.get();
        ASSERT_TRUE(done.ok()) << core_error_display(done.error());
        EXPECT_GE(done->recovered.size(), 1u);
        EXPECT_EQ(done->recovered.size() + done->failed.size(), kFiles);
        ASSERT_LT(done->recovered.size(), kFiles) << "the naming did not end";
        for (const RecoveredFile& file : done->recovered) {
            const std::string name = std::filesystem::path(file.output_path).filename();
            EXPECT_EQ(testing::read_file(file.output_path), whole(name)) << name;
        }
        for (const RecoveryFailure& failure : done->failed) {
            const size_t i = std::stoul(failure.file_id.substr(1));
            const std::string unfinished = out + "/" + unfinished_output_name(failure.name, ::getpid(), i);
            EXPECT_EQ(failure.error, std::string(kRecoveryStopped) + "; the file " + unfinished + " (" +
                                         std::to_string(kFileBytes) + " bytes) was kept under its unfinished name");
            EXPECT_EQ(testing::read_file(unfinished), whole(failure.name)) << failure.name;
        }
        EXPECT_EQ(entries_of(out).size(), kFiles);
    }
}

}  // namespace
}  // namespace bcx
