/*
 * Tests the data reader against in-memory and failing devices, writing into a real output file in
 * a private folder and reading that file back. Each Source puts a counting device between the scan
 * source and the bytes, so cases can check both what was produced and exactly which device ranges
 * were asked for. Output keeps one RecoveryOutput for its whole life, and `finish` closes it
 * before reading the file, so it must come after every other use of that output. Cases cover data
 * runs with sparse runs and limits, raw ranges, zeros, compressed units, partial reads, live-file
 * copies, snapshots and mount-point confinement.
 */
#include "recover/data_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "lznt1/lznt1_test_encoder.h"
#include "recover/test_support.h"

namespace bcx {
namespace {

using testing::concat;
using testing::CountingDevice;
using testing::pattern;
using testing::run_at;
using testing::slice;
using testing::sparse_run;
using testing::TempDir;

// One mebibyte, the unit that the read sizes and piece boundaries below are stated in.
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// One output file in a private folder; `finish` closes it and reads back what reached the disk.
class Output {
public:
    // The file is created with O_EXCL inside a fresh folder, so it cannot already exist. A failure
    // only records EXPECT failures and does not stop the constructor.
    Output() {
        UniqueFd fd(::open((m_dir / "out.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        auto started = RecoveryOutput::start(std::move(fd));
        EXPECT_TRUE(started.ok());
        m_out.emplace(std::move(started).value());
    }
    RecoveryOutput& out() { return *m_out; }
    // Closes first, so buffered or read-ahead bytes reach the disk before reading. If the file
    // cannot be read back, the result is an empty vector, so the comparison fails rather than the
    // test crashing.
    std::vector<uint8_t> finish() {
        EXPECT_TRUE(m_out->close().ok());
        return testing::read_file(m_dir / "out.bin").value_or(std::vector<uint8_t>{});
    }

private:
    // Declared before m_out, so the folder exists when the constructor opens the file in it, and
    // the output is destroyed before the folder.
    TempDir m_dir;
    std::optional<RecoveryOutput> m_out;
};

// Every read made through `scan` passes through `counting`, which logs its offset and length.
// `memory` stays reachable so expected bytes can be sliced from the same buffer.
struct Source {
    explicit Source(std::vector<uint8_t> bytes)
        : memory(std::make_shared<MemoryDevice>(std::move(bytes))),
          counting(std::make_shared<CountingDevice>(memory)),
          scan(make_scan_source(VolumeInfo{}, counting)) {}
    const std::vector<uint8_t>& bytes() const { return memory->bytes(); }

    std::shared_ptr<MemoryDevice> memory;
    std::shared_ptr<CountingDevice> counting;
    ScanSource scan;
};

// An empty write adds nothing. The figures and the digest cover the three bytes written across two
// writes, and the digest is taken while the output is still open.
TEST(RecoveryOutput, DigestAndStatsDescribeExactlyTheBytesWritten) {
    Output o;
    ASSERT_TRUE(o.out().write(testing::bytes_of("a")).ok());
    ASSERT_TRUE(o.out().write({}).ok());
    ASSERT_TRUE(o.out().write(testing::bytes_of("bc")).ok());
    EXPECT_EQ(o.out().stats().total_bytes, 3u);
    EXPECT_EQ(o.out().finish_sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(o.finish(), testing::bytes_of("abc"));
}

TEST(RecoveryOutput, PiecesDigestedBesideTheCallerKeepTheirOrder) {
    // Pieces, zero pieces and plain chunks interleaved, each piece buffer refilled as soon as it is
    // handed back: the digest and figures must be those of the bytes in file order.
    Output o;
    std::vector<uint8_t> expected;
    // Nine pieces of 1 MiB each, except the fifth (i == 4), which has 1000 bytes. When i is 1, 4
    // or 7, 777 zero bytes follow; when i is 2 or 6, a plain chunk follows.
    for (int i = 0; i < 9; ++i) {
        const size_t n = i == 4 ? 1000 : kMiB;
        // A requested piece must come back exactly n bytes long. It is filled in place and handed
        // back before the next one is requested.
        std::span<uint8_t> piece = o.out().next_piece(n);
        ASSERT_EQ(piece.size(), n);
        auto content = pattern(n, static_cast<uint8_t>(i));
        std::copy(content.begin(), content.end(), piece.begin());
        ASSERT_TRUE(o.out().write_piece(piece).ok());
        expected.insert(expected.end(), content.begin(), content.end());
        if (i % 3 == 1) {
            ASSERT_TRUE(o.out().write_piece(o.out().zero_piece(777)).ok());
            expected.insert(expected.end(), 777, 0);
        }
        if (i % 4 == 2) {
            auto chunk = testing::bytes_of("plain chunk");
            ASSERT_TRUE(o.out().write(chunk).ok());
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
    }
    // The expected figures come from `update` over all the bytes alone, so zeros written through
    // zero_piece count as ordinary bytes here, not as holes.
    ContentStats stats;
    stats.update(expected);
    EXPECT_EQ(o.out().stats(), stats);
    EXPECT_EQ(o.out().finish_sha256(), testing::sha256_hex(expected));
    EXPECT_EQ(o.finish(), expected);
}

// Each case lists the exact device reads expected, so it proves both which bytes come out and
// which runs were never read.
TEST(DataRunWriter, FollowsRunsUpToTheLimit) {
    // 1 GiB lies far past the 64 KiB device. A run placed there shows up in `reads`, or fails, if
    // it is ever touched.
    constexpr uint64_t kBeyondDevice = uint64_t{1} << 30;
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        uint64_t limit;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> expected;
        std::vector<std::string_view> warnings;
        std::vector<CountingDevice::Read> reads;
    };
    // 4096 bytes read from offset 4096, then 8192 sparse bytes, then 4096 bytes from offset 16384:
    // 16384 bytes in all.
    const std::vector<DataRun> present_sparse_present = {run_at(0, 1, 4096, 4096), sparse_run(1, 2, 8192),
                                                         run_at(3, 1, 16384, 4096)};
    // Worked cases: a limit of 10000 gives 4096 read bytes plus 5904 zeros (10000 − 4096), so the
    // third run is never read. A limit of 20000 exceeds the 16384 bytes the runs hold, which adds
    // the short-output warning after the sparse one. A limit of 0 still adds the sparse warning
    // and reads nothing. A run longer than the limit gets a single read of exactly the limit, 5000
    // bytes.
    const Case cases[] = {
        {"limit inside the sparse run: third run never read",
         {run_at(0, 1, 4096, 4096), sparse_run(1, 2, 8192), run_at(3, 1, kBeyondDevice, 4096)},
         10000,
         [](const auto& dev) { return concat({slice(dev, 4096, 4096), zeros(5904)}); },
         {kWarnSparseRun},
         {{4096, 4096}}},
        {"runs end before the limit",
         present_sparse_present,
         20000,
         [](const auto& dev) { return concat({slice(dev, 4096, 4096), zeros(8192), slice(dev, 16384, 4096)}); },
         {kWarnSparseRun, kWarnShortOutput},
         {{4096, 4096}, {16384, 4096}}},
        {"each sparse run warns",
         {sparse_run(0, 1, 100), sparse_run(1, 1, 100)},
         200,
         [](const auto&) { return zeros(200); },
         {kWarnSparseRun, kWarnSparseRun},
         {}},
        {"first run longer than the limit",
         {run_at(0, 2, 0, 8192), run_at(2, 1, kBeyondDevice, 4096)},
         5000,
         [](const auto& dev) { return slice(dev, 0, 5000); },
         {},
         {{0, 5000}}},
        {"limit 0 still visits a sparse first run",
         {sparse_run(0, 1, 4096), run_at(1, 1, 0, 4096)},
         0,
         [](const auto&) { return std::vector<uint8_t>{}; },
         {kWarnSparseRun},
         {}},
        {"runs out of list order are taken as listed",
         {run_at(5, 1, 8192, 100), run_at(0, 1, 0, 100)},
         200,
         [](const auto& dev) { return concat({slice(dev, 8192, 100), slice(dev, 0, 100)}); },
         {},
         {{8192, 100}, {0, 100}}},
    };
    // Each case gets a fresh source, so the logged reads belong to that case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source src(pattern(64 * 1024));
        Output o;
        // Starting with an entry shows that warnings are appended and earlier entries are kept.
        std::vector<std::string> warnings{"note"};
        auto total = write_data_runs(src.scan, o.out(), c.runs, c.limit, warnings);
        ASSERT_TRUE(total.ok()) << core_error_display(total.error());
        std::vector<uint8_t> expected = c.expected(src.bytes());
        EXPECT_EQ(*total, expected.size());
        EXPECT_EQ(o.out().stats().total_bytes, expected.size());
        EXPECT_EQ(o.finish(), expected);
        std::vector<std::string> expected_warnings{"note"};
        for (auto w : c.warnings) expected_warnings.emplace_back(w);
        EXPECT_EQ(warnings, expected_warnings);
        // The reads are compared in order and in full, so an extra read past the limit fails the
        // case.
        EXPECT_EQ(src.counting->reads(), c.reads);
    }
}

// The medium bounds every run: what lies past its end is never asked for, and the run that reaches
// it ends the file, since what later runs hold would land at the wrong place.
TEST(DataRunWriter, RunBeyondTheDeviceEndIsCutThere) {
    // One source is shared by all cases, so the final check covers every read any case made.
    Source src(pattern(64 * 1024));
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        uint64_t limit;
        uint64_t written;
    };
    // The device ends at 64 KiB. A run starting at 62 KiB yields only 2048 bytes, giving 4096 +
    // 2048 = 6144, even for a run of UINT64_MAX bytes. A run starting at 1 MiB yields nothing, and
    // the readable run after it at offset 0 is still not written.
    const Case cases[] = {
        {"the last run reaches past", {run_at(0, 1, 0, 4096), run_at(1, 1, 62 * 1024, 4096)}, 8192, 4096 + 2048},
        {"a run of 2^64-1 bytes", {run_at(0, 1, 0, 4096), run_at(1, 1, 62 * 1024, UINT64_MAX)}, UINT64_MAX, 4096 + 2048},
        {"a run that starts past", {run_at(0, 1, 0, 4096), run_at(1, 1, 1 << 20, 4096), run_at(2, 1, 0, 4096)}, 12288,
         4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output o;
        std::vector<std::string> warnings;
        auto total = write_data_runs(src.scan, o.out(), c.runs, c.limit, warnings);
        ASSERT_TRUE(total.ok()) << core_error_display(total.error());
        EXPECT_EQ(*total, c.written);
        std::vector<uint8_t> expected = slice(src.bytes(), 0, 4096);
        if (c.written > 4096) expected = concat({expected, slice(src.bytes(), 62 * 1024, 2048)});
        EXPECT_EQ(o.finish(), expected);
        // A cut run adds only the short-output warning, with no error and no sparse warning.
        EXPECT_EQ(warnings, std::vector<std::string>{std::string(kWarnShortOutput)});
    }
    // No read, in any case, extends past the device's end.
    for (const auto& read : src.counting->reads()) EXPECT_LE(read.offset + read.length, 64u * 1024);
}

// A range of 12 MiB + 1 starting at 1 MiB splits into 4 MiB reads at 1, 5 and 9 MiB and a 1-byte
// read at 13 MiB.
TEST(CopySourceRange, ReadsInPiecesOfFourMebibytesTwoAtOnce) {
    Source src(pattern(14 * kMiB, 3));
    Output o;
    auto copied = copy_source_range(src.scan, o.out(), kMiB, 12 * kMiB + 1);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(*copied, 12 * kMiB + 1);
    // Reads run ahead on their own threads and may begin in either order.
    std::vector<CountingDevice::Read> reads = src.counting->reads();
    // Sorted by offset, because read-ahead can log the reads in either order.
    std::sort(reads.begin(), reads.end(), [](auto a, auto b) { return a.offset < b.offset; });
    const std::vector<CountingDevice::Read> expected{
        {kMiB, 4 * kMiB}, {5 * kMiB, 4 * kMiB}, {9 * kMiB, 4 * kMiB}, {13 * kMiB, 1}};
    EXPECT_EQ(reads, expected);
    const std::vector<uint8_t> bytes = slice(src.bytes(), kMiB, 12 * kMiB + 1);
    EXPECT_EQ(o.out().finish_sha256(), testing::sha256_hex(bytes));
    EXPECT_EQ(o.finish(), bytes);

    // A zero-length copy answers 0 and makes no device read: the count stays at the four reads
    // above.
    Output empty;
    auto none = copy_source_range(src.scan, empty.out(), 12345, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(src.counting->reads().size(), 4u);
}

TEST(DataRunWriter, BigRunsReadAheadKeepFileOrder) {
    // Runs of several pieces, out of device order, with sparse runs between them: the output, its
    // digest and its figures are those of the bytes in run order, the sparse runs' zeros counted as holes.
    Source src(pattern(24 * kMiB, 9));
    // In run order: 9 MiB + 5 bytes from 13 MiB, 5 MiB sparse, 6 MiB from 0, 100 sparse, and 3
    // bytes from 7 MiB. These add up to 20 MiB + 108, exactly the limit, so no short-output
    // warning is expected.
    const std::vector<DataRun> runs = {run_at(0, 1, 13 * kMiB, 9 * kMiB + 5), sparse_run(1, 1, 5 * kMiB),
                                       run_at(2, 1, 0, 6 * kMiB), sparse_run(3, 1, 100), run_at(4, 1, 7 * kMiB, 3)};
    const uint64_t limit = 20 * kMiB + 108;
    Output o;
    std::vector<std::string> warnings;
    auto total = write_data_runs(src.scan, o.out(), runs, limit, warnings);
    ASSERT_TRUE(total.ok()) << core_error_display(total.error());
    const std::vector<uint8_t> expected = concat({slice(src.bytes(), 13 * kMiB, 9 * kMiB + 5), zeros(5 * kMiB),
                                                  slice(src.bytes(), 0, 6 * kMiB), zeros(100),
                                                  slice(src.bytes(), 7 * kMiB, 3)});
    EXPECT_EQ(*total, expected.size());
    EXPECT_EQ(warnings, (std::vector<std::string>{std::string(kWarnSparseRun), std::string(kWarnSparseRun)}));
    ContentStats stats;
    stats.update(expected);
    // Zeros written for sparse runs are counted as holes: 5 MiB + 100 here.
    stats.hole_bytes = 5 * kMiB + 100;
    EXPECT_EQ(o.out().stats(), stats);
    EXPECT_EQ(o.out().finish_sha256(), testing::sha256_hex(expected));
    EXPECT_EQ(o.finish(), expected);
}

TEST(DataRunWriter, AFailedReadAheadKeepsEverythingBeforeItAndNothingAfter) {
    // The third piece of the first run cannot be read; the pieces after it may already be read, but
    // only the two before it reach the file, as when reading one piece at a time.
    constexpr uint64_t kBad = 9 * kMiB;
    // A single bad byte at 9 MiB. The first run starts at 1 MiB, so it is read in 4 MiB pieces
    // covering 1–5, 5–9 and 9–13 MiB, and the third piece is the one that fails.
    auto faulty = std::make_shared<FaultyDevice>(pattern(32 * kMiB, 5), std::vector<FaultyDevice::Range>{{kBad, 1}});
    const ScanSource source = make_scan_source(VolumeInfo{}, faulty);
    const std::vector<DataRun> runs = {run_at(0, 1, kMiB, 20 * kMiB), run_at(1, 1, 22 * kMiB, 4 * kMiB)};
    Output o;
    std::vector<std::string> warnings;
    // Only the 8 MiB from 1 MiB to 9 MiB reach the file. The read error comes back as errno 5, and
    // no warning is added because the call ends before any short-output check.
    auto total = write_data_runs(source, o.out(), runs, 24 * kMiB, warnings);
    ASSERT_FALSE(total.ok());
    EXPECT_EQ(core_error_display(total.error()), core_error_display(CoreError::from_errno(5)));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(o.finish(), slice(faulty->bytes(), kMiB, 8 * kMiB));
}

// The volume's read_offset of 1000 is added to the requested offset 24, so the bytes come from
// device offset 1024.
TEST(CopySourceRange, ReadsThroughTheVolumeReadOffset) {
    Source src(pattern(8192));
    src.scan.volume.read_offset = 1000;
    Output o;
    ASSERT_TRUE(copy_source_range(src.scan, o.out(), 24, 100).ok());
    EXPECT_EQ(o.finish(), slice(src.bytes(), 1024, 100));
}

// 9 MiB + 17 zeros, more than one piece. The output's figures mark the content as all zero.
TEST(WriteZeroBytes, WritesTheCountInPieces) {
    Output o;
    auto n = write_zero_bytes(o.out(), 9 * kMiB + 17);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 9 * kMiB + 17);
    EXPECT_TRUE(o.out().stats().all_zero);
    EXPECT_EQ(o.finish(), zeros(9 * kMiB + 17));
}

TEST(CompressedRecovery, DecodesUnitsAndZeroFillsCorruptOnes) {
    // A unit is two clusters, so the 3-unit file spans clusters 0–5. Unit 0 is the packed cluster
    // plus a sparse cluster and decodes to the text. Unit 1 is entirely sparse and becomes zeros
    // without a warning. Unit 2 is the corrupt cluster plus a sparse one; it becomes zeros and is
    // the one unit counted in the warning.
    constexpr uint64_t kCluster = 4096, kUnit = 8192;
    // Unit 0: 8 KiB of text compressed into its first cluster, second cluster sparse.
    std::vector<uint8_t> text;
    while (text.size() < kUnit) {
        std::string_view line = "compressed line of a deleted file; ";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(kUnit);
    std::vector<uint8_t> packed = testing::lznt1_compress(text);
    // The packed text must fit in one cluster for the layout of one data cluster followed by a
    // sparse cluster to hold.
    ASSERT_LT(packed.size(), kCluster);
    // Unit 2: a compressed chunk whose first token is a back-reference.
    std::vector<uint8_t> corrupt{0x02, 0xB0, 0x01, 0x00, 0x10};

    // Areas that are never written are filled with 0xEE, so a read from the wrong place would show
    // up as non-zero bytes.
    std::vector<uint8_t> device(4 * kCluster, 0xEE);
    std::copy(packed.begin(), packed.end(), device.begin() + kCluster);
    std::copy(corrupt.begin(), corrupt.end(), device.begin() + 3 * kCluster);
    Source src(device);

    RecoverableFile f = testing::result("c", "c.txt", 3 * kUnit);
    f.compression_unit = kUnit;
    f.data_runs = {run_at(0, 1, kCluster, kCluster), sparse_run(1, 3, 3 * kCluster), run_at(4, 1, 3 * kCluster, kCluster),
                   sparse_run(5, 1, kCluster)};
    Output o;
    std::vector<std::string> warnings;
    auto produced = recover_compressed_file(src.scan, f, f.size, warnings, o.out());
    ASSERT_TRUE(produced.ok()) << core_error_display(produced.error());
    EXPECT_EQ(*produced, 3 * kUnit);
    EXPECT_EQ(o.finish(), concat({text, zeros(2 * kUnit)}));
    EXPECT_EQ(warnings, std::vector<std::string>{"LZNT1 decompression failed for 1 compression unit(s); filled with zero bytes"});

    // Without a compression unit size the file is refused outright, before any output is written.
    RecoverableFile no_unit = f;
    no_unit.compression_unit.reset();
    Output unused;
    auto refused = recover_compressed_file(src.scan, no_unit, no_unit.size, warnings, unused.out());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(core_error_display(refused.error()), "Unable to recover requested file: \\docs\\c.txt has no compression unit metadata");
}

TEST(ReadSourceRange, KeepsWhatWasReadBeforeAFailure) {
    auto bytes = pattern(4 * kMiB);
    // The bad byte lies at 2 MiB + 5, inside the third 1 MiB piece of a 3 MiB request, so the
    // first 2 MiB are answered without an error.
    auto third_piece_bad = make_scan_source({}, std::make_shared<FaultyDevice>(bytes, std::vector<FaultyDevice::Range>{{2 * kMiB + 5, 1}}));
    auto got = read_source_range(third_piece_bad, 0, 3 * kMiB);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, slice(bytes, 0, 2 * kMiB));

    // A bad byte inside the first piece leaves nothing to keep, so the error itself is answered.
    auto first_piece_bad = make_scan_source({}, std::make_shared<FaultyDevice>(bytes, std::vector<FaultyDevice::Range>{{10, 1}}));
    auto failed = read_source_range(first_piece_bad, 0, 3 * kMiB);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(core_error_display(failed.error()), "I/O error: Input/output error (os error 5)");

    // A zero-length request succeeds with no bytes, even on the failing device.
    auto none = read_source_range(first_piece_bad, 0, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(FileCopies, CopyAndHeadReadRegularFilesOnly) {
    TempDir dir;
    auto content = pattern(3 * kMiB + 5);
    testing::write_file(dir / "live.bin", content);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    {
        Output o;
        // With no effective limit the whole 3 MiB + 5 file is copied. With a limit of 1000 only
        // the first 1000 bytes are copied.
        auto n = recover_file_to(dir / "live.bin", o.out(), UINT64_MAX);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, content.size());
        EXPECT_EQ(o.finish(), content);
    }
    {
        Output o;
        auto n = recover_file_to(dir / "live.bin", o.out(), 1000);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(o.finish(), slice(content, 0, 1000));
    }
    // Asking for 32 MiB yields only 1 MiB, because the head is a single read capped at 1 MiB.
    // Asking for 10 bytes yields exactly 10.
    auto head = read_file_head(dir / "live.bin", 32 * kMiB);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(*head, slice(content, 0, kMiB));
    auto short_head = read_file_head(dir / "live.bin", 10);
    ASSERT_TRUE(short_head.ok());
    EXPECT_EQ(*short_head, slice(content, 0, 10));

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    // A missing path reports the OS error. A FIFO or a folder reports "not a regular file" with
    // the path, and the copy and the head read report the same text.
    const Case failures[] = {
        {"gone", dir / "gone.bin", "I/O error: No such file or directory (os error 2)"},
        {"fifo", dir / "pipe", "I/O error: not a regular file: " + (dir / "pipe")},
        {"folder", dir.path(), "I/O error: not a regular file: " + dir.path()},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        Output o;
        auto copied = recover_file_to(c.path, o.out(), UINT64_MAX);
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(core_error_display(copied.error()), c.error);
        auto head_read = read_file_head(c.path, 10);
        ASSERT_FALSE(head_read.ok());
        EXPECT_EQ(core_error_display(head_read.error()), c.error);
    }
}

// Only a regular file counts as a snapshot, and its size is reported (3 here). A symbolic link to
// a regular file is rejected, just like an absent, empty or missing path or a folder.
TEST(SnapshotPath, OnlyAnExistingRegularFileCounts) {
    TempDir dir;
    testing::write_file(dir / "snap.bin", {1, 2, 3});
    ASSERT_EQ(::symlink((dir / "snap.bin").c_str(), (dir / "link.bin").c_str()), 0);
    struct Case {
        const char* name;
        std::optional<std::string> snapshot;
        bool found;
    };
    const Case cases[] = {
        {"regular file", dir / "snap.bin", true},  {"absent", std::nullopt, false},
        {"empty", std::string(), false},           {"missing", dir / "gone.bin", false},
        {"folder", dir.path(), false},             {"link to a file", dir / "link.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoverableFile f;
        f.snapshot_path = c.snapshot;
        auto got = existing_snapshot(f);
        EXPECT_EQ(got.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(got->path, *c.snapshot);
            EXPECT_EQ(got->size_bytes, 3u);
        }
    }
}

TEST(LiveCopyPath, OnlyFilesInsideTheMountPointAreRead) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "mnt").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "mnt/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "mnt2").c_str(), 0700), 0);
    testing::write_file(dir / "mnt/a.txt", {1});
    testing::write_file(dir / "mnt2/b.txt", {2});
    testing::write_file(dir / "secret.txt", {3});
    ASSERT_EQ(::symlink((dir / "secret.txt").c_str(), (dir / "mnt/link").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (dir / "mnt/inner-link").c_str()), 0);

    // Expected paths are resolved the same way the code under test should resolve them, so
    // temporary folders reached through links still compare equal.
    auto real = [](const std::string& p) {
        std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
        return std::string(r ? r.get() : "");
    };
    auto outside = [](const std::string& p) { return "Unable to recover requested file: " + p + " lies outside the scanned volume"; };
    struct Case {
        const char* name;
        std::string mount_point;
        std::string path;
        std::string expected;  // resolved path, or the error text
        bool ok;
    };
    const std::string mnt = dir / "mnt";
    // A trailing slash on the mount point is accepted. "mnt2" is rejected even though it shares
    // the "mnt" prefix. An empty mount point or a relative path is rejected as outside. The
    // outside error quotes the path exactly as given, unresolved.
    const Case cases[] = {
        {"inside", mnt, dir / "mnt/a.txt", real(dir / "mnt/a.txt"), true},
        {"inside after dot dot", mnt + "/", dir / "mnt/sub/../a.txt", real(dir / "mnt/a.txt"), true},
        {"link staying inside", mnt, dir / "mnt/inner-link", real(dir / "mnt/a.txt"), true},
        {"dot dot out of the mount", mnt, dir / "mnt/../secret.txt", outside(dir / "mnt/../secret.txt"), false},
        {"link leading out", mnt, dir / "mnt/link", outside(dir / "mnt/link"), false},
        {"name sharing the prefix", mnt, dir / "mnt2/b.txt", outside(dir / "mnt2/b.txt"), false},
        {"no mount point", "", dir / "mnt/a.txt", outside(dir / "mnt/a.txt"), false},
        {"relative path", mnt, "a.txt", outside("a.txt"), false},
        {"gone", mnt, dir / "mnt/gone.txt", "I/O error: No such file or directory (os error 2)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoverableFile f;
        f.path = c.path;
        f.source = DiscoverySource::LiveCopy;
        VolumeInfo v;
        v.mount_point = c.mount_point;
        auto got = live_copy_path(f, v);
        ASSERT_EQ(got.ok(), c.ok);
        EXPECT_EQ(got.ok() ? *got : core_error_display(got.error()), c.expected);
    }
}

}  // namespace
}  // namespace bcx
