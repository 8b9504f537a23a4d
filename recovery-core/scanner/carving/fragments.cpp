/*
 * Builds a second, two-segment carved row for a file whose start fills one free run and whose end
 * lies in a later free run. next_unallocated_offset finds where that later run begins by probing
 * in 512-byte steps past the first run's end, and free_contiguous_bytes bounds how far it reaches.
 * The format's end is then looked for inside it: a footer for most types, and for ZIP an end
 * record whose central directory ends exactly where the record sits once both segments are joined.
 * The two data runs of the row are the whole first run and the second run up to that end.
 */
#include "scanner/carving/fragments.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ntfs/byte_search.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"
#include "scanner/carving/carved_length.h"
#include "scanner/carving/damaged_reads.h"

namespace bcx {

namespace {

// Probes keep the 512-byte phase of their first offset, so a second segment may start partway into
// a free cluster.
constexpr uint64_t kProbeStep = 512;
// Bounds both where the second run may start and how far it is searched: nothing past the first
// run's end plus 64 MiB is looked at.
constexpr uint64_t kSecondSegmentReach = 64ull * 1024 * 1024;
// The fixed part of the record is 22 bytes, with the directory size at +12, its offset at +16 and
// the comment length at +20, as read below.
constexpr uint8_t kZipEndSignature[] = {0x50, 0x4B, 0x05, 0x06};

// The length of the second segment of a ZIP: up to the end record whose central directory ends
// exactly where the record sits in the joined file.
std::optional<uint64_t> zip_second_segment(const ScanSource& source, uint64_t second, uint64_t t, uint64_t first,
                                           const StopFlag* stop) {
    // Holds the kept tail of earlier pieces followed by the newest piece, so a record whose fields
    // ran past one piece's end is read whole once the next piece is appended.
    std::vector<uint8_t> window;
    for (uint64_t q = 0; q < t;) {
        if (stop_requested(stop)) return std::nullopt;
        const uint64_t piece = std::min(kCarvePieceBytes, t - q);
        const size_t before = window.size();
        window.resize(before + piece);
        uint64_t at = 0;
        // A failed read or an offset past UINT64_MAX ends the whole search instead of skipping
        // that piece.
        if (!checked_add(second, q, at) || !read_at(source, at, std::span<uint8_t>(window).subspan(before)).ok())
            return std::nullopt;
        const uint64_t w = q - before;  // the window's start relative to `second`
        const ByteReader r(window);
        // Every signature in the window is tried in turn, including those in the kept tail that
        // were already tried; the first whose fields fit is answered.
        for (size_t from = 0; from + 4 <= window.size();) {
            const auto hit = find_subslice(std::span<const uint8_t>(window).subspan(from), kZipEndSignature);
            if (!hit) break;
            const size_t d = from + *hit;
            from = d + 4;
            FieldReader f(r);
            const uint64_t cd_size = f.le32(d + 12, "central directory size");
            const uint64_t cd_offset = f.le32(d + 16, "central directory offset");
            const uint64_t comment = f.le16(d + 20, "comment length");
            // A record cut off by the window's end has no readable fields yet and is skipped for
            // now.
            if (!f.ok()) continue;
            uint64_t joined = 0;
            if (!checked_add(first, w, joined) || !checked_add(joined, d, joined)) continue;
            // joined is the record's offset in the file made of `first` bytes followed by the
            // second segment: first 1150 and a record 50 bytes in give 1200, matched by a
            // directory at 1000 of 200 bytes.
            if (cd_offset + cd_size != joined) continue;
            // The segment runs to the end of the record and its comment; one that would pass the
            // free run is rejected and later hits are still tried.
            const uint64_t f_len = w + d + 22 + comment;
            if (f_len > t) continue;
            return f_len;
        }
        if (window.size() > kZipTailWindowBytes)
            window.erase(window.begin(), window.end() - static_cast<ptrdiff_t>(kZipTailWindowBytes));
        q += piece;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> next_unallocated_offset(const AllocationBitmap& bitmap, uint64_t from, uint64_t to) {
    const uint64_t cs = bitmap.cluster_size;
    if (cs == 0) return std::nullopt;
    const uint64_t units = static_cast<uint64_t>(bitmap.bits.size()) * 8;
    uint64_t q = from;
    while (q < to) {
        if (q >= bitmap.base_offset) {
            const uint64_t cluster = (q - bitmap.base_offset) / cs;
            if (cluster >= units) return std::nullopt;  // every later probe lies past the bits too
            if (!bitmap.is_allocated(cluster)) return q;
            // The probes left in this cluster all answer the same: go to the first one past it.
            const uint64_t cluster_end = saturating_add(bitmap.base_offset, saturating_mul(cluster + 1, cs));
            const uint64_t gap = cluster_end - q;
            // Ceiling of gap over 512: q 100 in 4096-byte cluster 0 gives gap 3996, 8 steps and
            // the next probe at 4196, still 100 past a multiple of 512.
            const uint64_t steps = std::max<uint64_t>(1, gap / kProbeStep + (gap % kProbeStep != 0));
            const uint64_t next = saturating_add(q, saturating_mul(steps, kProbeStep));
            if (next == q || next == UINT64_MAX) return std::nullopt;
            q = next;
        } else {
            const uint64_t gap = bitmap.base_offset - q;
            // Jumps to the first probe at or past the base: from 1000 with a 1 MiB base that is
            // 2047 steps, to 1,049,064.
            const uint64_t steps = gap / kProbeStep + (gap % kProbeStep != 0);
            const uint64_t next = saturating_add(q, saturating_mul(steps, kProbeStep));
            if (next == UINT64_MAX) return std::nullopt;
            q = next;
        }
    }
    return std::nullopt;
}

std::optional<RecoverableFile> build_fragment_result(const ScanSource& source, const AllocationBitmap& bitmap,
                                                     const FileSignature& row, uint64_t file_start, uint64_t first,
                                                     uint64_t scan_limit, const StopFlag* stop) {
    // gap is the first byte past the first run, where the search for the second run begins.
    uint64_t gap = 0;
    if (!checked_add(file_start, first, gap)) return std::nullopt;
    const uint64_t end = std::min(scan_limit, saturating_add(gap, kSecondSegmentReach));
    // Happens when the scan limit falls at or before the end of the first run.
    if (end <= gap) return std::nullopt;
    const auto second = next_unallocated_offset(bitmap, gap, end);
    if (!second) return std::nullopt;
    // Free bytes from the second run's start, never past `end`.
    const uint64_t t = free_contiguous_bytes(bitmap, *second, end - *second);
    if (t == 0) return std::nullopt;

    uint64_t f = 0;
    if (row.extension == "zip") {
        const auto found = zip_second_segment(source, *second, t, first, stop);
        if (!found) return std::nullopt;
        f = *found;
    } else {
        if (!row.has_footer()) return std::nullopt;
        const auto g = find_footer(source, *second, t, row.footer, stop);
        if (!g) return std::nullopt;
        f = *g + row.footer.size();
    }
    uint64_t size = 0;
    // size is the whole first run plus the part of the second one up to the end found.
    if (f == 0 || !checked_add(first, f, size)) return std::nullopt;

    const std::string ext(row.extension);
    // Twelve hex digits of the start: 1 MiB gives 000000100000.
    const std::string hex = fmt::format("{:012x}", file_start);
    RecoverableFile file;
    file.id = fmt::format("sig-{}-{}-frag", ext, file_start);
    file.name = fmt::format("carved_{}_frag.{}", hex, ext);
    file.path = fmt::format("\\carved\\carved_{}_frag.{}", hex, ext);
    file.extension = ext;
    file.content_kind = row.content_kind;
    file.size = size;
    file.state = FileState::Deleted;
    file.quality = RecoveryQuality::OverwrittenRisk;
    file.source = DiscoverySource::Signature;
    // Unlike the ordinary row, no raw_offset or raw_length is set: the bytes are only described by
    // these two runs.
    file.data_runs = {DataRun{0, std::nullopt, 0, file_start, first}, DataRun{1, std::nullopt, 0, *second, f}};
    file.notes = {"File signature scan result; file name and path are inferred",
                  "Two-segment fragment carving, skipping the allocated range in between",
                  "Signature start is in file-system unallocated space and is treated as a deleted candidate"};
    return file;
}

}  // namespace bcx
