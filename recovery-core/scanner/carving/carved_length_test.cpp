#include "scanner/carving/carved_length.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "scanner/carving/carving_test_util.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

using namespace carving_samples;

constexpr uint64_t kMiB = 1024 * 1024;

const FileSignature& row_of(std::string_view ext, size_t nth = 0) {
    for (const auto& row : FILE_SIGNATURES)
        if (row.extension == ext && nth-- == 0) return row;
    throw std::logic_error("no such row");
}

// A sample planted at 4096 in an otherwise zero image; carved with everything from the start in memory.
std::optional<uint64_t> carve(const Bytes& sample, const FileSignature& row, uint64_t limit, size_t in_memory = SIZE_MAX,
                              uint64_t image_size = 0) {
    Bytes image(std::max<uint64_t>(image_size, 4096 + sample.size() + 8192), 0);
    plant(image, 4096, sample);
    const ScanSource source = source_over(image);
    const auto data = std::span<const uint8_t>(image).subspan(4096, std::min(in_memory, image.size() - 4096));
    return carved_length(source, 4096, data, row, limit);
}

TEST(CarvedLength, RulesByRow) {
    const Bytes zip_comment = testing::load_fixture("carving/comment.zip.gz");
    const Bytes zip_nested = testing::load_fixture("carving/nested.zip.gz");
    const Bytes seven = testing::load_fixture("carving/sample.7z.gz");
    const Bytes sqlite = testing::load_fixture("carving/sample.sqlite.gz");
    Bytes jpeg_early_d9 = jpeg(30);
    jpeg_early_d9[3] = 0xD9;  // FF D8 FF D9: the magic's own FF must not start the footer
    Bytes gif_bad_block = gif(true);
    gif_bad_block[13 + 12] = 0x99;  // the block after the colour table
    Bytes gif_bad_with_end = gif_bad_block;
    const Bytes pdf_incremental = pdf(true);
    Bytes mp4_foreign_second = mp4(50);
    std::copy_n("abcd", 4, mp4_foreign_second.begin() + 28);
    Bytes mp4_open_mdat = mp4(50);
    mp4_open_mdat[132] = mp4_open_mdat[133] = mp4_open_mdat[134] = mp4_open_mdat[135] = 0;
    Bytes sqlite_three(100, 0);
    std::copy_n("SQLite format 3", 15, sqlite_three.begin());
    sqlite_three[16] = 0;
    sqlite_three[17] = 1;
    sqlite_three[31] = 3;
    Bytes seven_overflow = seven;
    for (int i = 12; i < 28; ++i) seven_overflow[i] = 0xFF;
    Bytes seven_huge = seven;
    for (int i = 12; i < 20; ++i) seven_huge[i] = 0;
    seven_huge[17] = 1;  // 2^40: 32 + 1 TiB + size is past 1 TiB

    struct Case {
        const char* name;
        Bytes sample;
        const FileSignature& row;
        uint64_t limit;
        std::optional<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"jpeg footer in memory", jpeg(300), row_of("jpg"), kMiB, 322},
        {"jpeg footer search starts after the magic", jpeg_early_d9, row_of("jpg"), kMiB, 52},
        {"png IEND", png(), row_of("png"), kMiB, png().size()},
        {"pdf ends at its first %%EOF and the LF after it", pdf_incremental, row_of("pdf"), kMiB, pdf(false).size()},
        {"zip with a 100-byte comment", zip_comment, row_of("zip"), kMiB, zip_comment.size()},
        {"zip: the first complete end record wins", zip_nested, row_of("zip"), kMiB, 0},
        {"php has no footer", php(300), row_of("php"), kMiB, std::nullopt},
        {"ole has no footer", ole(600), row_of("doc"), kMiB, std::nullopt},
        {"rar 4 has no footer", rar(false, 600), row_of("rar", 0), kMiB, std::nullopt},
        {"rar 5 has no footer", rar(true, 600), row_of("rar", 1), kMiB, std::nullopt},
        {"mp4 walk", mp4(500), row_of("mp4"), kMiB, mp4(500).size()},
        {"mp4 with a 64-bit mdat", mp4(500, true), row_of("mp4"), kMiB, mp4(500, true).size()},
        {"mp4 second box of a foreign type", mp4_foreign_second, row_of("mp4"), kMiB, 24},
        {"mp4 mdat of size 0 runs to the limit", mp4_open_mdat, row_of("mp4"), 777'777, 777'777},
        {"mp4 box past the limit", mp4(5000), row_of("mp4"), 3000, mp4(5000).size()},
        {"mp4 limit below 8", mp4(50), row_of("mp4"), 7, std::nullopt},
        {"gif87a block walk", gif(false), row_of("gif", 0), kMiB, gif(false).size()},
        {"gif89a block walk", gif(true), row_of("gif", 1), kMiB, gif(true).size()},
        {"gif unknown block: first 00 3B after 6", gif_bad_block, row_of("gif", 1), kMiB, gif(true).size()},
        {"bmp DIB 40 file size", bmp(40, 100), row_of("bmp"), kMiB, 154},
        {"bmp DIB 124 file size", bmp(124, 100), row_of("bmp"), kMiB, 238},
        {"7z next header", seven, row_of("7z"), kMiB, seven.size()},
        {"7z sum overflows", seven_overflow, row_of("7z"), kMiB, std::nullopt},
        {"7z past 1 TiB", seven_huge, row_of("7z"), kMiB, std::nullopt},
        {"sqlite from the real tool", sqlite, row_of("sqlite"), kMiB, sqlite.size()},
        {"sqlite page size 1 and 3 pages", sqlite_three, row_of("sqlite"), kMiB, 196'608},
        {"id3 tag of 1000 bytes, then three frames", id3_mp3(1000, 3), row_of("mp3", 0), kMiB, 1000 + 10 + 3 * 417},
        {"id3 tag whose frames run past the limit", id3_mp3(1000, 3), row_of("mp3", 0), 1000 + 10 + 2 * 417 + 100,
         1000 + 10 + 16 * kMiB},
        {"mp3 frames without a tag", mp3_frames(3, 3, false), row_of("mp3", 1), kMiB, 3 * 417},
        {"webp chunk size", riff("WEBP", 100), row_of("webp"), kMiB, 112},
        {"avi chunk size", riff("AVI ", 100), row_of("avi"), kMiB, 112},
    };
    // The inner archive of nested.zip ends first.
    const size_t inner_end = [&] {
        const Bytes inner_marker = {0x50, 0x4B, 0x05, 0x06};
        auto it = std::search(zip_nested.begin(), zip_nested.end(), inner_marker.begin(), inner_marker.end());
        return static_cast<size_t>(it - zip_nested.begin()) + 22;
    }();
    ASSERT_LT(inner_end, zip_nested.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = std::string_view(c.name).starts_with("zip: the first") ? inner_end : c.expected;
        EXPECT_EQ(carve(c.sample, c.row, c.limit), expected);
    }
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Where an MP3's frame chain, a JPEG's markers and a PDF's last line end, with the limit in several places.
TEST(CarvedLength, FrameChainsMarkersAndLineEnds) {
    const size_t frame = 417;  // MPEG-1, 128 kbit/s, 44.1 kHz, no padding
    const Bytes chain = mp3_frames(3, 300, false);
    Bytes id3v1 = text("TAG");
    filler(id3v1, 125);
    const Bytes tagged = id3_mp3(1000, 300);
    const Bytes photo = structured_jpeg(5000, true);
    const Bytes pdf_body = text("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF");
    const uint64_t pdf_eof = pdf_body.size();
    struct Case {
        const char* name;
        Bytes sample;
        const FileSignature& row;
        uint64_t limit;
        std::optional<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"300 frames, then zero bytes", chain, row_of("mp3", 1), kMiB, 300 * frame},
        {"300 MPEG-2 frames", mp3_frames(2, 300, true), row_of("mp3", 2), kMiB, mp3_frames(2, 300, true).size()},
        {"frames with and without padding", joined({mp3_frames(3, 5, true), chain}), row_of("mp3", 1), kMiB,
         5 * (frame + 1) + 300 * frame},
        {"a frame of another version ends the chain", joined({chain, mp3_frames(2, 5, false)}), row_of("mp3", 1), kMiB,
         300 * frame},
        {"an ID3v1 tag after the chain is the file's", joined({chain, id3v1}), row_of("mp3", 1), kMiB,
         300 * frame + 128},
        {"an ID3v1 tag cut by the limit is not", joined({chain, id3v1}), row_of("mp3", 1), 300 * frame + 100,
         300 * frame},
        {"the chain runs past the limit", chain, row_of("mp3", 1), 299 * frame + 100, std::nullopt},
        {"the last frame ends at the limit", chain, row_of("mp3", 1), 300 * frame, std::nullopt},
        {"tag, 300 frames and an ID3v1 tag", joined({tagged, id3v1}), row_of("mp3", 0), kMiB, tagged.size() + 128},
        {"frames beyond 16 MiB keep the row's maximum", mp3_frames(3, 40'300, false), row_of("mp3", 1), 32 * kMiB,
         std::nullopt},
        {"a JPEG with a thumbnail in its EXIF segment", photo, row_of("jpg"), kMiB, photo.size()},
        {"a JPEG without one", structured_jpeg(5000, false), row_of("jpg"), kMiB, structured_jpeg(5000, false).size()},
        {"a JPEG cut by the limit has no end, whatever FF D9 its thumbnail holds", photo, row_of("jpg"),
         photo.size() - 10, std::nullopt},
        {"pdf LF", joined({pdf_body, text("\nxx")}), row_of("pdf"), kMiB, pdf_eof + 1},
        {"pdf CR LF", joined({pdf_body, text("\r\nxx")}), row_of("pdf"), kMiB, pdf_eof + 2},
        {"pdf CR", joined({pdf_body, text("\rxx")}), row_of("pdf"), kMiB, pdf_eof + 1},
        {"pdf LF LF: one line end", joined({pdf_body, text("\n\n")}), row_of("pdf"), kMiB, pdf_eof + 1},
        {"pdf without a line end", joined({pdf_body, text("xx")}), row_of("pdf"), kMiB, pdf_eof},
        {"pdf CR LF cut by the limit after CR", joined({pdf_body, text("\r\n")}), row_of("pdf"), pdf_eof + 1,
         pdf_eof + 1},
        {"pdf at the limit", joined({pdf_body, text("\n")}), row_of("pdf"), pdf_eof, pdf_eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(carve(c.sample, c.row, c.limit), c.expected);
        // The walks answer the same when only a little is in memory and the rest is read from the
        // volume (a PDF's footer past the bytes in memory is the scan's to look for).
        if (c.row.extension != "pdf") EXPECT_EQ(carve(c.sample, c.row, c.limit, 64), c.expected);
    }
}

TEST(CarvedExtent, WalkedFramesAreTheFilesWithoutALength) {
    const Bytes chain = mp3_frames(3, 300, false);
    Bytes image(8192 + chain.size() + 8192, 0);
    plant(image, 4096, chain);
    const ScanSource source = source_over(image);
    const auto data = std::span<const uint8_t>(image).subspan(4096);
    // The chain runs past the limit: no length, but the frames walked belong to the file, up to the
    // limit inside the frame that crosses it.
    const CarvedExtent past = carved_extent(source, 4096, data, row_of("mp3", 1), 299 * 417 + 100);
    EXPECT_EQ(past.length, std::nullopt);
    EXPECT_EQ(past.claimed, 299u * 417 + 100);
    const CarvedExtent whole = carved_extent(source, 4096, data, row_of("mp3", 1), kMiB);
    EXPECT_EQ(whole.length, 300u * 417);
    EXPECT_EQ(whole.claimed, 300u * 417);
    // A tag without a frame after it shows nothing of its own.
    Bytes lone = id3_mp3(200, 0);
    plant(image, 4096, Bytes(chain.size(), 0));
    plant(image, 4096, lone);
    const CarvedExtent tag = carved_extent(source_over(image), 4096, std::span<const uint8_t>(image).subspan(4096),
                                           row_of("mp3", 0), kMiB);
    EXPECT_EQ(tag.length, 200u + 10 + 16 * kMiB);
    EXPECT_EQ(tag.claimed, 0u);
    // A JPEG followed to the limit says so, so no footer search follows.
    const Bytes photo = structured_jpeg(5000, true);
    plant(image, 4096, photo);
    const CarvedExtent cut = carved_extent(source_over(image), 4096, std::span<const uint8_t>(image).subspan(4096),
                                           row_of("jpg"), photo.size() - 1);
    EXPECT_EQ(cut.length, std::nullopt);
    EXPECT_TRUE(cut.ran_past);
}

TEST(CarvedLength, InMemoryRulesLookOnlyBelowTheLimit) {
    // The footer lies beyond the limit: not found, though it is in memory.
    EXPECT_EQ(carve(jpeg(300), row_of("jpg"), 100), std::nullopt);
    EXPECT_EQ(carve(jpeg(300), row_of("jpg"), 321), std::nullopt);
    EXPECT_EQ(carve(jpeg(300), row_of("jpg"), 322), 322u);
    // Fewer bytes in memory than a rule needs.
    EXPECT_EQ(carve(bmp(40, 10), row_of("bmp"), kMiB, 5), std::nullopt);
    EXPECT_EQ(carve(riff("WEBP", 10), row_of("webp"), 7), std::nullopt);
    EXPECT_EQ(carve(testing::load_fixture("carving/sample.7z.gz"), row_of("7z"), 27), std::nullopt);
}

TEST(CarvedLength, ZipEndStreamedFromTheVolume) {
    // Only 100 bytes are in memory; the end record sits 5 MiB in, across a 4 MiB read.
    const Bytes zip = testing::load_fixture("carving/comment.zip.gz");
    Bytes sample(zip.begin(), zip.begin() + 30);
    filler(sample, 5 * kMiB);
    sample.insert(sample.end(), zip.begin() + 30, zip.end());
    EXPECT_EQ(carve(sample, row_of("zip"), 8 * kMiB, 100, 10 * kMiB), sample.size());
    // Cut short by the limit: no end record inside it.
    EXPECT_EQ(carve(sample, row_of("zip"), 5 * kMiB, 100, 10 * kMiB), std::nullopt);
    EXPECT_EQ(carve(sample, row_of("zip"), 21, 8), std::nullopt);
}

// A walk or search that meets 4 KiB of unreadable sectors 30 bytes after a file's end still finds
// the end, and meets the damage a few times at most however many bytes it read before it: a read
// that fails is cut short there and the bytes before it are served from memory.
TEST(CarvedLength, UnreadableSectorsAfterTheEndCostAFewFailedReads) {
    const Bytes members = testing::load_fixture("carving/members.zip.gz");
    const Bytes photo(members.begin() + 99, members.begin() + 99 + 1600);  // by cjpeg
    Bytes walkable_gif = gif(true);
    walkable_gif.erase(walkable_gif.begin() + 44);  // the sample's stray byte after the LZW code size
    struct Case {
        const char* name;
        Bytes sample;
        const char* ext;
        size_t in_memory;
    };
    const std::vector<Case> cases = {
        {"a JPEG walked from its 100th byte", photo, "jpg", 100},
        {"a JPEG whose end lies 50 KiB into the walk's second read", structured_jpeg(300 * 1024, true), "jpg", 100},
        {"a GIF walked through the read cache", walkable_gif, "gif", 8},
        {"a ZIP whose end record is searched for on the volume", testing::load_fixture("carving/comment.zip.gz"), "zip",
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t bad = 64 * 1024 + 4 * 512 * 1024;  // sector aligned
        const uint64_t at = bad - 30 - c.sample.size();
        Bytes image(bad + 8 * 4096, 0);
        plant(image, at, c.sample);
        const FaultySource faulty = faulty_device_over(image, {{bad, 4096}});
        const auto data = std::span<const uint8_t>(image).subspan(at, c.in_memory);
        EXPECT_EQ(carved_length(faulty.source, at, data, row_of(c.ext), image.size() - at), c.sample.size());
        EXPECT_LE(faulty.device->failed_reads(), 3u);
    }
}

TEST(ZipEndInBuffer, FirstCompleteRecord) {
    Bytes buf(300, 'a');
    const uint8_t sig[] = {0x50, 0x4B, 0x05, 0x06};
    std::copy_n(sig, 4, buf.begin() + 100);
    buf[120] = 0xE8;  // comment of 1000 bytes: incomplete
    buf[121] = 0x03;
    std::copy_n(sig, 4, buf.begin() + 200);
    buf[220] = 0;
    buf[221] = 0;
    EXPECT_EQ(zip_end_in_buffer(buf), 222u);
    buf[220] = 78;  // the later one ends exactly at the buffer's end
    EXPECT_EQ(zip_end_in_buffer(buf), 300u);
    buf[220] = 79;
    EXPECT_EQ(zip_end_in_buffer(buf), std::nullopt);
    // A record at index 0 to 3 is not looked at, nor one whose fixed part does not fit.
    Bytes head(30, 0);
    std::copy_n(sig, 4, head.begin());
    EXPECT_EQ(zip_end_in_buffer(head), std::nullopt);
    Bytes tail(25, 0);
    std::copy_n(sig, 4, tail.begin() + 4);
    EXPECT_EQ(zip_end_in_buffer(tail), std::nullopt);
    EXPECT_EQ(zip_end_in_buffer(Bytes(7, 0)), std::nullopt);
}

TEST(CarvedLength, Mp4ChainStopsAfter4096Boxes) {
    Bytes sample = mp4(0);
    sample.resize(24);
    for (int i = 0; i < 5000; ++i) mp4_box(sample, "free", 0);
    EXPECT_EQ(carve(sample, row_of("mp4"), 64 * kMiB), 24u + 4095u * 8);
}

TEST(FindFooter, ReadsAndOverlaps) {
    Bytes image(9 * kMiB, 'a');
    image[4 * kMiB - 1] = 0xFF;  // FF | D9 across the first 4 MiB read
    image[4 * kMiB] = 0xD9;
    image[8 * kMiB + 5] = 'Z';
    const ScanSource source = source_over(image);
    const uint8_t jpeg_footer[] = {0xFF, 0xD9};
    const uint8_t one[] = {'Z'};
    EXPECT_EQ(find_footer(source, 0, 9 * kMiB, jpeg_footer), 4 * kMiB - 1);
    EXPECT_EQ(find_footer(source, 100, 9 * kMiB - 100, jpeg_footer), 4 * kMiB - 101);
    EXPECT_EQ(find_footer(source, 0, 4 * kMiB, jpeg_footer), std::nullopt);  // needs the byte after the limit
    EXPECT_EQ(find_footer(source, 0, 9 * kMiB, one), 8 * kMiB + 5);
    EXPECT_EQ(find_footer(source, 0, 1, jpeg_footer), std::nullopt);
    EXPECT_EQ(find_footer(source, 0, 0, one), std::nullopt);
    // Past the end of the device the read fails: not found.
    EXPECT_EQ(find_footer(source, 8 * kMiB + 6, kMiB, one), std::nullopt);
    const ScanSource faulty = faulty_source_over(image, {{100, 1}});
    EXPECT_EQ(find_footer(faulty, 0, 9 * kMiB, jpeg_footer), std::nullopt);
}

TEST(CarveReadCache, WindowsAndFailures) {
    Bytes image(200'000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    const ScanSource source = source_over(image);
    CarveReadCache cache(source, 1000, 150'000);
    std::array<uint8_t, 4> out{};
    ASSERT_TRUE(cache.cached_volume_read(10, out));
    EXPECT_EQ(out[0], uint8_t(1010 * 7));
    ASSERT_TRUE(cache.cached_volume_read(149'996, out));
    EXPECT_EQ(out[3], uint8_t(150'999 * 7));
    EXPECT_FALSE(cache.cached_volume_read(149'997, out));  // past the limit
    EXPECT_FALSE(cache.cached_volume_read(UINT64_MAX - 1, out));
    // A failed read leaves the old window in place.
    const ScanSource faulty = faulty_source_over(image, {{120'000, 10}});
    CarveReadCache broken(faulty, 0, 190'000);
    ASSERT_TRUE(broken.cached_volume_read(0, out));
    EXPECT_FALSE(broken.cached_volume_read(119'990, std::span<uint8_t>(out)));
    ASSERT_TRUE(broken.cached_volume_read(65'000, out));
}

// The index answers exactly what the literal rule answers, for every ZIP start of a run holding
// thousands of local headers, end records whose comments run on, one that straddles a piece, and
// runs cut short by their end.
TEST(ZipEndIndex, AgreesWithTheLiteralRule) {
    std::mt19937 rng(42);
    const uint64_t size = 14 * kMiB;
    Bytes image(size);
    for (auto& b : image) b = uint8_t('a' + rng() % 5);
    const uint8_t local[] = {0x50, 0x4B, 0x03, 0x04};
    const uint8_t end[] = {0x50, 0x4B, 0x05, 0x06};
    std::vector<uint64_t> starts;
    for (uint64_t at = 1000; at + 4 < size; at += 2000 + rng() % 30'000) {
        std::copy_n(local, 4, image.begin() + static_cast<ptrdiff_t>(at));
        starts.push_back(at);
    }
    auto put_end = [&](uint64_t at, uint16_t comment) {
        std::copy_n(end, 4, image.begin() + static_cast<ptrdiff_t>(at));
        image[at + 20] = uint8_t(comment);
        image[at + 21] = uint8_t(comment >> 8);
    };
    put_end(3 * kMiB + 10, 65'000);        // completes late
    put_end(3 * kMiB + 5000, 10);          // completes first
    put_end(4 * kMiB - 11, 0);             // fixed part across 4 MiB from the run start
    put_end(7 * kMiB + 123, 65'535);
    put_end(9 * kMiB, 40'000);
    put_end(13 * kMiB + 777, 5);
    for (uint64_t run_end : {size, 12 * kMiB, 3 * kMiB + 5030}) {
        SCOPED_TRACE(run_end);
        const ScanSource source = source_over(image);
        std::optional<ZipEndIndex> index;
        size_t answered = 0;
        size_t found = 0;
        for (uint64_t s : starts) {
            if (s >= run_end) break;
            if (!index) index.emplace(source, s, run_end);
            const uint64_t limit = run_end - s;
            // In memory: up to the end of the scanner's window, which ends at a 4 MiB boundary.
            const uint64_t window_end = std::min<uint64_t>(run_end, (s / (4 * kMiB) + 1) * 4 * kMiB);
            const auto data = std::span<const uint8_t>(image).subspan(s, window_end - s);
            const auto literal = carved_length(source, s, data, row_of("zip"), limit);
            const auto cached = carved_length(source, s, data, row_of("zip"), limit, &*index);
            ASSERT_EQ(cached, literal) << "start " << s;
            ++answered;
            found += literal.has_value();
        }
        EXPECT_GT(answered, 100u);
        if (run_end == size) EXPECT_GT(found, 100u);
        // The run was read once, not once per header.
        EXPECT_LE(index->bytes_read(), run_end);
    }
}

// An archive whose end record is in the bytes in memory is answered from them: the index reads
// nothing, where it used to read the run from its first hit up to this one again.
TEST(ZipEndIndex, AnEndInMemoryReadsNothingFromTheVolume) {
    const Bytes zip = testing::load_fixture("carving/comment.zip.gz");
    Bytes image(10 * kMiB, 'a');
    plant(image, 1000, zip);
    plant(image, 9 * kMiB, zip);
    const ScanSource source = source_over(image);
    ZipEndIndex index(source, 1000, 10 * kMiB);
    for (uint64_t s : {uint64_t{1000}, 9 * kMiB}) {
        const auto data = std::span<const uint8_t>(image).subspan(s, zip.size() + 100);
        EXPECT_EQ(carved_length(source, s, data, row_of("zip"), 10 * kMiB - s, &index), zip.size()) << s;
    }
    EXPECT_EQ(index.bytes_read(), 0u);
}

TEST(ZipEndIndex, ReadErrorsLeaveTheAnswerToTheLiteralRule) {
    const Bytes zip = testing::load_fixture("carving/comment.zip.gz");
    Bytes image(10 * kMiB, 'a');
    plant(image, 1000, Bytes(zip.begin(), zip.begin() + 30));
    plant(image, 9 * kMiB, Bytes(zip.begin() + 30, zip.end()));
    const ScanSource faulty = faulty_source_over(image, {{6 * kMiB, 1}});
    ZipEndIndex index(faulty, 1000, 10 * kMiB);
    EXPECT_EQ(index.length_for(1000, 100, 10 * kMiB - 1000), std::nullopt);
    const auto data = std::span<const uint8_t>(image).subspan(1000, 100);
    EXPECT_EQ(carved_length(faulty, 1000, data, row_of("zip"), 10 * kMiB - 1000, &index), std::nullopt);
    // Before `from`, the index does not answer either.
    EXPECT_EQ(index.length_for(999, 100, 10 * kMiB - 999), std::nullopt);
}

}  // namespace
}  // namespace bcx
