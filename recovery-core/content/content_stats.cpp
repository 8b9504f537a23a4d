/*
 * Folds a recovered output into running figures and judges them afterwards: update takes bytes
 * read from the medium, add_hole takes the zeros of the file's holes, and the three free functions
 * only read the figures. An empty chunk or a zero hole changes nothing, so the first non-empty
 * piece fixes first_byte.
 */
#include "content/content_stats.h"

#include <algorithm>

#include "records/byte_reader.h"

namespace bcx {

void ContentStats::update(std::span<const uint8_t> chunk) {
    if (chunk.empty()) return;
    if (total_bytes == 0) {
        single_byte = true;
        first_byte = chunk[0];
    }
    // Two branch-free reductions the compiler turns into vector code: this runs over every byte
    // recovered. Blocks keep the narrow zero counter from wrapping.
    const uint8_t first = first_byte;
    uint64_t zeros = 0;
    uint8_t differs = 0;
    // A 600-byte chunk runs as blocks of 255, 255 and 90.
    constexpr size_t kBlock = 255;
    for (size_t at = 0; at < chunk.size(); at += kBlock) {
        const size_t end = std::min(chunk.size(), at + kBlock);
        uint8_t block_zeros = 0;
        for (size_t i = at; i < end; ++i) {
            block_zeros = static_cast<uint8_t>(block_zeros + (chunk[i] == 0));
            // With first 0x41, a byte 0x42 leaves 0x03 in differs, so the single-byte flag is
            // dropped below.
            differs |= static_cast<uint8_t>(chunk[i] ^ first);
        }
        zeros += block_zeros;
    }
    total_bytes = saturating_add(total_bytes, chunk.size());
    zero_bytes = saturating_add(zero_bytes, zeros);
    if (differs != 0) single_byte = false;
    if (zeros != chunk.size()) all_zero = false;
    if (differs != 0 || first != 0xFF) all_ff = false;
}

void ContentStats::add_hole(uint64_t n) {
    if (n == 0) return;
    // A hole that opens the output makes 0 the value later bytes are matched against. all_zero
    // stays as it is, since a hole adds only zeros.
    if (total_bytes == 0) {
        single_byte = true;
        first_byte = 0;
    } else if (first_byte != 0) {
        single_byte = false;
    }
    total_bytes = saturating_add(total_bytes, n);
    zero_bytes = saturating_add(zero_bytes, n);
    hole_bytes = saturating_add(hole_bytes, n);
    all_ff = false;
}

namespace {

// Holes are the file's own zeros: only bytes read from the medium can show it cleared.
uint64_t bytes_read(const ContentStats& s) { return s.total_bytes - std::min(s.hole_bytes, s.total_bytes); }

}  // namespace

bool is_degenerate(const ContentStats& s) {
    if (bytes_read(s) == 0) return false;
    return s.all_zero || s.all_ff || (s.total_bytes >= kSingleByteMinBytes && s.single_byte);
}

bool is_mostly_zero(const ContentStats& s) {
    const uint64_t read = bytes_read(s);
    if (read < kMostlyZeroMinBytes) return false;
    // Integer percentage of the zeros read: 9,500 of 10,000 give 95 and count, while 9,499 give 94
    // and do not.
    const uint64_t read_zeros = s.zero_bytes - std::min(s.hole_bytes, s.zero_bytes);
    return saturating_mul(read_zeros, 100) / read > 94;
}

bool recovered_output_warnings(std::vector<std::string>& warnings, const ContentStats& s) {
    if (bytes_read(s) == 0) return false;
    std::string_view warning;
    // The first match wins, so an all-zero output gets only the all-zero text, not the mostly-zero
    // one as well.
    if (s.all_zero) {
        warning = kWarnAllZero;
    } else if (s.all_ff) {
        warning = kWarnAllFf;
    } else if (s.total_bytes >= kSingleByteMinBytes && s.single_byte) {
        warning = kWarnSingleByte;
    } else if (is_mostly_zero(s)) {
        warning = kWarnMostlyZero;
    } else {
        return false;
    }
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.emplace_back(warning);
    return true;
}

}  // namespace bcx
