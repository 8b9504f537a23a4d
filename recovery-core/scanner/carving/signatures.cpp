/*
 * Defines the signature table and the validators its rows point to, which are called with the
 * bytes from a candidate file start to turn away chance magic matches. Each validator reads fixed
 * header fields through a FieldReader and checks ok() only after all its reads, so a buffer too
 * short for any field answers no. It then applies range, set or bit tests to the values it read.
 * The MP3 pair check runs the single-frame parser twice: once to learn the first frame's length,
 * then again at that offset on the following header.
 */
#include "scanner/carving/signatures.h"

#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

constexpr uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kJpegFooter[] = {0xFF, 0xD9};
constexpr uint8_t kPngMagic[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kPngFooter[] = {0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
constexpr uint8_t kPdfMagic[] = {'%', 'P', 'D', 'F', '-'};
constexpr uint8_t kPdfFooter[] = {'%', '%', 'E', 'O', 'F'};
constexpr uint8_t kZipMagic[] = {0x50, 0x4B, 0x03, 0x04};
constexpr uint8_t kZipFooter[] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint8_t kPhpMagic[] = {'<', '?', 'p', 'h', 'p'};
constexpr uint8_t kFtypMagic[] = {'f', 't', 'y', 'p'};
constexpr uint8_t kGif87Magic[] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr uint8_t kGif89Magic[] = {'G', 'I', 'F', '8', '9', 'a'};
constexpr uint8_t kBmpMagic[] = {'B', 'M'};
constexpr uint8_t k7zMagic[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint8_t kRar4Magic[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kRar5Magic[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr uint8_t kSqliteMagic[] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0x00};
constexpr uint8_t kOleMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint8_t kId3Magic[] = {'I', 'D', '3'};
constexpr uint8_t kMp3Mpeg1Magic[] = {0xFF, 0xFB};
constexpr uint8_t kMp3Mpeg2Magic[] = {0xFF, 0xF3};
constexpr uint8_t kRiffMagic[] = {'R', 'I', 'F', 'F'};

// An empty span, so every row built with it reports has_footer() false.
constexpr std::span<const uint8_t> kNoFooter{};

// Accepts ASCII digits, letters and the space, the only bytes allowed in the four major-brand
// bytes that is_mp4_ftyp checks.
bool is_brand_char(uint8_t c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Layer III bit rates in kbit/s by bit-rate index (0 and 15 are not valid).
constexpr uint32_t kMpeg1Layer3Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
// Indexed by the same four-bit bit-rate index as the MPEG-1 table; MPEG-2 and MPEG-2.5 both read
// this one.
constexpr uint32_t kMpeg2Layer3Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Sampling rates by the two-bit sampling index; index 3 is rejected before any lookup, so three
// entries cover every index that reaches these tables.
constexpr uint32_t kMpeg1Hz[3] = {44100, 48000, 32000};
constexpr uint32_t kMpeg2Hz[3] = {22050, 24000, 16000};
constexpr uint32_t kMpeg25Hz[3] = {11025, 12000, 8000};

}  // namespace

// The webp and avi rows share one magic; their validators test different form types at offset 8,
// so at most one of them accepts a given hit.
const std::array<FileSignature, kSignatureRowCount> FILE_SIGNATURES = {{
    {"jpg", kJpegMagic, 0, kJpegFooter, 16 * kMiB, nullptr, ContentKind::Image},
    {"png", kPngMagic, 0, kPngFooter, 16 * kMiB, nullptr, ContentKind::Image},
    {"pdf", kPdfMagic, 0, kPdfFooter, 64 * kMiB, nullptr, ContentKind::Document},
    {"zip", kZipMagic, 0, kZipFooter, 64 * kMiB, nullptr, ContentKind::Archive},
    {"php", kPhpMagic, 0, kNoFooter, 512 * kKiB, nullptr, ContentKind::Code},
    {"mp4", kFtypMagic, 4, kNoFooter, 64 * kMiB, is_mp4_ftyp, ContentKind::Video},
    {"gif", kGif87Magic, 0, kNoFooter, 16 * kMiB, nullptr, ContentKind::Image},
    {"gif", kGif89Magic, 0, kNoFooter, 16 * kMiB, nullptr, ContentKind::Image},
    {"bmp", kBmpMagic, 0, kNoFooter, 8 * kMiB, is_bmp_header, ContentKind::Image},
    {"7z", k7zMagic, 0, kNoFooter, 64 * kMiB, validate_7z_header, ContentKind::Archive},
    {"rar", kRar4Magic, 0, kNoFooter, 64 * kMiB, nullptr, ContentKind::Archive},
    {"rar", kRar5Magic, 0, kNoFooter, 64 * kMiB, nullptr, ContentKind::Archive},
    {"sqlite", kSqliteMagic, 0, kNoFooter, 16 * kMiB, validate_sqlite_header, ContentKind::Document},
    {"doc", kOleMagic, 0, kNoFooter, 64 * kMiB, nullptr, ContentKind::Document},
    {"mp3", kId3Magic, 0, kNoFooter, 16 * kMiB, is_id3_header, ContentKind::Audio},
    {"mp3", kMp3Mpeg1Magic, 0, kNoFooter, 16 * kMiB, is_mp3_frame_pair, ContentKind::Audio},
    {"mp3", kMp3Mpeg2Magic, 0, kNoFooter, 16 * kMiB, is_mp3_frame_pair, ContentKind::Audio},
    {"webp", kRiffMagic, 0, kNoFooter, 16 * kMiB, is_webp_riff, ContentKind::Image},
    {"avi", kRiffMagic, 0, kNoFooter, 64 * kMiB, is_avi_riff, ContentKind::Video},
}};

// The row's magic_offset of 4 means data starts four bytes before the ftyp tag, where the
// big-endian box size sits; the major brand follows the tag at offset 8.
bool is_mp4_ftyp(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    const uint32_t box_size = f.be32(0, "ftyp box size");
    const auto brand = f.bytes(8, 4, "major brand");
    // The explicit 16-byte minimum turns away buffers that hold the brand but not a whole minimal
    // box.
    if (data.size() < 16 || !f.ok()) return false;
    // A box of 16 to 4096 bytes in steps of 4: 4096 passes, while 4100, 12 and 26 fail.
    if (box_size < 16 || box_size > 4096 || box_size % 4 != 0) return false;
    for (uint8_t c : brand)
        if (!is_brand_char(c)) return false;
    return true;
}

// Reads the little-endian file size at offset 2, the reserved word at 6 and the DIB header size at
// 14, so at least 18 bytes are needed.
bool is_bmp_header(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    const uint32_t file_size = f.le32(2, "file size");
    const uint32_t reserved = f.le32(6, "reserved");
    const uint32_t dib_size = f.le32(14, "DIB header size");
    if (!f.ok()) return false;
    if (reserved != 0) return false;
    switch (dib_size) {
        // Only these DIB header sizes pass; a size of 16, for one, fails.
        case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
        default: return false;
    }
    // The file must hold at least the 14-byte file header plus the DIB header and at most 2^30
    // bytes: with a 40-byte DIB header, 53 fails and 54 passes.
    return file_size >= static_cast<uint64_t>(dib_size) + 14 && file_size <= 1'073'741'824;
}

bool validate_7z_header(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    // Asks for 32 bytes, so a shorter buffer fails even though only byte 6 is inspected.
    f.bytes(0, 32, "7z start header");
    const uint8_t major = f.u8(6, "7z major version");
    return f.ok() && major == 0;
}

bool validate_sqlite_header(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    // Requires 32 bytes before trusting the page-size field, read big-endian at offset 16.
    f.bytes(0, 32, "SQLite header");
    const uint32_t page_size = f.be16(16, "SQLite page size");
    if (!f.ok()) return false;
    if (page_size == 1) return true;  // 65,536 does not fit the 16-bit field
    // Otherwise the value must be a power of two from 512 up: 4096 & 4095 is 0 and passes, 1536 &
    // 1535 is 1024 and fails, and 256 is too small.
    return page_size >= 512 && (page_size & (page_size - 1)) == 0;
}

bool is_id3_header(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    // Needs ten bytes, up to the last size byte at offset 9; a major version of 0xFF is turned
    // away.
    const uint8_t major = f.u8(3, "ID3 major version");
    const auto size = f.bytes(6, 4, "ID3 tag size");
    if (!f.ok() || major == 0xFF) return false;
    for (uint8_t b : size)
        if (b >= 0x80) return false;  // synchsafe: seven bits per byte
    return true;
}

// Both RIFF checks look only at the four-byte form type at offset 8, after the RIFF tag and its
// size, so a buffer under 12 bytes fails.
bool is_webp_riff(std::span<const uint8_t> data) { return ByteReader(data).matches(8, "WEBP"); }

bool is_avi_riff(std::span<const uint8_t> data) { return ByteReader(data).matches(8, "AVI "); }

Mp3FrameHeader is_mp3_frame_header(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    const uint8_t b0 = f.u8(0, "frame sync");
    const uint8_t b1 = f.u8(1, "version and layer");
    const uint8_t b2 = f.u8(2, "bit rate and sampling");
    f.u8(3, "channel mode");
    // Needs all four header bytes, the first equal to 0xFF and the top three bits of the second
    // set; 0xFF 0xDB fails here.
    if (!f.ok() || b0 != 0xFF || b1 < 0xE0) return {};
    const unsigned version = (b1 >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    const unsigned layer = (b1 >> 1) & 3;    // 01 is Layer III
    // Rejects the reserved version and every layer but III.
    if (version == 1 || layer != 1) return {};
    const unsigned rate_index = b2 >> 4;
    const unsigned sampling_index = (b2 >> 2) & 3;
    const unsigned padding = (b2 >> 1) & 1;
    // Indexes 0 and 15 would give 0 kbit/s, and sampling index 3 would step past the three-entry
    // rate tables, so all three stop here.
    if (rate_index == 0 || rate_index == 15 || sampling_index == 3) return {};
    const bool mpeg1 = version == 3;
    const uint64_t kbps = mpeg1 ? kMpeg1Layer3Kbps[rate_index] : kMpeg2Layer3Kbps[rate_index];
    const uint64_t hz = mpeg1 ? kMpeg1Hz[sampling_index]
                        : version == 2 ? kMpeg2Hz[sampling_index]
                                       : kMpeg25Hz[sampling_index];
    // Integer division truncates before padding adds one byte: MPEG-1 at 128 kbit/s and 44100 Hz
    // gives 144000*128/44100 = 417, or 418 padded; MPEG-2 at 80 kbit/s and 22050 Hz gives 261.
    const uint64_t coefficient = mpeg1 ? 144'000 : 72'000;
    return {true, coefficient * kbps / hz + padding};
}

bool is_mp3_frame_pair(std::span<const uint8_t> data) {
    const Mp3FrameHeader first = is_mp3_frame_header(data);
    if (!first.valid) return false;
    // The shortest length the tables allow is 24 bytes (MPEG-2, 8 kbit/s, 24000 Hz), so the second
    // header always starts past the first's four bytes.
    const uint64_t len = first.frame_length;
    FieldReader f{ByteReader(data)};
    const uint8_t first_version = f.u8(1, "version and layer");
    const uint8_t second_sync = f.u8(len, "second frame sync");
    const uint8_t second_version = f.u8(len + 1, "second version and layer");
    // Demanding four bytes at len proves that the second header is whole and that len lies within
    // data, which the subspan below relies on.
    f.bytes(len, 4, "second frame header");
    if (!f.ok() || second_sync != 0xFF) return false;
    // The protection bit may differ between frames; version and layer may not.
    if (((first_version ^ second_version) & 0xFE) != 0) return false;
    // The second header must also parse on its own, with a valid bit rate and sampling index.
    return is_mp3_frame_header(data.subspan(len)).valid;
}

}  // namespace bcx
