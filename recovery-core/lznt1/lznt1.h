// LZNT1, the chunked LZ77 format NTFS uses for compressed streams.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "records/errors.h"

namespace bcx {

// Bytes one chunk decodes to by the format; every chunk's output starts on such a boundary.
inline constexpr uint64_t kLznt1ChunkBytes = 4096;

inline constexpr std::string_view kLznt1TruncatedToken = "LZNT1 back-reference token is truncated";
inline constexpr std::string_view kLznt1BackRefAtChunkStart = "LZNT1 back-reference at chunk start";
inline constexpr std::string_view kLznt1BackRefTooFar = "LZNT1 back-reference exceeds produced data";

// Decodes `input` into at most `expected` bytes. Chunks that decode to less than a full chunk are
// followed by zeros when a further chunk comes; a zero header or the end of the input ends the
// stream. Fails with InvalidNtfs carrying one of the three texts above. Memory and time stay
// proportional to `expected` plus the input, whatever the chunks claim.
Result<std::vector<uint8_t>, CoreError> lznt1_decompress(std::span<const uint8_t> input, uint64_t expected);

// The largest input prefix lznt1_decompress can look at for `expected` output bytes: every chunk
// it reaches starts below `expected` after padding, so at most ceil(expected / 4096) + 1 chunks of at
// most 2 + 4096 bytes each are read.
uint64_t lznt1_max_input_for(uint64_t expected);

}  // namespace bcx
