// The file formats the signature scan recognises in free space: one row per magic, in the order in
// which rows claim an offset, and the checks that turn away chance matches in random data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "records/enums.h"

namespace bcx {

// Answers whether the bytes from a hit's file start (to the end of what is in memory) really begin
// a file of the row's format; fewer bytes than a check needs answer no.
using SignatureValidator = bool (*)(std::span<const uint8_t> data);

struct FileSignature {
    std::string_view extension;
    std::span<const uint8_t> magic;
    uint64_t magic_offset = 0;         // distance from the file's first byte to the magic
    std::span<const uint8_t> footer;   // empty: the row has no footer
    uint64_t max_size = 0;             // the length taken when nothing else gives one
    SignatureValidator validator = nullptr;
    ContentKind content_kind = ContentKind::Image;

    bool has_footer() const { return !footer.empty(); }
};

inline constexpr size_t kSignatureRowCount = 19;
// Row order matters: at one offset the first row whose magic and validator match claims it.
extern const std::array<FileSignature, kSignatureRowCount> FILE_SIGNATURES;

bool is_mp4_ftyp(std::span<const uint8_t> data);
bool is_bmp_header(std::span<const uint8_t> data);
bool validate_7z_header(std::span<const uint8_t> data);
bool validate_sqlite_header(std::span<const uint8_t> data);
bool is_id3_header(std::span<const uint8_t> data);
bool is_mp3_frame_pair(std::span<const uint8_t> data);
bool is_webp_riff(std::span<const uint8_t> data);
bool is_avi_riff(std::span<const uint8_t> data);

struct Mp3FrameHeader {
    bool valid = false;
    uint64_t frame_length = 0;  // bytes, header included
};
// An MPEG audio Layer III frame header (MPEG-1, MPEG-2 and MPEG-2.5) at the start of `data`.
Mp3FrameHeader is_mp3_frame_header(std::span<const uint8_t> data);

}  // namespace bcx
