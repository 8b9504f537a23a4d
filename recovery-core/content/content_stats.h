// What a recovered output holds, in a few running figures: enough to tell cleared or overwritten
// data (all zeros, all 0xFF, one repeated byte) from real content without reading the file back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

// Below this size a run of one byte value is plausible content (a short text of one letter).
inline constexpr uint64_t kSingleByteMinBytes = 1024;
inline constexpr uint64_t kMostlyZeroMinBytes = 4096;

inline constexpr std::string_view kWarnAllZero =
    "recovered output is all zero bytes; source data was likely cleared or overwritten";
inline constexpr std::string_view kWarnAllFf =
    "recovered output is all 0xff bytes; source data was likely cleared or overwritten";
inline constexpr std::string_view kWarnSingleByte =
    "recovered output is a single repeated byte; source data was likely cleared or overwritten";
inline constexpr std::string_view kWarnMostlyZero =
    "recovered output is mostly zero bytes; source data may be sparse, cleared, or partially overwritten";

struct ContentStats {
    uint64_t total_bytes = 0;  // saturating
    uint64_t zero_bytes = 0;   // saturating
    uint64_t hole_bytes = 0;   // saturating; the zeros of the file's own holes, counted in both figures above
    bool single_byte = false;  // every byte so far equals first_byte (false until the first byte)
    uint8_t first_byte = 0;
    bool all_zero = true;
    bool all_ff = true;

    void update(std::span<const uint8_t> chunk);
    // `n` zero bytes of a hole in the file: counted as update counts zeros, and apart.
    void add_hole(uint64_t n);
    bool operator==(const ContentStats&) const = default;
};

// All zero, all 0xFF, or at least 1,024 bytes of one value; never for an output of which no byte was
// read (empty, or holes alone).
bool is_degenerate(const ContentStats& stats);
// At least 4,096 bytes that are not holes, of which at least 95 % (integer percentage) are zero. The
// zeros of a file's holes are its own and say nothing of what happened to the bytes read.
bool is_mostly_zero(const ContentStats& stats);

// Adds the first content warning that holds (unless an equal text is already listed) and answers
// whether one holds. Nothing holds for an output of which no byte was read.
bool recovered_output_warnings(std::vector<std::string>& warnings, const ContentStats& stats);

}  // namespace bcx
