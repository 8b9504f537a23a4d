/*
 * Tests the free-space signature scan end to end against in-memory devices. Samples are planted
 * into zero-filled or random volumes, a bitmap marks which clusters are free, and run_pass drives
 * scan_signatures_parallel while recording every batch, progress pair, warning and thread start.
 * The cases cover row fields and ids, and where a carved length comes from: a found end, a row
 * maximum or the end of the free run. They also cover which hits a carved or listed file absorbs,
 * how unreadable sectors and stop requests are handled, and that one and four workers agree. The
 * range split, row dedup, free run length and one-pass magic matcher are each checked against a
 * simple reference.
 */
#include "scanner/carving/signature_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <random>
#include <stdexcept>

#include "ntfs/byte_search.h"
#include "tests/support/fixture.h"
#include "scanner/carving/carving_test_util.h"
#include "scanner/carving/signatures.h"

namespace bcx {
namespace {

using namespace carving_samples;

constexpr uint64_t kMiB = 1024 * 1024;
// Cluster size of every bitmap built here, so free ranges are whole multiples of 4096 bytes and
// sample offsets are chosen against it.
constexpr uint64_t kCluster = 4096;

// A large volume of zero bytes with samples planted here and there; reads may be made to throw, or
// to fail with EIO where they touch an unreadable range.
class PlantedDevice : public ByteDevice {
public:
    explicit PlantedDevice(uint64_t size) : m_size(size) {}
    // m_pieces is keyed by offset, so planting twice at the same offset replaces the earlier piece
    // rather than adding a second one.
    void plant(uint64_t at, Bytes bytes) { m_pieces[at] = std::move(bytes); }
    // Only one throwing offset is kept; a second call replaces the first.
    void throw_on_read_at(uint64_t at) { m_throw_at = at; }
    // Each call adds a range; a read that overlaps any of them by even one byte fails as a whole
    // with errno 5, whatever else it covers.
    void unreadable(uint64_t at, uint64_t length) { m_bad.push_back({at, length}); }
    // A read error only some reads meet: those that start at `at`.
    void fail_reads_starting_at(uint64_t at) { m_bad_start = at; }
    // Read as a block device is: in whole 4 KiB units, retried unit by unit.
    void make_raw() { m_raw = true; }
    bool is_raw_device() const override { return m_raw; }
    // Checks run in order: bounds, the throwing offset, the failing start, then the unreadable
    // ranges; only a read passing all of them is filled, with zeros overlaid by the overlapping
    // parts of planted pieces.
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        // Written as a subtraction so offset + out.size() cannot wrap; a read ending exactly at
        // m_size passes, and one starting at m_size with an empty span also passes.
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        // Throws only when the chosen byte lies inside [offset, offset + size), so just the read
        // covering it falls over, in whichever worker makes it.
        if (m_throw_at && *m_throw_at >= offset && *m_throw_at < offset + out.size())
            throw std::runtime_error("device fell over");
        // Matches the read's start exactly: a read beginning one byte earlier or later over the
        // same bytes succeeds.
        if (m_bad_start == offset) return err(CoreError::from_errno(5));
        // Half-open overlap test: a bad range [6 MiB, 6 MiB + 512) fails a read of [4 MiB, 8 MiB)
        // but not one that ends at exactly 6 MiB.
        for (const ByteRange& r : m_bad)
            if (offset < r.offset + r.length && r.offset < offset + out.size()) return err(CoreError::from_errno(5));
        std::fill(out.begin(), out.end(), 0);
        // Pieces are visited in ascending offset, so where two overlap the later-starting one
        // wins; each is clipped to [lo, hi) and copied to its place in out.
        for (const auto& [at, bytes] : m_pieces) {
            const uint64_t lo = std::max(at, offset);
            // E.g. a piece at 4 MiB - 2 read as [4 MiB, 8 MiB) gives lo = 4 MiB and hi = 4 MiB - 2
            // + size, so copying starts at the piece's byte 2.
            const uint64_t hi = std::min(at + bytes.size(), offset + out.size());
            if (lo < hi) std::copy(bytes.begin() + (lo - at), bytes.begin() + (hi - at), out.begin() + (lo - offset));
        }
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }

private:
    uint64_t m_size;
    std::map<uint64_t, Bytes> m_pieces;
    std::optional<uint64_t> m_throw_at;
    std::vector<ByteRange> m_bad;
    std::optional<uint64_t> m_bad_start;
    bool m_raw = false;
};

ScanSource source_of(std::shared_ptr<const ByteDevice> device) {
    // Every test volume gets the same id and is marked as supporting a read-only scan before being
    // wrapped with its device.
    VolumeInfo v;
    v.id = "planted.img";
    v.is_read_only_scan_supported = true;
    return make_scan_source(v, std::move(device));
}

// A bitmap of `size` bytes in 4 KiB clusters, allocated except for the given byte ranges.
AllocationBitmap bitmap_with_free(uint64_t size, std::vector<ByteRange> free) {
    // Starts fully allocated from byte 0, one bit per 4 KiB cluster; a size that is not a multiple
    // of 4096 loses its partial last cluster.
    AllocationBitmap b = new_allocation_bitmap(size / kCluster, kCluster, 0, true);
    for (const auto& r : free)
        for (uint64_t c = r.offset / kCluster; c < (r.offset + r.length) / kCluster; ++c) b.set_allocated(c, false);
    return b;
}

struct PassRun {
    // Starts as an ok empty answer so a PassRun reads as a finished pass with no rows until the
    // scan's answer is stored.
    Result<std::vector<RecoverableFile>, CoreError> result = std::vector<RecoverableFile>{};
    std::vector<std::vector<RecoverableFile>> batches;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> warnings;
    // How many threads the starter was asked for; stays 0 when the pass runs entirely on the
    // calling thread.
    size_t threads_started = 0;
};

PassRun run_pass(const ScanSource& source, const AllocationBitmap& bitmap, uint64_t limit, uint32_t workers,
                 const StopFlag& stop = new_stop_flag(), std::function<void(PassRun&)> on_batch = {},
                 const ListedFiles* listed = nullptr) {
    PassRun run;
    std::atomic<size_t> started{0};
    // Counts each start request and then really starts the thread, so threads_started records what
    // the pass asked for, not what finished.
    SignatureThreadStarter starter = [&](std::function<void()> body) {
        ++started;
        return std::thread(std::move(body));
    };
    run.result = scan_signatures_parallel(
        source, limit, bitmap, workers, stop, [&](uint64_t done, uint64_t total) { run.progress.push_back({done, total}); },
        [&](std::vector<RecoverableFile> rows) {
            // The batch is stored before on_batch runs, so a hook that requests a stop finds the
            // batch that triggered it already kept.
            run.batches.push_back(std::move(rows));
            if (on_batch) on_batch(run);
        },
        run.warnings, starter, listed);
    // Read after the pass has answered, when every worker it started has been joined.
    run.threads_started = started;
    return run;
}

// Rows from several workers come back in no fixed order; sorting by id lets the one-worker and
// four-worker answers be compared row for row.
std::vector<RecoverableFile> sorted_by_id(std::vector<RecoverableFile> rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
}

// The first note is on every row here, the deleted note last, and the truncated note only when
// allocated clusters cut the carved length, placed between the other two.
const char* kFirstNote = "File signature scan result; file name and path are inferred";
const char* kTruncated =
    "Following clusters are allocated; signature recovery length was truncated to contiguous unallocated space";
const char* kDeletedNote = "Signature start is in file-system unallocated space and is treated as a deleted candidate";

TEST(SignatureScan, HitBecomesARawRangeResult) {
    // 8 MiB of zeros with one sample at 1 MiB, the start of the free run [1 MiB, 3 MiB).
    auto device = std::make_shared<PlantedDevice>(8 * kMiB);
    const Bytes sample = jpeg(1000);
    device->plant(kMiB, sample);
    const ScanSource source = source_of(device);
    const PassRun run = run_pass(source, bitmap_with_free(8 * kMiB, {{kMiB, 2 * kMiB}}), 8 * kMiB, 1);
    ASSERT_TRUE(run.result.ok());
    ASSERT_EQ(run.result->size(), 1u);
    const RecoverableFile& f = run.result->front();
    // The id uses the decimal offset, 1048576; the name uses it in hex padded to twelve digits,
    // 0x100000 as 000000100000.
    EXPECT_EQ(f.id, "sig-jpg-1048576");
    EXPECT_EQ(f.name, "carved_000000100000.jpg");
    EXPECT_EQ(f.path, "\\carved\\carved_000000100000.jpg");
    EXPECT_EQ(f.extension, "jpg");
    EXPECT_EQ(f.content_kind, ContentKind::Image);
    // The length stops at the sample's own end, not at the end of the 2 MiB free run.
    EXPECT_EQ(f.size, sample.size());
    EXPECT_EQ(f.state, FileState::Deleted);
    EXPECT_EQ(f.quality, RecoveryQuality::Partial);
    EXPECT_EQ(f.source, DiscoverySource::Signature);
    EXPECT_EQ(f.raw_offset, kMiB);
    EXPECT_EQ(f.raw_length, sample.size());
    ASSERT_EQ(f.data_runs.size(), 1u);
    // A single data run is expected, built from the raw offset kMiB and the sample's length.
    EXPECT_EQ(f.data_runs[0], (DataRun{0, std::nullopt, 0, kMiB, sample.size()}));
    EXPECT_EQ(f.notes, (std::vector<std::string>{kFirstNote, kDeletedNote}));
    // Nothing that only a file-system record could supply is set on a carved row.
    EXPECT_FALSE(f.record_number || f.parent_record || f.created_ms || f.modified_ms || f.accessed_ms ||
                 f.compression_unit || f.resident_data || f.snapshot_path);
    // Delivered once in a batch and once in the answer.
    ASSERT_EQ(run.batches.size(), 1u);
    // The one batch must hold exactly the rows of the answer, in the same order.
    EXPECT_EQ(run.batches[0], *run.result);
    // The last progress pair has done and total both equal to the 2 MiB of free space below the
    // limit.
    EXPECT_EQ(run.progress.back(), std::make_pair(2 * kMiB, 2 * kMiB));
}

TEST(SignatureScan, OffsetsBeyondTwelveHexDigitsKeepThemAll) {
    const uint64_t base = 1ull << 48;  // 0x1000000000000: thirteen digits
    auto device = std::make_shared<PlantedDevice>(base + 2 * kMiB);
    // One cluster into the free space, at 0x1000000001000.
    device->plant(base + kCluster, jpeg(50));
    // 512 free clusters of 4 KiB starting at base: the bitmap covers only [base, base + 2 MiB),
    // all of it free.
    AllocationBitmap bitmap = new_allocation_bitmap(512, kCluster, base, false);
    const PassRun run = run_pass(source_of(device), bitmap, base + 2 * kMiB, 1);
    ASSERT_TRUE(run.result.ok());
    ASSERT_EQ(run.result->size(), 1u);
    // All thirteen hex digits are kept rather than cut to twelve; the id is the decimal value of
    // 2^48 + 4096.
    EXPECT_EQ(run.result->front().name, "carved_1000000001000.jpg");
    EXPECT_EQ(run.result->front().id, "sig-jpg-281474976714752");
}

TEST(SignatureScan, EdgeCases) {
    struct Case {
        const char* name;
        uint64_t image;
        std::vector<ByteRange> free;
        std::vector<std::pair<uint64_t, Bytes>> planted;
        // Expected rows: id, size, truncated note; and whether a fragment row is expected.
        std::vector<std::tuple<std::string, uint64_t, bool>> rows;
    };
    Bytes bmp_3mib = bmp(40, 100);
    // Writes 3 MiB as a little-endian 32-bit value at byte 2, so the sample claims more than its 1
    // MiB free run and its row is cut to the run with the truncated note.
    set_le32(bmp_3mib, 2, 3 * kMiB);
    Bytes jpeg_open = jpeg(100);
    // Dropping the last two bytes leaves the sample without the footer the case names rely on, so
    // its length comes from the run or a cap.
    jpeg_open.resize(jpeg_open.size() - 2);
    Bytes zip_open = {0x50, 0x4B, 0x03, 0x04, 20, 0};
    // Sizes show where each length comes from: the sample's own end; the rest of the free run (3
    // bytes for the hit at 2 MiB - 3, 1 MiB for the open zip); or a row's cap (512 KiB for php,
    // and 16 MiB for an open JPEG in 100 MiB, while 10 MiB of run gives 10 MiB). Hits inside the
    // read context but outside the free run give no row.
    const std::vector<Case> cases = {
        {"magic across two 4 MiB reads", 12 * kMiB, {{0, 12 * kMiB}}, {{4 * kMiB - 2, jpeg(100)}},
         {{"sig-jpg-4194302", jpeg(100).size(), false}}},
        {"magic in the context before the range", 8 * kMiB, {{kMiB, kMiB}}, {{kMiB - 100, jpeg(10)}}, {}},
        {"magic in the context after the range", 8 * kMiB, {{kMiB, kMiB}}, {{2 * kMiB, jpeg(10)}}, {}},
        {"magic whose start is the range's last byte", 8 * kMiB, {{kMiB, kMiB}}, {{2 * kMiB - 3, {0xFF, 0xD8, 0xFF}}},
         {{"sig-jpg-2097149", 3, false}}},
        {"bmp longer than its free run", 8 * kMiB, {{kMiB, kMiB}}, {{kMiB, bmp_3mib}},
         {{"sig-bmp-1048576", kMiB, true}}},
        {"php in a 2 MiB run", 8 * kMiB, {{kMiB, 2 * kMiB}}, {{kMiB, php(100)}}, {{"sig-php-1048576", 512 * 1024, false}}},
        {"jpeg without its footer in 10 MiB", 16 * kMiB, {{kMiB, 10 * kMiB}}, {{kMiB, jpeg_open}},
         {{"sig-jpg-1048576", 10 * kMiB, false}}},
        {"jpeg without its footer in 100 MiB", 110 * kMiB, {{kMiB, 100 * kMiB}}, {{kMiB, jpeg_open}},
         {{"sig-jpg-1048576", 16 * kMiB, false}}},
        {"zip without an end record", 8 * kMiB, {{kMiB, kMiB}}, {{kMiB, zip_open}}, {{"sig-zip-1048576", kMiB, false}}},
        {"png whose end lies past the read that found it", 12 * kMiB, {{0, 12 * kMiB}}, {{4 * kMiB - 200, png()}},
         {{"sig-png-4194104", png().size(), false}}},
        {"pdf whose end lies past the read that found it", 12 * kMiB, {{0, 12 * kMiB}}, {{4 * kMiB - 20, pdf(false)}},
         {{"sig-pdf-4194284", pdf(false).size(), false}}},
        {"RIFF WAVE matches no row", 8 * kMiB, {{kMiB, kMiB}}, {{kMiB, riff("WAVE", 100)}}, {}},
        {"limit cuts the run", 8 * kMiB, {{kMiB, 7 * kMiB}}, {{kMiB, php(100)}}, {{"sig-php-1048576", 512 * 1024, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<PlantedDevice>(c.image);
        for (const auto& [at, bytes] : c.planted) device->plant(at, bytes);
        // Limit is the whole image and there is one worker, so rows arrive in pass order and index
        // i can be compared directly.
        const PassRun run = run_pass(source_of(device), bitmap_with_free(c.image, c.free), c.image, 1);
        ASSERT_TRUE(run.result.ok());
        ASSERT_EQ(run.result->size(), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const auto& [id, size, truncated] = c.rows[i];
            const RecoverableFile& f = (*run.result)[i];
            EXPECT_EQ(f.id, id);
            EXPECT_EQ(f.size, size);
            EXPECT_EQ(f.raw_length, size);
            // Two notes normally, three when truncated, with the truncated note second.
            EXPECT_EQ(f.notes.size(), truncated ? 3u : 2u);
            if (truncated) EXPECT_EQ(f.notes[1], kTruncated);
        }
    }
}

// Joins samples end to end, used to build files nested inside others.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A start inside a file whose extent was shown (a found length, or the MPEG frames walked) is part of
// that file; a start inside a file that only took the row's maximum, or after a file's end, is a file
// of its own.
TEST(SignatureScan, HitsInsideACarvedFileGiveNoRow) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Bytes>> planted;
        uint64_t free_end;  // the free run is [1 MiB, free_end)
        std::vector<std::pair<std::string, uint64_t>> rows;  // id and size, in the pass's order
    };
    const uint64_t at = kMiB;
    // Expected ids are sig-, the extension and the decimal offset.
    const auto id = [](const char* ext, uint64_t s) { return std::string("sig-") + ext + "-" + std::to_string(s); };
    const Bytes zip = testing::load_fixture("carving/comment.zip.gz");
    const Bytes photo = structured_jpeg(20'000, true);
    const Bytes song = mp3_frames(3, 300, false);
    const Bytes long_song = mp3_frames(3, 3000, false);  // 1.2 MiB: across a 4 MiB read
    const Bytes tagged = id3_mp3(2000, 300);
    const Bytes low = mp3_frames(2, 400, true);
    // A PDF whose stream holds the whole JPEG, so the JPEG's hit lies inside the PDF's found
    // length and must give no row.
    Bytes pdf_with_jpeg;
    put(pdf_with_jpeg, "%PDF-1.4\n4 0 obj << /Filter /DCTDecode >> stream\n");
    pdf_with_jpeg = concat({pdf_with_jpeg, photo});
    put(pdf_with_jpeg, "\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%EOF\r\n");
    Bytes lone_tag = id3_mp3(2 * kMiB, 0);  // a tag header whose size runs far, and no frames
    lone_tag.resize(100);
    // php gives no length of its own, so its row takes the 512 KiB maximum and the JPEG 3000 bytes
    // in still carves as a file of its own.
    Bytes script = concat({php(3000), jpeg(500)});
    filler(script, 3000);
    // Lists follow the pass's order, in which a later hit in the same window can come first: the
    // JPEG at at + 3000 before the php at at, and the zip before the mp3 when back to back. Cut
    // frames take the 20 free clusters. The lone tag's row runs 3 MiB, the rest of [1 MiB, 4 MiB),
    // yet the JPEG inside its length still carves.
    const std::vector<Case> cases = {
        {"ZIP local headers inside an archive", {{at, zip}}, 4 * kMiB, {{id("zip", at), zip.size()}}},
        {"a thumbnail inside a JPEG", {{at, photo}}, 4 * kMiB, {{id("jpg", at), photo.size()}}},
        {"MPEG-1 frames after the first", {{at, song}}, 4 * kMiB, {{id("mp3", at), song.size()}}},
        {"MPEG-2 frames after the first", {{at, low}}, 4 * kMiB, {{id("mp3", at), low.size()}}},
        {"frames after an ID3 tag", {{at, tagged}}, 4 * kMiB, {{id("mp3", at), tagged.size()}}},
        {"frames in the next 4 MiB read", {{4 * kMiB - 600'000, long_song}}, 8 * kMiB,
         {{id("mp3", 4 * kMiB - 600'000), long_song.size()}}},
        {"frames cut by allocated clusters", {{at, song}}, at + 20 * kCluster, {{id("mp3", at), 20 * kCluster}}},
        {"a JPEG inside a PDF", {{at, pdf_with_jpeg}}, 4 * kMiB, {{id("pdf", at), pdf_with_jpeg.size()}}},
        {"a JPEG inside a script without a length", {{at, script}}, 4 * kMiB,
         {{id("jpg", at + 3000), jpeg(500).size()}, {id("php", at), 512 * 1024}}},
        {"a JPEG inside the length of an ID3 tag without frames", {{at, lone_tag}, {at + 8192, jpeg(500)}}, 4 * kMiB,
         {{id("jpg", at + 8192), jpeg(500).size()}, {id("mp3", at), 3 * kMiB}}},
        {"files back to back", {{at, photo}, {at + photo.size(), song}, {at + photo.size() + song.size(), zip}},
         4 * kMiB,
         {{id("jpg", at), photo.size()},
          {id("zip", at + photo.size() + song.size()), zip.size()},
          {id("mp3", at + photo.size()), song.size()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<PlantedDevice>(12 * kMiB);
        for (const auto& [offset, bytes] : c.planted) device->plant(offset, bytes);
        // 12 MiB volume with one free run [1 MiB, free_end) and one worker.
        const PassRun run =
            run_pass(source_of(device), bitmap_with_free(12 * kMiB, {{at, c.free_end - at}}), 12 * kMiB, 1);
        ASSERT_TRUE(run.result.ok());
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& f : *run.result) got.emplace_back(f.id, f.size);
        EXPECT_EQ(got, c.rows);
    }
}

// A deleted archive cut by allocated clusters before its end record: its row runs to the end of the
// free run, and the local headers of its later members lie inside that row, so they give no row and
// no two-segment attempt of their own. A JPEG member still carves, as does an archive in another run.
TEST(SignatureScan, HeadersInsideAnArchiveWithoutItsEndGiveNoRow) {
    struct Piece {
        uint64_t at;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        std::vector<ByteRange> free;
        std::vector<Piece> planted;
        std::vector<std::pair<std::string, uint64_t>> rows;  // id and size, sorted by id
    };
    // zip -0 of a.txt, photo.jpg (cjpeg), b.txt and notes.txt: local headers at 0, 60, 1699 and 1950.
    const Bytes zip = testing::load_fixture("carving/members.zip.gz");
    // Guards the fixture layout the cases depend on: its total size, and the member JPEG's first
    // and last bytes at 99 and 1698.
    ASSERT_EQ(zip.size(), 10'915u);
    const uint64_t photo_at = 99, photo_size = 1600;
    ASSERT_EQ(zip[photo_at], 0xFF);
    ASSERT_EQ(zip[photo_at + photo_size - 1], 0xD9);
    // head and tail split the archive 8192 bytes in, so a later free run can hold the rest as a
    // second fragment.
    const uint64_t cut = 2 * kCluster;  // inside notes.txt, before the central directory
    const Bytes head(zip.begin(), zip.begin() + cut);
    const Bytes tail(zip.begin() + cut, zip.end());
    // z is 262144 and other is 393216, both inside the 128-cluster (512 KiB) noise image.
    const uint64_t z = 64 * kCluster;
    const uint64_t other = 96 * kCluster;
    const auto id = [](const char* ext, uint64_t s) { return std::string("sig-") + ext + "-" + std::to_string(s); };
    const Bytes sheet = ole(2 * kCluster);
    // In the first case the run [z - 8192, z + 8192) ends 8192 bytes into the archive, so its row
    // is cut there. In the second, the tail at z + 3 clusters joins as a -frag row of the full
    // archive size. The doc row takes the whole 4-cluster run, yet the ZIP inside it still carves.
    const std::vector<Case> cases = {
        {"the end record in allocated clusters",
         {{z - 2 * kCluster, 4 * kCluster}},
         {{z, zip}},
         {{id("jpg", z + photo_at), photo_size}, {id("zip", z), cut}}},
        {"the rest in a later free run",
         {{z - 2 * kCluster, 4 * kCluster}, {z + 3 * kCluster, 4 * kCluster}},
         {{z, head}, {z + 3 * kCluster, tail}},
         {{id("jpg", z + photo_at), photo_size}, {id("zip", z), cut}, {id("zip", z) + "-frag", zip.size()}}},
        {"the whole archive in the run",
         {{z - 2 * kCluster, 6 * kCluster}},
         {{z, zip}},
         {{id("zip", z), zip.size()}}},
        {"after a file of another type without a length",
         {{z - 2 * kCluster, 4 * kCluster}},
         {{z - 2 * kCluster, sheet}, {z, zip}},
         {{id("doc", z - 2 * kCluster), 4 * kCluster}, {id("jpg", z + photo_at), photo_size}, {id("zip", z), cut}}},
        {"a copy in another free run",
         {{z - 2 * kCluster, 4 * kCluster}, {other, 2 * kCluster}},
         {{z, zip}, {other, zip}},
         {{id("jpg", z + photo_at), photo_size},
          {id("jpg", other + photo_at), photo_size},
          {id("zip", z), cut},
          {id("zip", other), cut}}},
    };
    // Random bytes where no sample lies, free or not.
    std::mt19937_64 rng(5);
    Bytes noise(128 * kCluster);
    // Each byte takes the low eight bits of one 64-bit draw.
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the noise per case keeps one case's samples out of the next.
        Bytes image = noise;
        for (const auto& p : c.planted) plant(image, p.at, p.bytes);
        const PassRun run =
            run_pass(source_over(image), bitmap_with_free(image.size(), c.free), image.size(), 1);
        ASSERT_TRUE(run.result.ok());
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& f : *run.result) got.emplace_back(f.id, f.size);
        // Sorted, as the case lists are, because only the set of rows is checked here.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.rows);
    }
}

// An archive without its end record holds the later ZIP hits of its run only as far as its search
// for the end could read. Past unreadable bytes that stopped the search, a ZIP hit is judged on its
// own: an intact archive there is a row, and the hits inside it are not. The scan still warns of
// the bytes it skipped.
TEST(SignatureScan, UnreadableBytesBoundAnArchiveWithoutItsEnd) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Bytes>> planted;
        std::optional<uint64_t> bad;  // 512 unreadable bytes here
        std::optional<uint64_t> flaky;  // reads that start here fail; the scan's own reads start elsewhere
        std::vector<std::pair<std::string, uint64_t>> rows;  // id and size
        const char* warned_at = nullptr;  // the offset the scan's warning names
    };
    const uint64_t run = 16 * kMiB;  // the whole volume is one free run
    const auto id = [](const char* ext, uint64_t s) { return std::string("sig-") + ext + "-" + std::to_string(s); };
    // zip -0 of a.txt, photo.jpg, b.txt and notes.txt, with its end record; and its first two
    // clusters, whose local headers have no end record after them.
    const Bytes zip = testing::load_fixture("carving/members.zip.gz");
    // The first 8192 bytes: local headers of the early members but no end record.
    const Bytes members(zip.begin(), zip.begin() + 2 * kCluster);
    const uint64_t photo_at = 99, photo_size = 1600;
    const Bytes bare = {0x50, 0x4B, 0x03, 0x04, 20, 0};  // a local header and nothing after it
    // Worked sizes: a row from 1 MiB to the end of the run is 15 MiB, and when the search reads
    // the end record at 9 MiB the row is 8 MiB + zip.size(). Warned offsets are the bad range's
    // start in decimal: 6 MiB is 6291456, 8.5 MiB is 8912896 and 2 MiB is 2097152. In the flaky
    // case the archive at 10 MiB still gives its own row, with no warning.
    const std::vector<Case> cases = {
        {"no end record after the header",
         {{kMiB, bare}, {9 * kMiB, members}}, std::nullopt, std::nullopt,
         {{id("jpg", 9 * kMiB + photo_at), photo_size}, {id("zip", kMiB), run - kMiB}}},
        {"the header's search reads an archive's end record",
         {{kMiB, bare}, {9 * kMiB, zip}}, std::nullopt, std::nullopt,
         {{id("zip", kMiB), 8 * kMiB + zip.size()}}},
        {"unreadable bytes between the header and an intact archive",
         {{kMiB, bare}, {9 * kMiB, zip}}, 6 * kMiB, std::nullopt,
         {{id("zip", kMiB), run - kMiB}, {id("zip", 9 * kMiB), zip.size()}}, "6291456"},
        {"a second header before the unreadable bytes",
         {{kMiB, bare}, {3 * kMiB, bare}, {9 * kMiB, zip}}, 6 * kMiB, std::nullopt,
         {{id("zip", kMiB), run - kMiB}, {id("zip", 9 * kMiB), zip.size()}}, "6291456"},
        {"a header past what the search read, before the unreadable bytes",
         {{kMiB, bare}, {6 * kMiB, bare}, {12 * kMiB + kMiB / 2, zip}}, 8 * kMiB + kMiB / 2, std::nullopt,
         {{id("zip", kMiB), run - kMiB}, {id("zip", 12 * kMiB + kMiB / 2), zip.size()}}, "8912896"},
        {"a header without its end past the unreadable bytes",
         {{kMiB, bare}, {9 * kMiB, members}}, 6 * kMiB, std::nullopt,
         {{id("jpg", 9 * kMiB + photo_at), photo_size}, {id("zip", kMiB), run - kMiB}, {id("zip", 9 * kMiB), 7 * kMiB}},
         "6291456"},
        {"unreadable bytes before the header",
         {{5 * kMiB, bare}, {9 * kMiB, members}}, 2 * kMiB, std::nullopt,
         {{id("jpg", 9 * kMiB + photo_at), photo_size}, {id("zip", 5 * kMiB), run - 5 * kMiB}}, "2097152"},
        {"a read error the scan does not meet again",
         {{kMiB, bare}, {10 * kMiB, zip}}, std::nullopt, 5 * kMiB,
         {{id("zip", kMiB), run - kMiB}, {id("zip", 10 * kMiB), zip.size()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<PlantedDevice>(run);
        for (const auto& [offset, bytes] : c.planted) device->plant(offset, bytes);
        if (c.bad) device->unreadable(*c.bad, 512);
        if (c.flaky) device->fail_reads_starting_at(*c.flaky);
        // The whole 16 MiB is one free run scanned by one worker.
        const PassRun run_result = run_pass(source_of(device), bitmap_with_free(run, {{0, run}}), run, 1);
        ASSERT_TRUE(run_result.result.ok());
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& f : *run_result.result) got.emplace_back(f.id, f.size);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.rows);
        // Cases without warned_at, the flaky read included, expect no warning at all.
        if (!c.warned_at) {
            EXPECT_TRUE(run_result.warnings.empty());
            continue;
        }
        // One warning for the area, naming its byte count and start offset.
        ASSERT_EQ(run_result.warnings.size(), 1u);
        EXPECT_EQ(run_result.warnings[0], std::string("File signature scan skipped 512 unreadable bytes of free "
                                                      "space at offset ") +
                                              c.warned_at + ": I/O error: Input/output error (os error 5)");
    }
}

// Hits on deleted files the records list: inside an intact one, or at the first byte of any listed
// one with its size however the carved length was reached, they are that file; elsewhere they are
// carved as before.
TEST(SignatureScan, HitsOnListedFilesGiveNoRow) {
    struct Intact {
        uint64_t offset, length;
    };
    struct Start {
        uint64_t offset, size;
    };
    struct Case {
        const char* name;
        std::vector<Intact> intact;
        std::vector<Start> starts;
        std::vector<std::string> rows;
        std::vector<ByteRange> free = {{kMiB, 2 * kMiB}};
    };
    const uint64_t at = kMiB;
    const Bytes zip = testing::load_fixture("carving/comment.zip.gz");
    const Bytes photo = structured_jpeg(20'000, true);
    const Bytes script = php(3000);
    // Photo at 1 MiB, archive 64 KiB later and script 128 KiB later, so each hit can be listed on
    // its own.
    const uint64_t zip_at = at + 64 * 1024;
    const uint64_t script_at = at + 128 * 1024;
    const auto id = [](const char* ext, uint64_t s) { return std::string("sig-") + ext + "-" + std::to_string(s); };
    const std::vector<std::string> all = {id("jpg", at), id("zip", zip_at), id("php", script_at)};
    // An intact entry covers [offset, offset + length) and absorbs any hit inside it. A start
    // entry absorbs only a hit at its offset whose carved size equals the listed size, so
    // photo.size() + 1, or 4 clusters against a script cut to its 3-cluster run, leaves every row.
    // A start at at - 4096 covers hits without starting on them, so all rows stay.
    const std::vector<Case> cases = {
        {"nothing listed", {}, {}, all},
        {"the first byte of an intact file", {{at, photo.size()}}, {{at, photo.size()}},
         {id("zip", zip_at), id("php", script_at)}},
        {"inside an intact file: the archive and its headers are part of it", {{at + 32 * 1024, 64 * 1024}}, {},
         {id("jpg", at), id("php", script_at)}},
        {"a twin of a listed file rated lower", {}, {{at, photo.size()}, {zip_at, zip.size()}}, {id("php", script_at)}},
        {"a listed file of another size", {}, {{at, photo.size() + 1}}, all},
        {"a twin whose length is the row's maximum", {}, {{script_at, 512 * 1024}}, {id("jpg", at), id("zip", zip_at)}},
        {"a twin whose length is the end of its free run", {}, {{script_at, 3 * kCluster}},
         {id("jpg", at), id("zip", zip_at)}, {{at, script_at - at + 3 * kCluster}}},
        {"a listed file longer than its free run", {}, {{script_at, 4 * kCluster}}, all,
         {{at, script_at - at + 3 * kCluster}}},
        {"inside a file rated lower", {}, {{at - kCluster, 256 * 1024}}, all},
        {"intact files elsewhere", {{at + 200 * 1024, 4096}, {0, at}}, {{at + 300 * 1024, 10}}, all},
    };
    auto device = std::make_shared<PlantedDevice>(4 * kMiB);
    device->plant(at, photo);
    device->plant(zip_at, zip);
    device->plant(script_at, script);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list per case, filled and then sealed before the pass reads it.
        ListedFiles listed;
        for (const auto& i : c.intact) listed.add_intact(i.offset, i.length);
        for (const auto& s : c.starts) listed.add_start(s.offset, s.size);
        listed.seal();
        const PassRun run = run_pass(source_of(device), bitmap_with_free(4 * kMiB, c.free), 4 * kMiB, 1,
                                     new_stop_flag(), {}, &listed);
        ASSERT_TRUE(run.result.ok());
        std::vector<std::string> got;
        for (const auto& f : *run.result) got.push_back(f.id);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.rows;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(SignatureScan, RandomFreeSpaceGivesAHandfulOfRows) {
    std::mt19937_64 rng(35);
    // 64 MiB of random bytes, all free: chance magics may be accepted, but no more than ten rows
    // may come out.
    Bytes image(64 * kMiB);
    for (size_t i = 0; i < image.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(image.data() + i, &v, 8);
    }
    const PassRun run = run_pass(source_over(image), bitmap_with_free(64 * kMiB, {{0, 64 * kMiB}}), 64 * kMiB, 1);
    ASSERT_TRUE(run.result.ok());
    EXPECT_LE(run.result->size(), 10u);
}

TEST(SignatureScan, NoFreeSpace) {
    auto device = std::make_shared<PlantedDevice>(kMiB);
    // With no free clusters no thread starts even with four asked, and progress reports a single
    // (0, 1) pair rather than a zero total.
    const PassRun run = run_pass(source_of(device), bitmap_with_free(kMiB, {}), kMiB, 4);
    ASSERT_TRUE(run.result.ok());
    EXPECT_TRUE(run.result->empty());
    EXPECT_EQ(run.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
}

TEST(SignatureScan, RowsClaimInTableOrderAndBatchByFour) {
    // At one offset the first accepting row wins: "RIFF....AVI " is not a WebP, so row 19 claims it.
    auto device = std::make_shared<PlantedDevice>(4 * kMiB);
    // Nine RIFF samples 8 KiB apart in one free run; only the fifth, at kMiB + 32768, is AVI.
    for (int i = 0; i < 9; ++i) device->plant(kMiB + i * 8192, riff(i == 4 ? "AVI " : "WEBP", 100));
    const PassRun run = run_pass(source_of(device), bitmap_with_free(4 * kMiB, {{kMiB, kMiB}}), 4 * kMiB, 1);
    ASSERT_TRUE(run.result.ok());
    ASSERT_EQ(run.result->size(), 9u);
    // Within one window, rows come in table order: the eight WebP hits, then the AVI one.
    EXPECT_EQ(run.result->back().id, "sig-avi-" + std::to_string(kMiB + 4 * 8192));
    // Nine rows in batches of kSignatureBatchRows: 4, 4 and a last batch of 1.
    ASSERT_EQ(run.batches.size(), 3u);
    EXPECT_EQ(run.batches[0].size(), 4u);
    EXPECT_EQ(run.batches[1].size(), 4u);
    EXPECT_EQ(run.batches[2].size(), 1u);
}

TEST(SplitRangesForWorkers, SmallestTotalTakesTheNextRange) {
    const std::vector<ByteRange> ranges = {{0, 100 * kMiB}, {200 * kMiB, 10 * kMiB}, {300 * kMiB, 10 * kMiB},
                                           {400 * kMiB, 90 * kMiB}};
    // Worked split: slice 0 takes the 100 MiB range; slice 1 then takes 10, 10 and 90 MiB, since
    // its total (0, then 10, then 20) stays below 100.
    const auto slices = split_ranges_for_workers(ranges, 2);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0], (std::vector<ByteRange>{ranges[0]}));
    EXPECT_EQ(slices[1], (std::vector<ByteRange>{ranges[1], ranges[2], ranges[3]}));
    // n of 0 still yields one slice; no ranges with n of 3 yields three empty slices.
    EXPECT_EQ(split_ranges_for_workers(ranges, 0).size(), 1u);
    EXPECT_EQ(split_ranges_for_workers({}, 3).size(), 3u);
}

// Four free runs holding samples of every row, 600 MiB of free space: enough for threads.
struct BigVolume {
    std::shared_ptr<PlantedDevice> device;
    AllocationBitmap bitmap;
    uint64_t size;
};
BigVolume big_volume(std::vector<ByteRange> free) {
    const uint64_t size = 700 * kMiB;
    auto device = std::make_shared<PlantedDevice>(size);
    const std::vector<Bytes> samples = {jpeg(500), png(), pdf(true), php(400), mp4(300), gif(false), gif(true),
                                        bmp(40, 60), bmp(124, 60), rar(false, 300), rar(true, 300), ole(700),
                                        id3_mp3(300, 2), mp3_frames(3, 3, true), mp3_frames(2, 3, false),
                                        riff("WEBP", 90), riff("AVI ", 90), riff("WAVE", 90)};
    uint64_t at = 0;
    // Samples are planted from one cluster into each run, every 9 MiB + 12 KiB, while 64 KiB still
    // fits before the run's end, cycling through the 18 samples.
    for (const auto& r : free)
        for (uint64_t pos = r.offset + kCluster; pos + 64 * 1024 < r.offset + r.length; pos += 9 * kMiB + 3 * kCluster)
            device->plant(pos, samples[at++ % samples.size()]);
    return {device, bitmap_with_free(size, free), size};
}

TEST(SignatureScan, OneAndFourWorkersAgree) {
    const std::vector<ByteRange> free = {
        {4 * kMiB, 100 * kMiB}, {120 * kMiB, 10 * kMiB}, {140 * kMiB, 10 * kMiB}, {200 * kMiB, 480 * kMiB}};
    const BigVolume v = big_volume(free);
    const ScanSource source = source_of(v.device);
    const PassRun one = run_pass(source, v.bitmap, v.size, 1);
    const PassRun four = run_pass(source, v.bitmap, v.size, 4);
    ASSERT_TRUE(one.result.ok());
    ASSERT_TRUE(four.result.ok());
    // One worker runs on the calling thread; four workers over four runs start four threads.
    EXPECT_EQ(one.threads_started, 0u);
    EXPECT_EQ(four.threads_started, 4u);
    EXPECT_GT(one.result->size(), 60u);
    EXPECT_EQ(sorted_by_id(*one.result), sorted_by_id(*four.result));
    // Every row was also delivered in a batch.
    std::vector<RecoverableFile> batched;
    for (const auto& b : four.batches) batched.insert(batched.end(), b.begin(), b.end());
    EXPECT_EQ(sorted_by_id(batched), sorted_by_id(*four.result));
    // Progress rises to the total and never passes it.
    const uint64_t total = total_free_bytes(v.bitmap, v.size);
    for (size_t i = 0; i < four.progress.size(); ++i) {
        EXPECT_EQ(four.progress[i].second, total);
        EXPECT_LE(four.progress[i].first, total);
    }
    EXPECT_EQ(four.progress.back().first, total);
    EXPECT_EQ(one.progress.back(), std::make_pair(total, total));
}

TEST(SignatureScan, WorkerCountFollowsRangesAndSize) {
    struct Case {
        const char* name;
        std::vector<ByteRange> free;
        uint32_t requested;
        size_t threads;
    };
    const std::vector<Case> cases = {
        {"requested 0 is 1", {{0, 200 * kMiB}, {300 * kMiB, 200 * kMiB}}, 0, 0},
        {"three ranges of 1 GiB... total, four asked", {{0, 200 * kMiB}, {300 * kMiB, 200 * kMiB}, {600 * kMiB, 90 * kMiB}},
         4, 3},
        {"one range", {{0, 690 * kMiB}}, 4, 0},
        {"below 128 MiB", {{0, 60 * kMiB}, {100 * kMiB, 60 * kMiB}}, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<PlantedDevice>(700 * kMiB);
        const PassRun run = run_pass(source_of(device), bitmap_with_free(700 * kMiB, c.free), 700 * kMiB, c.requested);
        ASSERT_TRUE(run.result.ok());
        EXPECT_EQ(run.threads_started, c.threads);
    }
}

TEST(SignatureScan, StopKeepsDeliveredBatches) {
    for (uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        // 400 MiB of free space in two runs, enough for threads when four are asked.
        const BigVolume v = big_volume({{4 * kMiB, 200 * kMiB}, {300 * kMiB, 200 * kMiB}});
        const StopFlag stop = new_stop_flag();
        const PassRun run = run_pass(source_of(v.device), v.bitmap, v.size, workers, stop,
                                     [&](PassRun&) { request_stop(stop); });
        ASSERT_FALSE(run.result.ok());
        EXPECT_TRUE(run.result.error().is_stopped());
        ASSERT_FALSE(run.batches.empty());
        // The first batch is full, four rows, and stays delivered although the answer is Stopped.
        EXPECT_EQ(run.batches.front().size(), 4u);
    }
}

// Unreadable sectors hide only themselves: the bytes around them in the same 4 MiB read are scanned,
// each unreadable area gives one warning, and the failed reads grow with the damage (a few for each
// area, one for each unreadable sector after its first), not with the bytes read around it.
TEST(SignatureScan, UnreadableSectorsHideOnlyThemselves) {
    const Bytes members = testing::load_fixture("carving/members.zip.gz");
    // The member JPEG cut out of the archive fixture, 1600 bytes.
    const Bytes photo(members.begin() + 99, members.begin() + 99 + 1600);  // by cjpeg
    const Bytes large = structured_jpeg(200 * 1024, true);
    // Rounds up to the next multiple of 512: 1000 becomes 1024, and 512 stays 512.
    const auto sector_after = [](uint64_t at) { return (at + 511) / 512 * 512; };
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Bytes>> planted;  // each comes back as a row of its exact size
        std::vector<ByteRange> bad;
    };
    std::vector<Case> cases = {
        {"a JPEG 1.5 MiB before 512 unreadable bytes in the same read",
         {{kMiB + 4096, large}}, {{sector_after(kMiB + 4096 + large.size() + 3 * kMiB / 2), 512}}},
        {"a JPEG in the sector after unreadable bytes", {{5 * kMiB + 512, photo}}, {{5 * kMiB, 512}}},
        {"a ZIP across a read boundary, its end record 30 bytes before 4 KiB unreadable",
         {{4 * kMiB - 8192, members}}, {{4 * kMiB - 8192 + members.size() + 30, 4096}}},
        {"4 KiB unreadable in every MiB", {}, {}},
    };
    // Fills only the last case: sixteen samples, one per MiB at +128 KiB alternating large and
    // photo, and 4 KiB unreadable at +768 KiB of each MiB.
    for (uint64_t m = 0; m < 16; ++m) {
        cases.back().planted.emplace_back(m * kMiB + 128 * 1024, m % 2 ? photo : large);
        cases.back().bad.push_back({m * kMiB + 768 * 1024, 4096});
    }
    // The ZIP case's bad range was computed unaligned in its initializer, so it is moved to the
    // next sector boundary here.
    cases[2].bad[0].offset = sector_after(cases[2].bad[0].offset);
    const uint64_t size = 16 * kMiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image(size, 0);
        std::vector<std::pair<std::string, uint64_t>> rows;
        for (const auto& [at, bytes] : c.planted) {
            plant(image, at, bytes);
            // Every planted sample must come back with its exact size, as a zip row for the
            // archive and a jpg row otherwise.
            rows.emplace_back(std::string(bytes == members ? "sig-zip-" : "sig-jpg-") + std::to_string(at), bytes.size());
        }
        std::vector<FaultyDevice::Range> bad;
        std::vector<std::string> warned;
        uint64_t bad_sectors = 0;
        for (const ByteRange& r : c.bad) {
            bad.push_back({r.offset, r.length});
            bad_sectors += r.length / 512;
            // One expected warning per bad area, naming its length and start offset, in the order
            // the areas were listed.
            warned.push_back(fmt::format("File signature scan skipped {} unreadable bytes of free space at offset {}: "
                                         "I/O error: Input/output error (os error 5)",
                                         r.length, r.offset));
        }
        const FaultySource faulty = faulty_device_over(image, bad);
        const PassRun run = run_pass(faulty.source, bitmap_with_free(size, {{0, size}}), size, 1);
        ASSERT_TRUE(run.result.ok());
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const auto& f : *run.result) got.emplace_back(f.id, f.size);
        std::sort(got.begin(), got.end());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(got, rows);
        EXPECT_EQ(run.warnings, warned);
        // At most eight failed reads per area plus one per 512-byte sector; sixteen 4 KiB areas
        // allow 16 * 8 + 128 = 256.
        EXPECT_LE(faulty.device->failed_reads(), 8 * c.bad.size() + bad_sectors);
        // Progress still reaches the full 16 MiB although some of it could not be read.
        EXPECT_EQ(run.progress.back(), std::make_pair(size, size));
    }
}

// A failing disk may take seconds over each failed read. A stop that comes while the scan is in 40 MiB
// of unreadable sectors is heard before the next read, wherever that read is: the scan's own, its
// sector by sector retries, a walk's or a search's for a hit before the damage, or the search for
// a hit's second fragment. The scan answers Stopped, warns of no sectors it did not try and gives no
// row from reads the stop cut short.
TEST(SignatureScan, StopInsideUnreadableSectorsIsHeardBeforeTheNextRead) {
    const uint64_t size = 48 * kMiB;
    const uint64_t before = 4 * kMiB - 200 * 1024;  // a hit whose bytes run into the damage at 4 MiB
    Bytes long_gif;  // sub-blocks without an end, read through the walk's cache
    put(long_gif, "GIF89a");
    put_bytes(long_gif, {4, 0, 4, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0, 2});
    for (int i = 0; i < 64; ++i) {
        long_gif.push_back(255);
        filler(long_gif, 255);
    }
    Bytes png_without_end = png();
    // Dropping the last 12 bytes removes what the case calls the PNG's end, so its footer search
    // reads on into the damage.
    png_without_end.resize(png_without_end.size() - 12);
    // Four bytes and filler with no end record, so the ZIP's end search runs into the damage.
    Bytes zip_without_end = {0x50, 0x4B, 0x03, 0x04};
    filler(zip_without_end, 26);
    // JPEG starts whose first segment runs on past the damage, each walk reading there in its turn.
    std::vector<std::pair<uint64_t, Bytes>> jpeg_heads;
    for (uint64_t i = 0; i < 16; ++i)
        jpeg_heads.emplace_back(4 * kMiB - 60 * 1024 + i * 2048, Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF});
    Bytes broken_jpeg = jpeg(100);  // its markers end after APP0; no end marker in its free run
    broken_jpeg.resize(broken_jpeg.size() - 2);
    const std::vector<ByteRange> all_free = {{0, size}};
    // two_runs leaves [2 MiB, 4 MiB) allocated, so the broken JPEG's second fragment must be
    // sought in the run that starts at the damage.
    const std::vector<ByteRange> two_runs = {{0, 2 * kMiB}, {4 * kMiB, size - 4 * kMiB}};
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Bytes>> planted;
        std::vector<ByteRange> free;
        uint64_t bad_at;  // 40 MiB unreadable from here
        bool raw;
        std::vector<uint64_t> stop_at;  // the failed read the stop comes with
    };
    // bad_at of 4 MiB + 1536 puts the damage inside a read, so the scan's own read and its retries
    // meet it; the other cases start the damage at 4 MiB, where a hit's walk or search runs into
    // it.
    const std::vector<Case> cases = {
        {"free space of an image file", {}, all_free, 4 * kMiB + 1536, false, {1, 2, 3, 4, 100}},
        {"free space of a block device", {}, all_free, 4 * kMiB + 1536, true, {1, 2, 50}},
        {"a JPEG's marker walk", {{before, structured_jpeg(300 * 1024, true)}}, all_free, 4 * kMiB, false, {1, 2}},
        {"the marker walks of sixteen JPEGs", jpeg_heads, all_free, 4 * kMiB, false, {1, 4}},
        {"a GIF's block walk", {{4 * kMiB - 8192, long_gif}}, all_free, 4 * kMiB, false, {1, 2}},
        {"a PNG's footer search", {{before, png_without_end}}, all_free, 4 * kMiB, false, {1, 2}},
        {"a ZIP's end search", {{before, zip_without_end}}, all_free, 4 * kMiB, false, {1, 2, 3}},
        {"a JPEG's second fragment", {{kMiB, broken_jpeg}}, two_runs, 4 * kMiB, false, {1, 2}},
    };
    for (const auto& c : cases) {
        auto planted = std::make_shared<PlantedDevice>(size);
        for (const auto& [at, bytes] : c.planted) planted->plant(at, bytes);
        planted->unreadable(c.bad_at, 40 * kMiB);
        if (c.raw) planted->make_raw();
        // Each nth makes a fresh pass with a new stop flag, whose stop arrives with that failed
        // read.
        for (uint64_t nth : c.stop_at) {
            SCOPED_TRACE(fmt::format("{}, stopped at failed read {}", c.name, nth));
            const StopFlag stop = new_stop_flag();
            const auto device = std::make_shared<StopAtFailedRead>(planted, nth, stop);
            const PassRun run = run_pass(source_of(device), bitmap_with_free(size, c.free), size, 1, stop);
            ASSERT_FALSE(run.result.ok());
            EXPECT_TRUE(run.result.error().is_stopped());
            // Allows at most one failed read after the one that brought the stop.
            EXPECT_LE(device->failed_reads(), nth + 1);
            EXPECT_EQ(run.warnings, std::vector<std::string>{});
            // Every hit was judged on reads the stop cut short: none gives a row.
            EXPECT_TRUE(run.batches.empty());
        }
    }
}

TEST(SignatureScan, ThrowingWorkerIsAnErrorAndEveryThreadIsJoined) {
    const BigVolume v = big_volume({{4 * kMiB, 200 * kMiB}, {300 * kMiB, 200 * kMiB}, {550 * kMiB, 140 * kMiB}});
    // 310 MiB lies in the second free run, so exactly one worker's read throws.
    v.device->throw_on_read_at(310 * kMiB);
    const PassRun run = run_pass(source_of(v.device), v.bitmap, v.size, 4);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(core_error_display(run.result.error()), "Invalid NTFS structure: parallel signature worker panicked");
    // Three free runs give three threads, all started before the error came back.
    EXPECT_EQ(run.threads_started, 3u);
}

TEST(SignatureScan, ThreadThatCannotStartIsAnError) {
    const BigVolume v = big_volume({{4 * kMiB, 200 * kMiB}, {300 * kMiB, 200 * kMiB}, {550 * kMiB, 140 * kMiB}});
    std::vector<std::string> warnings;
    size_t calls = 0;
    std::atomic<int> finished{0};
    SignatureThreadStarter starter = [&](std::function<void()> body) -> std::thread {
        // Only the second start throws, after the first worker was already running.
        if (++calls == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread([body = std::move(body), &finished] {
            body();
            ++finished;
        });
    };
    auto result = scan_signatures_parallel(
        source_of(v.device), v.size, v.bitmap, 4, new_stop_flag(), [](uint64_t, uint64_t) {},
        [](std::vector<RecoverableFile>) {}, warnings, starter);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(core_error_display(result.error()), "Invalid NTFS structure: parallel signature worker panicked");
    EXPECT_EQ(finished.load(), 1);  // the started worker ran to its end before the pass answered
}

TEST(RetainUnseenRecords, FirstOfEachOffsetStays) {
    auto row = [](std::string id, std::optional<uint64_t> off) {
        RecoverableFile f;
        f.id = std::move(id);
        f.raw_offset = off;
        return f;
    };
    std::vector<RecoverableFile> rows = {row("a", 10), row("b", 20), row("frag", std::nullopt), row("c", 10),
                                         row("frag2", std::nullopt), row("d", 30)};
    std::unordered_set<uint64_t> seen = {30};
    retain_unseen_records(rows, seen);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "frag", "frag2"}));
    EXPECT_EQ(seen, (std::unordered_set<uint64_t>{10, 20, 30}));
}

TEST(FreeRunLength, RestOfTheRangeEqualsTheBitmapWalk) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // Cluster size alternates, the base steps through 0, 1000 and 2000 bytes, about one
        // cluster in seven is allocated, and the limit falls between clusters 1500 and 2099 past
        // the base.
        const uint64_t cluster = round % 2 ? 512 : 4096;
        const uint64_t base = (round % 3) * 1000;
        AllocationBitmap b = new_allocation_bitmap(2000, cluster, base, false);
        for (uint64_t c = 0; c < 2000; ++c) b.set_allocated(c, rng() % 7 == 0);
        const uint64_t limit = base + cluster * (1500 + rng() % 600);
        for (const ByteRange& r : free_ranges_from_bitmap(b, limit)) {
            // Samples each range at its start, its second byte, its middle and its last byte.
            for (uint64_t s : {r.offset, r.offset + 1, r.offset + r.length / 2, r.offset + r.length - 1}) {
                // A one-byte range makes offset + 1 its end, so that point is skipped.
                if (s >= r.offset + r.length) continue;
                // The rest of the range must equal the bitmap walk bounded by the limit, which
                // holds only if the ranges already end at the limit.
                ASSERT_EQ(free_run_length_in_range(r, s), free_contiguous_bytes(b, s, limit - s));
            }
        }
    }
}

// The one-pass matcher against each row's own search with find_subslice, on windows dense in the
// bytes that start magics, overlapping magics included.
TEST(SignatureMatches, OnePassEqualsEachRowsOwnSearch) {
    std::mt19937 rng(11);
    std::vector<Bytes> pieces;
    // One piece per table row's magic, then three patterns where a magic overlaps a copy of
    // itself.
    for (const auto& row : FILE_SIGNATURES) pieces.emplace_back(row.magic.begin(), row.magic.end());
    pieces.push_back({0xFF, 0xD8, 0xFF, 0xD8, 0xFF});
    pieces.push_back({0xFF, 0xFB, 0xFF, 0xFB});
    pieces.push_back({'R', 'I', 'F', 'R', 'I', 'F', 'F'});
    SignatureMatches matches;
    for (int round = 0; round < 200; ++round) {
        Bytes w;
        while (w.size() < 3000) {
            if (rng() % 3 == 0) {
                const Bytes& p = pieces[rng() % pieces.size()];
                // Inserts a prefix of 1 byte up to the whole piece, so cut-off magics appear as
                // well as full ones.
                w.insert(w.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(1 + rng() % p.size()));
            } else {
                w.push_back(static_cast<uint8_t>(rng()));
            }
        }
        // matches is reused across rounds, so the call must replace each row's earlier positions
        // for the comparison with literal to hold.
        find_signature_matches(w, matches);
        for (size_t row = 0; row < FILE_SIGNATURES.size(); ++row) {
            std::vector<size_t> literal;
            const auto magic = FILE_SIGNATURES[row].magic;
            // Reference search: each search resumes after the end of the last match, so matches
            // never overlap; from may reach w.size(), leaving an empty rest.
            for (size_t from = 0; from <= w.size();) {
                const auto hit = find_subslice(std::span<const uint8_t>(w).subspan(from), magic);
                if (!hit) break;
                literal.push_back(from + *hit);
                from += *hit + magic.size();
            }
            ASSERT_EQ(matches[row], literal) << "row " << row << " round " << round;
        }
    }
}

}  // namespace
}  // namespace bcx
