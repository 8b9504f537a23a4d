/*
 * Pins the signature table field by field in claim order, runs each validator on a good sample and
 * on variants that must fail, and checks the MP3 frame-length arithmetic against hand-built header
 * bytes. Each rejected case is derived from a good sample by patched or cut, so only one field or
 * the length differs. SCOPED_TRACE labels each failure with its row index or case name.
 */
#include "scanner/carving/signatures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "scanner/carving/test_samples.h"

namespace bcx {
namespace {

using namespace carving_samples;

// Turns a span into a string, so magics and footers holding zero bytes compare whole against the
// expected strings.
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Row order is checked as well as content, since the first matching row claims an offset.
TEST(SignatureTable, RowsInClaimOrder) {
    struct Row {
        const char* ext;
        std::string magic;
        uint64_t magic_offset;
        std::string footer;
        uint64_t max_size;
        bool validated;
        ContentKind kind;
    };
    const uint64_t MiB = 1024 * 1024;
    // The rar and sqlite magics are built with explicit lengths because they contain a zero byte,
    // where a conversion from a plain literal would stop; empty footers compare equal to the empty
    // kNoFooter span.
    const std::vector<Row> expected = {
        {"jpg", "\xFF\xD8\xFF", 0, "\xFF\xD9", 16 * MiB, false, ContentKind::Image},
        {"png", "\x89PNG\r\n\x1A\n", 0, "IEND\xAE\x42\x60\x82", 16 * MiB, false, ContentKind::Image},
        {"pdf", "%PDF-", 0, "%%EOF", 64 * MiB, false, ContentKind::Document},
        {"zip", "PK\x03\x04", 0, "PK\x05\x06", 64 * MiB, false, ContentKind::Archive},
        {"php", "<?php", 0, "", 512 * 1024, false, ContentKind::Code},
        {"mp4", "ftyp", 4, "", 64 * MiB, true, ContentKind::Video},
        {"gif", "GIF87a", 0, "", 16 * MiB, false, ContentKind::Image},
        {"gif", "GIF89a", 0, "", 16 * MiB, false, ContentKind::Image},
        {"bmp", "BM", 0, "", 8 * MiB, true, ContentKind::Image},
        {"7z", "7z\xBC\xAF\x27\x1C", 0, "", 64 * MiB, true, ContentKind::Archive},
        {"rar", std::string("Rar!\x1A\x07\x00", 7), 0, "", 64 * MiB, false, ContentKind::Archive},
        {"rar", std::string("Rar!\x1A\x07\x01\x00", 8), 0, "", 64 * MiB, false, ContentKind::Archive},
        {"sqlite", std::string("SQLite format 3\0", 16), 0, "", 16 * MiB, true, ContentKind::Document},
        {"doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 0, "", 64 * MiB, false, ContentKind::Document},
        {"mp3", "ID3", 0, "", 16 * MiB, true, ContentKind::Audio},
        {"mp3", "\xFF\xFB", 0, "", 16 * MiB, true, ContentKind::Audio},
        {"mp3", "\xFF\xF3", 0, "", 16 * MiB, true, ContentKind::Audio},
        {"webp", "RIFF", 0, "", 16 * MiB, true, ContentKind::Image},
        {"avi", "RIFF", 0, "", 64 * MiB, true, ContentKind::Video},
    };
    // ASSERT stops the test before indexing if the row count differs.
    ASSERT_EQ(FILE_SIGNATURES.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& row = FILE_SIGNATURES[i];
        EXPECT_EQ(row.extension, expected[i].ext);
        EXPECT_EQ(text(row.magic), expected[i].magic);
        EXPECT_EQ(row.magic_offset, expected[i].magic_offset);
        EXPECT_EQ(text(row.footer), expected[i].footer);
        EXPECT_EQ(row.max_size, expected[i].max_size);
        // Only the presence of a validator is compared, not which function a row uses.
        EXPECT_EQ(row.validator != nullptr, expected[i].validated);
        EXPECT_EQ(row.content_kind, expected[i].kind);
    }
}

// A good input per validator, then variants that must be turned away.
struct ValidatorCase {
    const char* name;
    SignatureValidator validator;
    Bytes input;
    bool expected;
};

// Overwrites v.size() bytes of the copy starting at `at`; the sample must already reach that far.
Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
}
// Shortens a sample to n bytes, to fall just below what a check reads.
Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

TEST(SignatureValidators, Table) {
    const Bytes mp4_sample = mp4(200);
    const Bytes bmp40 = bmp(40, 64);
    const Bytes bmp124 = bmp(124, 64);
    // Exactly 32 bytes, the least validate_7z_header accepts; byte 7 is set non-zero to show that
    // only byte 6 has to be zero.
    Bytes seven(32, 0);
    std::copy_n("7z\xBC\xAF\x27\x1C", 6, seven.begin());
    seven[7] = 4;
    // The bytes after the 15 copied characters stay zero, so byte 15 matches the magic's trailing
    // zero and byte 17 completes the big-endian page size.
    Bytes sqlite(100, 0);
    std::copy_n("SQLite format 3", 15, sqlite.begin());
    sqlite[16] = 0x10;  // 4096
    const Bytes id3 = id3_mp3(1000, 2);
    // Three padded MPEG-1 frames of 418 bytes each, so the second header starts at 418 and its
    // version byte is at 419.
    const Bytes mpeg1 = mp3_frames(3, 3, true);
    // Unpadded MPEG-2 frames of 261 bytes.
    const Bytes mpeg2 = mp3_frames(2, 3, false);
    // Boundary cases: the BMP size bytes 0,0,0,0x40 read little-endian as 2^30 and pass, while one
    // more fails; the SQLite field bytes {0,1}, {2,0}, {1,0} and {6,0} read as 1, 512, 256 and
    // 1536; cutting the MP3 pair at 418 + 3 leaves only three bytes of the second header.
    const std::vector<ValidatorCase> cases = {
        {"mp4 ftyp", is_mp4_ftyp, mp4_sample, true},
        {"mp4 box size 12", is_mp4_ftyp, patched(mp4_sample, 0, {0, 0, 0, 12}), false},
        {"mp4 box size 4100", is_mp4_ftyp, patched(mp4_sample, 0, {0, 0, 0x10, 0x04}), false},
        {"mp4 box size 4096", is_mp4_ftyp, patched(mp4_sample, 0, {0, 0, 0x10, 0x00}), true},
        {"mp4 box size not a multiple of 4", is_mp4_ftyp, patched(mp4_sample, 0, {0, 0, 0, 26}), false},
        {"mp4 brand with a dot", is_mp4_ftyp, patched(mp4_sample, 10, {'.'}), false},
        {"mp4 brand with a space", is_mp4_ftyp, patched(mp4_sample, 11, {' '}), true},
        {"mp4 short", is_mp4_ftyp, cut(mp4_sample, 15), false},
        {"bmp DIB 40", is_bmp_header, bmp40, true},
        {"bmp DIB 124", is_bmp_header, bmp124, true},
        {"bmp DIB 16", is_bmp_header, patched(bmp40, 14, {16, 0, 0, 0}), false},
        {"bmp reserved set", is_bmp_header, patched(bmp40, 6, {1}), false},
        {"bmp size below DIB + 14", is_bmp_header, patched(bmp40, 2, {53, 0, 0, 0}), false},
        {"bmp size DIB + 14", is_bmp_header, patched(bmp40, 2, {54, 0, 0, 0}), true},
        {"bmp size 1 GiB", is_bmp_header, patched(bmp40, 2, {0, 0, 0, 0x40}), true},
        {"bmp size above 1 GiB", is_bmp_header, patched(bmp40, 2, {1, 0, 0, 0x40}), false},
        {"bmp short", is_bmp_header, cut(bmp40, 17), false},
        {"7z version 0", validate_7z_header, seven, true},
        {"7z version 1", validate_7z_header, patched(seven, 6, {1}), false},
        {"7z short", validate_7z_header, cut(seven, 31), false},
        {"sqlite 4096", validate_sqlite_header, sqlite, true},
        {"sqlite field 1", validate_sqlite_header, patched(sqlite, 16, {0, 1}), true},
        {"sqlite 512", validate_sqlite_header, patched(sqlite, 16, {2, 0}), true},
        {"sqlite 256", validate_sqlite_header, patched(sqlite, 16, {1, 0}), false},
        {"sqlite 1536", validate_sqlite_header, patched(sqlite, 16, {6, 0}), false},
        {"sqlite short", validate_sqlite_header, cut(sqlite, 31), false},
        {"id3", is_id3_header, id3, true},
        {"id3 version FF", is_id3_header, patched(id3, 3, {0xFF}), false},
        {"id3 size byte 80", is_id3_header, patched(id3, 8, {0x80}), false},
        {"id3 short", is_id3_header, cut(id3, 9), false},
        {"mp3 MPEG-1 pair with padding", is_mp3_frame_pair, mpeg1, true},
        {"mp3 MPEG-2 pair", is_mp3_frame_pair, mpeg2, true},
        {"mp3 protection bit differs", is_mp3_frame_pair, patched(mpeg1, 418 + 1, {0xFA}), true},
        {"mp3 second frame another version", is_mp3_frame_pair, patched(mpeg1, 418 + 1, {0xF3}), false},
        {"mp3 no second sync", is_mp3_frame_pair, patched(mpeg1, 418, {0xFE}), false},
        {"mp3 second frame cut", is_mp3_frame_pair, cut(mpeg1, 418 + 3), false},
        {"webp", is_webp_riff, riff("WEBP", 40), true},
        {"avi", is_avi_riff, riff("AVI ", 40), true},
        {"webp is not avi", is_avi_riff, riff("WEBP", 40), false},
        {"wav is not webp", is_webp_riff, riff("WAVE", 40), false},
        {"wav is not avi", is_avi_riff, riff("WAVE", 40), false},
        {"riff short", is_webp_riff, cut(riff("WEBP", 40), 11), false},
    };
    // Each case name is traced so that a failing entry can be found in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.validator(c.input), c.expected);
    }
}

// Byte 2 holds the bit-rate index in its high four bits, the sampling index in the next two and
// the padding bit below them.
TEST(Mp3FrameHeader, LayerThreeTables) {
    struct Case {
        const char* name;
        std::array<uint8_t, 4> header;
        bool valid;
        uint64_t length;
    };
    // Worked lengths: 0xE4 gives 320 kbit/s at 48000 Hz, so 144000*320/48000 = 960; MPEG-2 0xE6
    // gives 72000*160/24000 = 480 plus padding, 481; MPEG-2.5 0x92 gives 72000*80/11025 = 522 plus
    // padding, 523; 0xEB carries version bits 1, and 0xDB fails the sync test.
    const std::vector<Case> cases = {
        {"MPEG-1 128 kbit/s 44.1 kHz", {0xFF, 0xFB, 0x90, 0x44}, true, 417},
        {"MPEG-1 128 kbit/s 44.1 kHz padded", {0xFF, 0xFB, 0x92, 0x44}, true, 418},
        {"MPEG-1 320 kbit/s 48 kHz", {0xFF, 0xFB, 0xE4, 0x44}, true, 960},
        {"MPEG-1 32 kbit/s 32 kHz", {0xFF, 0xFB, 0x18, 0x44}, true, 144},
        {"MPEG-2 80 kbit/s 22.05 kHz", {0xFF, 0xF3, 0x90, 0x44}, true, 261},
        {"MPEG-2 160 kbit/s 24 kHz padded", {0xFF, 0xF3, 0xE6, 0x44}, true, 481},
        {"MPEG-2 8 kbit/s 16 kHz", {0xFF, 0xF3, 0x18, 0x44}, true, 36},
        {"MPEG-2.5 80 kbit/s 11.025 kHz padded", {0xFF, 0xE3, 0x92, 0x44}, true, 523},
        {"MPEG-2.5 8 kbit/s 8 kHz", {0xFF, 0xE3, 0x18, 0x44}, true, 72},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x44}, false, 0},
        {"layer II", {0xFF, 0xFD, 0x90, 0x44}, false, 0},
        {"layer I", {0xFF, 0xFF, 0x90, 0x44}, false, 0},
        {"free bit rate", {0xFF, 0xFB, 0x00, 0x44}, false, 0},
        {"bit rate 15", {0xFF, 0xFB, 0xF0, 0x44}, false, 0},
        {"sampling 3", {0xFF, 0xFB, 0x9C, 0x44}, false, 0},
        {"no sync", {0xFF, 0xDB, 0x90, 0x44}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Mp3FrameHeader h = is_mp3_frame_header(c.header);
        EXPECT_EQ(h.valid, c.valid);
        if (c.valid) EXPECT_EQ(h.frame_length, c.length);
    }
    // Three bytes fail even though they form a valid start, because the fourth header byte is read
    // too.
    const std::array<uint8_t, 3> three = {0xFF, 0xFB, 0x90};
    EXPECT_FALSE(is_mp3_frame_header(three).valid);
    // The sample builder's frames agree with the tables.
    EXPECT_EQ(mp3_frames(0, 2, true).size(), 2u * 523);
}

}  // namespace
}  // namespace bcx
