/*
 * Reads an allocation bitmap as byte ranges of a volume. walk_free_ranges scans the bits a byte at
 * a time and reports each maximal free run below a limit, and two collectors build on it.
 * covered_unit_in_use turns a byte range into unit indices and tests them, on one bitmap or on
 * pieces sorted by base offset. free_contiguous_bytes measures the free run from an offset. Unit
 * offsets use saturating add and multiply, so a huge index lands at the top of the address space
 * rather than wrapping.
 */
#include "disk/allocation_bitmap.h"

#include <algorithm>
#include <limits>

namespace bcx {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// Volume byte offset of a unit; saturates so huge units simply fall beyond any limit.
uint64_t unit_start(const AllocationBitmap& b, uint64_t unit) {
    return sat_add(b.base_offset, sat_mul(unit, b.cluster_size));
}

// Calls emit(offset, length) for each maximal free run below the limit, in ascending order.
template <class Emit>
void walk_free_ranges(const AllocationBitmap& b, uint64_t limit, Emit&& emit) {
    // With no cluster size, or a limit at or below unit 0, no byte can be free.
    if (b.cluster_size == 0 || limit <= b.base_offset) return;
    bool open = false;
    uint64_t run_start = 0;
    uint64_t run_end = 0;
    auto close_run = [&] {
        if (open) emit(run_start, run_end - run_start);
        open = false;
    };
    for (uint64_t byte = 0; byte < b.bits.size(); ++byte) {
        const uint8_t v = b.bits[byte];
        const uint64_t first = byte * 8;
        // Unit starts only grow, so once a byte's first unit starts at or past the limit, no later
        // unit can matter.
        if (unit_start(b, first) >= limit) break;
        // Whole bytes first: a full byte closes any run; an empty one extends it by eight units.
        if (v == 0xFF) {
            close_run();
            continue;
        }
        if (v == 0x00) {
            if (!open) run_start = unit_start(b, first);
            open = true;
            // The run reaches the end of unit first + 7, clipped to the limit. With a cluster of
            // 2^63, that end saturates to the top of the address space instead of wrapping to a
            // small number.
            run_end = std::min(limit, sat_add(unit_start(b, first + 7), b.cluster_size));
            continue;
        }
        for (uint64_t bit = 0; bit < 8; ++bit) {
            const uint64_t s = unit_start(b, first + bit);
            if (s >= limit) {
                close_run();
                return;
            }
            if ((v >> bit) & 1) {
                close_run();
            } else {
                if (!open) run_start = s;
                open = true;
                run_end = std::min(limit, sat_add(s, b.cluster_size));
            }
        }
    }
    close_run();
}

}  // namespace

void AllocationBitmap::set_allocated(uint64_t unit, bool allocated) {
    const uint64_t byte = unit / 8;
    // Units past the vector already read as allocated and cannot be freed.
    if (byte >= bits.size()) return;
    const auto mask = static_cast<uint8_t>(1u << (unit % 8));
    if (allocated)
        bits[byte] |= mask;
    else
        bits[byte] &= static_cast<uint8_t>(~mask);
}

bool covered_unit_in_use(const AllocationBitmap& bitmap, uint64_t offset, uint64_t length) {
    if (bitmap.cluster_size == 0 || length == 0) return false;
    const uint64_t units = sat_mul(bitmap.bits.size(), 8);
    const uint64_t end = sat_add(offset, length);
    // Example: base 0, cluster 4096, offset 100 and length 8000 give end 8100, first unit 0 and
    // last 2 (8100 / 4096 rounded up), so units 0 and 1 are tested.
    const uint64_t first = offset <= bitmap.base_offset ? 0 : (offset - bitmap.base_offset) / bitmap.cluster_size;
    if (end <= bitmap.base_offset) return false;
    const uint64_t rel_end = end - bitmap.base_offset;
    // Capped at the bitmap's own units, so units past the vector, which is_allocated would report
    // as in use, are never asked about.
    const uint64_t last = std::min(units, rel_end / bitmap.cluster_size + (rel_end % bitmap.cluster_size != 0));
    for (uint64_t unit = first; unit < last; ++unit)
        if (bitmap.is_allocated(unit)) return true;
    return false;
}

bool covered_unit_in_use(const AllocationPieces& map, uint64_t offset, uint64_t length) {
    const uint64_t end = sat_add(offset, length);
    // The last piece that begins at or before `offset` may reach into the range; later ones
    // matter while they begin before its end.
    auto it = std::upper_bound(map.pieces.begin(), map.pieces.end(), offset,
                               [](uint64_t at, const AllocationBitmap& p) { return at < p.base_offset; });
    // When every piece begins after offset there is none to step back to, and the loop starts with
    // the first piece, which the range may still reach.
    if (it != map.pieces.begin()) --it;
    for (; it != map.pieces.end() && it->base_offset < end; ++it)
        if (covered_unit_in_use(*it, offset, length)) return true;
    return false;
}

bool reaches_outside(const std::vector<ByteRange>& ranges, uint64_t first_byte, uint64_t end_byte) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
        // Empty ranges never reach outside. The end is saturated, so a range running to the top of
        // the address space still compares past end_byte.
        return r.length != 0 && (r.offset < first_byte || sat_add(r.offset, r.length) > end_byte);
    });
}

AllocationBitmap new_allocation_bitmap(uint64_t units, uint64_t cluster_size, uint64_t base_offset, bool all_set) {
    AllocationBitmap b;
    // Rounded up to whole bytes, so 17 units take 3 bytes. Spare bits of the last byte get the
    // same fill, so with all_set false they read as free.
    b.bits.assign(units / 8 + (units % 8 != 0 ? 1 : 0), all_set ? 0xFF : 0x00);
    b.cluster_size = cluster_size;
    b.base_offset = base_offset;
    return b;
}

std::vector<ByteRange> free_ranges_from_bitmap(const AllocationBitmap& bitmap, uint64_t limit) {
    std::vector<ByteRange> out;
    walk_free_ranges(bitmap, limit, [&](uint64_t off, uint64_t len) { out.push_back({off, len}); });
    return out;
}

uint64_t total_free_bytes(const AllocationBitmap& bitmap, uint64_t limit) {
    uint64_t total = 0;
    walk_free_ranges(bitmap, limit, [&](uint64_t, uint64_t len) { total = sat_add(total, len); });
    return total;
}

uint64_t free_contiguous_bytes(const AllocationBitmap& bitmap, uint64_t offset, uint64_t max_bytes) {
    const uint64_t cs = bitmap.cluster_size;
    if (max_bytes == 0 || cs == 0 || offset < bitmap.base_offset) return 0;
    const uint64_t d = offset - bitmap.base_offset;
    uint64_t unit = d / cs;
    uint64_t skip = d % cs;  // bytes of the first unit before the offset
    uint64_t left = max_bytes;
    uint64_t total = 0;
    // Stops at an allocated unit, at the end of the vector, or when max_bytes is spent. With base
    // 0, cluster 4096, units 0 and 1 free and unit 2 in use, offset 100 gives 3,996 + 4,096 =
    // 8,092.
    while (left > 0 && unit / 8 < bitmap.bits.size() && !bitmap.is_allocated(unit)) {
        const uint64_t take = std::min(left, cs - skip);
        total += take;
        left -= take;
        skip = 0;
        ++unit;
    }
    return total;
}

}  // namespace bcx
