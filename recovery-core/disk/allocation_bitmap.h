// One bit per allocation unit (set = in use), as every file-system reader hands it over.
//
// A unit outside what a map covers (before its first unit, past its last, past the medium, in a
// part of the map that could not be read) is unknown: the carver leaves it alone and a deleted row on
// it is not rated by it. A reader that leaves a unit the scan asked about unknown says so (`partial`),
// and the scan warns that part of the map could not be read; a reader stopped before it ends leaves a
// warning that the map was not read.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace bcx {

struct AllocationBitmap {
    std::vector<uint8_t> bits;  // unit i is bit (i % 8) of byte (i / 8), LSB first
    uint64_t cluster_size = 0;  // bytes per unit
    uint64_t base_offset = 0;   // volume byte offset of unit 0
    // Some units were not read: past `bits` (a map shorter than the volume), unknown; or inside
    // it, set in use (a part of the map that failed).
    bool partial = false;

    bool is_allocated(uint64_t unit) const {
        uint64_t byte = unit / 8;
        return byte >= bits.size() || ((bits[byte] >> (unit % 8)) & 1);
    }
    void set_allocated(uint64_t unit, bool allocated);
};

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// Parts of a volume's allocation map, read only where some rows lie: each piece is a bitmap of its
// own span (from its base offset over all its bits), sorted by base offset, none overlapping. A unit
// that no piece covers is unknown, not in use.
struct AllocationPieces {
    std::vector<AllocationBitmap> pieces;
    // Some wanted units are unknown (outside the map, or a part of it that failed).
    bool partial = false;
};

// True when some byte of a non-empty range lies outside [first_byte, end_byte): a map that covers
// only that span leaves it unknown.
bool reaches_outside(const std::vector<ByteRange>& ranges, uint64_t first_byte, uint64_t end_byte);

// True when a unit that `bitmap` covers and that overlaps [offset, offset + length) is in use;
// the bytes outside the bitmap's span are not looked at.
bool covered_unit_in_use(const AllocationBitmap& bitmap, uint64_t offset, uint64_t length);
bool covered_unit_in_use(const AllocationPieces& map, uint64_t offset, uint64_t length);

AllocationBitmap new_allocation_bitmap(uint64_t units, uint64_t cluster_size, uint64_t base_offset, bool all_set);
std::vector<ByteRange> free_ranges_from_bitmap(const AllocationBitmap& bitmap, uint64_t limit);
uint64_t total_free_bytes(const AllocationBitmap& bitmap, uint64_t limit);
uint64_t free_contiguous_bytes(const AllocationBitmap& bitmap, uint64_t offset, uint64_t max_bytes);

}  // namespace bcx
