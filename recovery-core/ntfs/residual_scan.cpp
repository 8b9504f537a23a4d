/*
 * Carves MFT file records left on a volume by searching its bytes for the FILE signature, either
 * across the whole volume or only across the free ranges of an allocation bitmap. Work is split
 * into spans. Each span reads a window of bytes beyond its edges so that records crossing an edge
 * are cut out whole, but it accepts only signatures that start inside its own range. Directory
 * names found along the way help name deleted entries, which are flushed to the caller as rows in
 * batches, while every parsed entry is kept for the final merge. Spans run on one thread or as
 * shares on a worker pool; their entries are merged, with duplicates by offset dropped, and their
 * unreadable pieces become warnings.
 */
#include "ntfs/residual_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "ntfs/byte_search.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"
#include "records/scan_warnings.h"
#include "records/worker_pool.h"

namespace bcx {

namespace {

constexpr uint8_t kSignature[] = {'F', 'I', 'L', 'E'};
constexpr char kPanicked[] = "parallel residual MFT worker panicked";

// Sets how many bytes are carried between chunks and read past span edges: 4096, or record_size -
// 1 when that is larger. A record cut off by a chunk's end starts within its last record_size - 1
// bytes, so it is whole in the next chunk. For example, 1024-byte records give 4096, and 8192-byte
// records give 8191.
uint64_t window_of(uint64_t record_size) { return record_size == 0 ? 4096 : std::max<uint64_t>(record_size - 1, 4096); }

uint64_t scan_limit(const ResidualScanRequest& r) {
    // Held to the partition's listed length, not to a medium that ends sooner: reads past that
    // medium fail and are warned of as unreadable.
    const uint64_t counted = saturating_mul(r.boot.total_sectors, r.boot.bytes_per_sector);
    const uint64_t volume = std::min(counted, r.source.volume.total_bytes.value_or(counted));
    // With no listed total_bytes, the sector count alone sets the length; max_bytes, when given,
    // caps it further.
    return r.max_bytes ? std::min(volume, *r.max_bytes) : volume;
}

// The skip ranges must be sorted by offset and must not overlap. upper_bound finds the first range
// starting after off, and the step back gives the last range starting at or before it. For skip
// {100, 50}, offset 149 is inside (49 < 50) and offset 150 is not.
bool in_skip(std::span<const ByteRange> skip, uint64_t off) {
    auto it = std::upper_bound(skip.begin(), skip.end(), off, [](uint64_t o, const ByteRange& r) { return o < r.offset; });
    if (it == skip.begin()) return false;
    --it;
    return off - it->offset < it->length;
}

// Reads [offset, offset + out.size()); a failed read is retried in small units and what stays
// unreadable is zeros (no signature can start in it). Stopped when the stop comes before the units
// were all tried: on a failing disk each may take seconds, and the rest are not known to be unreadable.
Result<void, CoreError> read_chunk(const ScanSource& source, uint64_t offset, std::span<uint8_t> out,
                                   const StopFlag& stop, ResidualSpanState& state) {
    // The whole chunk is tried first, and only a failed read is split into units of
    // kResidualRetryBytes.
    if (read_at(source, offset, out).ok()) return {};
    for (size_t at = 0; at < out.size(); at += kResidualRetryBytes) {
        BCX_TRY_VOID(ensure_not_stopped(stop));
        const auto unit = out.subspan(at, std::min<size_t>(kResidualRetryBytes, out.size() - at));
        if (read_at(source, offset + at, unit).ok()) continue;
        std::memset(unit.data(), 0, unit.size());
        const uint64_t bad = offset + at;
        auto& pieces = state.unreadable;
        // A bad unit that directly follows the last recorded piece extends it, so a run of failing
        // units becomes one range. This relies on chunks being read in rising offsets.
        if (!pieces.empty() && pieces.back().offset + pieces.back().length == bad) pieces.back().length += unit.size();
        else pieces.push_back(ByteRange{bad, unit.size()});
    }
    return {};
}

// The span's unreadable pieces inside [start, end): the bytes read around it for records that cross
// its edges belong to other spans or to allocated clusters, which are not this span's to report.
void keep_unreadable(std::vector<ByteRange>& out, const ResidualSpanState& state, uint64_t start, uint64_t end) {
    // Pieces are clipped to [start, end), and a piece wholly outside is dropped.
    for (const ByteRange& piece : state.unreadable) {
        const uint64_t from = std::max(piece.offset, start);
        const uint64_t to = std::min(saturating_add(piece.offset, piece.length), end);
        if (from < to) out.push_back(ByteRange{from, to - from});
    }
}

void add_unreadable_warnings(const ResidualScanRequest& request, std::vector<ByteRange> pieces,
                             std::span<const ByteRange> searched) {
    if (!request.warnings || pieces.empty()) return;
    for (std::string& w : unreadable_area_warnings(std::move(pieces), searched)) request.warnings->push_back(std::move(w));
}

// Holds one span's or share's entries, and its unreadable pieces already clipped to the accepted
// bytes.
struct SpanOutput {
    ResidualEntryList entries;
    std::vector<ByteRange> unreadable;
};

// One free range (offset, length) below `limit`: the accepted window and the span read around it.
struct RangeSpan {
    ByteRange accept;
    uint64_t read_start = 0;
    uint64_t read_end = 0;
};
// For example, with range {10000, 5000}, limit 12000 and window 4096, accept is {10000, 2000} and
// the read runs from 5904 to 12000. A range starting at or past limit gets an accept length of 0.
RangeSpan span_of(const ByteRange& range, uint64_t limit, uint64_t window) {
    const uint64_t clipped_end = std::min(limit, saturating_add(range.offset, range.length));
    RangeSpan s;
    s.accept = ByteRange{range.offset, clipped_end > range.offset ? clipped_end - range.offset : 0};
    s.read_start = range.offset > window ? range.offset - window : 0;
    s.read_end = std::min(limit, saturating_add(clipped_end, window));
    return s;
}

using ShareBody = std::function<Result<SpanOutput, CoreError>(WorkerLink& link)>;

// Runs one thread per share and joins them all. The first share (in order) that failed decides the
// outcome.
Result<ResidualEntryList, CoreError> run_shares(const ResidualScanRequest& request, const std::vector<ShareBody>& shares,
                                                uint64_t total, std::vector<ByteRange>& unreadable) {
    // Each slot stays empty when its share never ran, so a share's presence is checked before its
    // result.
    std::vector<std::optional<Result<SpanOutput, CoreError>>> results(shares.size());
    const WorkerPoolOutcome pool = run_worker_pool(
        shares.size(), [&](size_t i, WorkerLink& link) { results[i].emplace(shares[i](link)); }, total,
        request.progress, request.flush);
    ResidualEntryList entries;
    for (size_t i = 0; i < shares.size(); ++i) {
        // Panic is checked before the result, because a panicked share leaves its slot empty.
        if (pool.panicked[i]) return err(CoreError::invalid_ntfs(kPanicked));
        // Shares after the first one that never started are not merged; the start failure is
        // reported after this loop.
        if (!results[i]) break;  // never started
        // The first failing share in index order returns its error, even when later shares
        // finished.
        if (!results[i]->ok()) return err(std::move(*results[i]).error());
        SpanOutput out = std::move(*results[i]).value();
        unreadable.insert(unreadable.end(), out.unreadable.begin(), out.unreadable.end());
        // Entries are appended in share order, so full-volume shares, whose ranges rise with the
        // index, keep offsets rising.
        entries.append(std::move(out.entries));
    }
    if (pool.start_failure)
        return err(CoreError::invalid_ntfs(fmt::format("could not start a residual MFT worker: {}", *pool.start_failure)));
    return entries;
}

}  // namespace

void ResidualEntryList::emplace_back(MftEntry&& entry, uint64_t record_offset) {
    // A block counts as full once its size reaches its capacity, so a block never reallocates its
    // entries. New blocks double in size, 64, 128, 256 and so on, up to kBlockEntries.
    if (m_blocks.empty() || m_blocks.back().size() == m_blocks.back().capacity()) {
        // Small first blocks: most spans of a fragmented volume hold few records or none.
        const size_t capacity = m_blocks.empty() ? std::min<size_t>(64, kBlockEntries)
                                                 : std::min(kBlockEntries, 2 * m_blocks.back().capacity());
        m_blocks.emplace_back();
        m_blocks.back().reserve(capacity);
    }
    m_blocks.back().emplace_back(std::move(entry), record_offset);
    ++m_size;
}

// The other list's blocks follow this list's blocks in their order, and the other list is left
// empty.
void ResidualEntryList::append(ResidualEntryList&& other) {
    for (auto& block : other.m_blocks) m_blocks.push_back(std::move(block));
    m_size += other.m_size;
    other.m_blocks.clear();
    other.m_size = 0;
}

// Walks the blocks from the first, subtracting each block's size until the index falls inside one,
// so the cost grows with the number of blocks.
const ResidualEntry& ResidualEntryList::operator[](size_t i) const {
    for (const auto& block : m_blocks) {
        if (i < block.size()) return block[i];
        i -= block.size();
    }
    return m_blocks.back().back();  // out of range: callers index below size()
}

// Reads the 32-bit record number at byte 44. A stored 0, a failed read or a record size below 48
// falls back to position. For example, offset 1,048,576 with 1024-byte records gives 1024. A size
// of 0 gives 0.
uint64_t carved_record_number(std::span<const uint8_t> record, uint64_t record_offset, uint64_t record_size) {
    FieldReader f{ByteReader(record)};
    const uint32_t own = f.le32(44, "record number");
    if (record_size >= 48 && f.ok() && own != 0) return own;
    return record_size == 0 ? 0 : record_offset / record_size;
}

// Takes runs in order until records * record_size bytes are covered. Runs without a byte offset
// use up their share of bytes but add no range. With 100 records of 1024 bytes and two 65536-byte
// runs, the takes are 65536 and 36864. The result is sorted by offset, as in_skip requires.
std::vector<ByteRange> current_mft_ranges(std::span<const DataRun> mft_runs, uint64_t records, uint64_t record_size) {
    std::vector<ByteRange> out;
    uint64_t left = saturating_mul(records, record_size);
    for (const DataRun& run : mft_runs) {
        if (left == 0) break;
        const uint64_t take = std::min(left, run.byte_len);
        if (run.byte_offset && take != 0) out.push_back(ByteRange{*run.byte_offset, take});
        left -= take;
    }
    std::sort(out.begin(), out.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    return out;
}

Result<ResidualEntryList, CoreError> scan_residual_range(
    const ScanSource& source, const NtfsBootSector& boot, std::span<const ByteRange> skip, uint64_t read_start,
    uint64_t read_end, std::optional<ByteRange> accept, const StopFlag& stop, ResidualSpanState& state,
    const std::function<void(std::vector<RecoverableFile>)>& on_batch,
    const std::function<void(uint64_t)>& on_position) {
    ResidualEntryList entries;
    const uint64_t rs = record_size_of(boot);
    if (rs == 0) return entries;  // no record can be cut out, nor numbered
    const uint64_t window = window_of(rs);
    // The buffer holds the carried window plus one chunk. If read_end is below read_start, the
    // span length counts as 0.
    std::vector<uint8_t> buffer(window + std::min<uint64_t>(kResidualReadBytes, read_end - std::min(read_start, read_end)));
    size_t carried = 0;
    std::vector<uint8_t> record(rs);
    for (uint64_t pos = read_start; pos < read_end;) {
        if (stop.is_stop_requested()) return err(CoreError::stopped());
        const size_t n = static_cast<size_t>(std::min<uint64_t>(read_end - pos, kResidualReadBytes));
        BCX_TRY_VOID(read_chunk(source, pos, std::span(buffer).subspan(carried, n), stop, state));
        // base is the volume offset of buffer[0], which lies carried bytes before pos.
        const uint64_t base = pos - carried;
        const size_t filled = carried + n;
        const std::span<const uint8_t> view(buffer.data(), filled);
        for (size_t from = 0; from + sizeof(kSignature) <= filled;) {
            const auto hit = find_subslice(view.subspan(from), kSignature);
            if (!hit) break;
            const size_t p = from + *hit;
            // The next search starts past this signature, so one hit is never found twice within a
            // chunk.
            from = p + 4;
            const uint64_t off = base + p;
            // Only signatures starting inside accept are taken; without accept, every offset in
            // the read is.
            if (accept && (off < accept->offset || off - accept->offset >= accept->length)) continue;
            if (rs > filled - p) continue;  // found again after the next chunk
            // Carried bytes are searched again in the next chunk, and handled_end stops an offset
            // from being parsed twice. It is set before the skip check, so a skipped offset also
            // counts as handled.
            if (off < state.handled_end) continue;
            state.handled_end = off + 1;
            if (in_skip(skip, off)) continue;
            std::copy_n(view.begin() + static_cast<std::ptrdiff_t>(p), rs, record.begin());
            const uint64_t number = carved_record_number(record, off, rs);
            auto parsed = parse_file_record(record, number, boot);
            if (!parsed.ok() || !parsed.value()) continue;
            MftEntry& e = *parsed.value();
            // A directory's name is stored under its record number. Only candidates built later in
            // the same span can use it to resolve a parent.
            if (e.is_directory) {
                if (e.file_name) state.names[number] = DirectoryName{e.file_name->name, e.file_name->parent_record};
            } else if (!e.in_use) {
                auto row = build_ntfs_candidate_of(e, boot, state.names, DiscoverySource::MftCarved, off, std::nullopt);
                if (row) {
                    state.batch.push_back(std::move(*row));
                    // A full batch of kResidualBatchRows rows is sent at once. Any shorter
                    // remainder stays in state.batch for the caller to flush.
                    if (state.batch.size() == kResidualBatchRows) on_batch(std::exchange(state.batch, {}));
                }
            }
            // Every parsed entry is kept, including directories and in-use records, for the merge
            // and the final collection.
            entries.emplace_back(std::move(e), off);
        }
        carried = static_cast<size_t>(std::min<uint64_t>(filled, window));
        // The source and destination may overlap, hence memmove.
        std::memmove(buffer.data(), buffer.data() + (filled - carried), carried);
        pos += n;
        if (on_position) on_position(pos);
    }
    return entries;
}

std::vector<std::string> unreadable_area_warnings(std::vector<ByteRange> pieces, std::span<const ByteRange> searched) {
    // searched must be sorted by offset. Pieces with no searched byte between them are joined into
    // one warning, while bytes still sums only the pieces' own lengths.
    std::sort(pieces.begin(), pieces.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    // Whether the pass read some byte of [from, to) successfully: the pieces are disjoint, so any
    // searched byte between two of them was read.
    const auto searched_between = [&](uint64_t from, uint64_t to) {
        if (from >= to) return false;
        // This finds the first searched range that ends after from; a byte was read between the
        // pieces only if that range starts before to. For pieces {100, 10} and {200, 10} with
        // searched {0, 105} and {205, 100}, no range qualifies, so the pieces form one warning: 20
        // bytes between 100 and 210.
        auto it = std::upper_bound(searched.begin(), searched.end(), from, [](uint64_t o, const ByteRange& r) {
            return o < saturating_add(r.offset, r.length);
        });
        return it != searched.end() && it->offset < to;
    };
    std::vector<std::string> warnings;
    size_t i = 0;
    while (i < pieces.size()) {
        const uint64_t start = pieces[i].offset;
        uint64_t end = saturating_add(start, pieces[i].length);
        uint64_t bytes = pieces[i].length;
        for (++i; i < pieces.size() && !searched_between(end, pieces[i].offset); ++i) {
            bytes = saturating_add(bytes, pieces[i].length);
            end = std::max(end, saturating_add(pieces[i].offset, pieces[i].length));
        }
        warnings.push_back(fmt::format(
            "{}{} bytes between offsets {} and {}; the rest of the range was searched",
            kResidualUnreadablePrefix, bytes, start, end));
    }
    return warnings;
}

std::vector<std::vector<ByteRange>> split_free_ranges_for_workers(const std::vector<ByteRange>& ranges, uint64_t count) {
    // A count of 0 still gives one bucket.
    const size_t buckets = static_cast<size_t>(std::max<uint64_t>(count, 1));
    std::vector<std::vector<ByteRange>> out(buckets);
    std::vector<uint64_t> load(buckets, 0);
    for (const ByteRange& r : ranges) {
        // Each range goes, in input order, to the bucket with the least load so far, with ties
        // going to the lowest index. Ranges of 100, 50 and 30 in two buckets give loads of 100 and
        // 80.
        const size_t i = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        out[i].push_back(r);
        load[i] = saturating_add(load[i], r.length);
    }
    return out;
}

namespace {

// Checks whether offsets rise strictly across all blocks taken in order.
bool offsets_rise(const std::vector<std::vector<ResidualEntry>>& blocks) {
    std::optional<uint64_t> last;
    for (const auto& block : blocks)
        for (const ResidualEntry& e : block) {
            if (last && e.record_offset <= *last) return false;
            last = e.record_offset;
        }
    return true;
}

}  // namespace

std::vector<RecoverableFile> merge_residual_entries(ResidualEntryList entries, const NtfsBootSector& boot) {
    std::vector<std::vector<ResidualEntry>> blocks = std::move(entries).take_blocks();
    // Offsets that only rise cannot repeat (one span, or shares in volume order): no set of them all is
    // needed, which for a re-formatted volume is tens of megabytes held only to be dropped.
    const bool unique = offsets_rise(blocks);
    std::unordered_set<uint64_t> seen;
    DirectoryNameMap names;
    // In place: a second list of every entry would double the pass's peak memory.
    for (auto& block : blocks) {
        size_t kept = 0;
        for (ResidualEntry& e : block) {
            // When an offset repeats, the first entry kept wins.
            if (!unique && !seen.insert(e.record_offset).second) continue;
            // Names come from every kept directory entry in the whole list, so each file can
            // resolve any parent, wherever it was found.
            if (e.is_directory && e.file_name)
                names[e.record_number] = DirectoryName{e.file_name->name, e.file_name->parent_record};
            // Moving an entry onto itself is skipped while nothing has yet been dropped.
            if (&block[kept] != &e) block[kept] = std::move(e);
            ++kept;
        }
        block.resize(kept);
    }
    return collect_recoverable_files_from_entries(std::move(blocks), boot, names);
}

Result<std::vector<RecoverableFile>, CoreError> scan_residual_mft_full_volume(const ResidualScanRequest& request) {
    const uint64_t range = scan_limit(request);
    // The worker count is held between 1 and the byte range.
    const uint64_t used = std::min(std::max<uint64_t>(request.workers, 1), std::max<uint64_t>(range, 1));
    const uint64_t window = window_of(record_size_of(request.boot));
    if (used < 2 || range < kResidualParallelBytes) {
        // The serial path uses one span over [0, range) with no accept filter. Its entries are
        // already unique, and its names come from that single state.
        ResidualSpanState state;
        const auto on_batch = [&](std::vector<RecoverableFile> b) {
            if (request.flush) request.flush(std::move(b));
        };
        const auto on_position = [&](uint64_t pos) {
            if (request.progress) request.progress(std::min(pos, range), range);
        };
        BCX_TRY(ResidualEntryList entries,
                scan_residual_range(request.source, request.boot, request.skip, 0, range, std::nullopt, request.stop,
                                    state, on_batch, on_position));
        // This flushes the rows left short of a full batch.
        if (!state.batch.empty() && request.flush) request.flush(std::move(state.batch));
        std::vector<ByteRange> unreadable;
        keep_unreadable(unreadable, state, 0, range);
        const ByteRange whole{0, range};
        add_unreadable_warnings(request, std::move(unreadable), std::span(&whole, 1));
        return collect_recoverable_files_from_entries(std::move(entries).take_blocks(), request.boot, state.names);
    }

    // slice is the range divided by the worker count, rounded up. Range 9 with 4 workers gives
    // slice 3 and shares [0,3), [3,6) and [6,9); the fourth start, 9, ends the loop.
    const uint64_t slice = range / used + (range % used != 0 ? 1 : 0);
    std::vector<ShareBody> shares;
    for (uint64_t i = 0; i < used; ++i) {
        const uint64_t start = saturating_mul(i, slice);
        // start / i differs from slice only when saturating_mul clipped the product.
        if (start >= range || (i != 0 && start / i != slice)) break;
        const uint64_t end = std::min(saturating_add(start, slice), range);
        shares.push_back([&request, start, end, range, window](WorkerLink& link) -> Result<SpanOutput, CoreError> {
            ResidualSpanState state;
            const auto on_batch = [&](std::vector<RecoverableFile> b) { link.rows(std::move(b)); };
            // Progress is counted from this share's start and clamped to its slice.
            const auto on_position = [&](uint64_t pos) { link.progress(std::clamp(pos, start, end) - start); };
            const uint64_t read_start = start > window ? start - window : 0;
            const uint64_t read_end = std::min(range, saturating_add(end, window));
            BCX_TRY(ResidualEntryList entries,
                    scan_residual_range(request.source, request.boot, request.skip, read_start, read_end,
                                        ByteRange{start, end - start}, request.stop, state, on_batch, on_position));
            // The share is reported as done in full once its scan returns.
            link.progress(end - start);
            if (!state.batch.empty()) link.rows(std::move(state.batch));
            SpanOutput out{std::move(entries), {}};
            // Unreadable pieces in the read windows outside [start, end) are left to the
            // neighbouring shares.
            keep_unreadable(out.unreadable, state, start, end);
            return out;
        });
    }
    std::vector<ByteRange> unreadable;
    BCX_TRY(ResidualEntryList entries, run_shares(request, shares, range, unreadable));
    const ByteRange whole{0, range};
    add_unreadable_warnings(request, std::move(unreadable), std::span(&whole, 1));
    return merge_residual_entries(std::move(entries), request.boot);
}

namespace {

// The free ranges of one bucket in order; `report` gets the bytes done of the bucket.
Result<SpanOutput, CoreError> scan_ranges(const ResidualScanRequest& request, const std::vector<ByteRange>& ranges,
                                          uint64_t limit, const std::function<void(std::vector<RecoverableFile>)>& on_batch,
                                          const std::function<void(uint64_t)>& report, uint64_t total) {
    // Each range gets a fresh state, so handled_end, names and the pending batch do not carry from
    // one range to the next.
    const uint64_t window = window_of(record_size_of(request.boot));
    SpanOutput out;
    uint64_t done = 0;
    for (const ByteRange& range : ranges) {
        if (request.stop.is_stop_requested()) return err(CoreError::stopped());
        const RangeSpan s = span_of(range, limit, window);
        ResidualSpanState state;
        const auto on_position = [&](uint64_t pos) {
            // Progress is the bytes of finished ranges plus how far pos has moved into this
            // range's accepted bytes.
            const uint64_t covered = std::clamp(pos, s.accept.offset, s.accept.offset + s.accept.length) - s.accept.offset;
            report(done + covered);
        };
        BCX_TRY(ResidualEntryList entries,
                scan_residual_range(request.source, request.boot, request.skip, s.read_start, s.read_end, s.accept,
                                    request.stop, state, on_batch, on_position));
        report(done + s.accept.length);
        if (!state.batch.empty()) on_batch(std::move(state.batch));
        out.entries.append(std::move(entries));
        keep_unreadable(out.unreadable, state, s.accept.offset, s.accept.offset + s.accept.length);
        done = saturating_add(done, s.accept.length);
        // The total is capped because done adds saturating lengths that can exceed total only
        // through saturation.
        report(std::min(total, done));
    }
    return out;
}

}  // namespace

Result<std::vector<RecoverableFile>, CoreError> scan_residual_mft_unallocated(const ResidualScanRequest& request,
                                                                             const AllocationBitmap& bitmap) {
    const uint64_t limit = scan_limit(request);
    // Ranges are clipped to the scan limit; their summed length is the progress total.
    const std::vector<ByteRange> ranges = free_ranges_from_bitmap(bitmap, limit);
    uint64_t total = 0;
    for (const ByteRange& r : ranges) total = saturating_add(total, r.length);
    if (ranges.empty() || total == 0) {
        // An empty scan still reports progress once, with a total of 1 in place of 0.
        if (request.progress) request.progress(0, 1);
        return std::vector<RecoverableFile>{};
    }
    // Workers are capped at the number of free ranges, since one range is never split between
    // shares.
    const uint64_t used = std::min<uint64_t>(std::max<uint64_t>(request.workers, 1), ranges.size());
    if (used < 2 || total < kResidualParallelBytes) {
        const auto on_batch = [&](std::vector<RecoverableFile> b) {
            if (request.flush) request.flush(std::move(b));
        };
        const auto report = [&](uint64_t done) {
            if (request.progress) request.progress(done, total);
        };
        BCX_TRY(SpanOutput out, scan_ranges(request, ranges, limit, on_batch, report, total));
        // The free ranges themselves are what was searched, so only bytes outside them separate
        // unreadable pieces.
        add_unreadable_warnings(request, std::move(out.unreadable), ranges);
        return merge_residual_entries(std::move(out.entries), request.boot);
    }
    std::vector<std::vector<ByteRange>> buckets = split_free_ranges_for_workers(ranges, used);
    std::vector<ShareBody> shares;
    for (const auto& bucket : buckets) {
        // Buckets left empty by the split get no share.
        if (bucket.empty()) continue;
        // The bucket is captured by reference into buckets, which lives until run_shares returns.
        shares.push_back([&request, &bucket, limit](WorkerLink& link) -> Result<SpanOutput, CoreError> {
            uint64_t bucket_total = 0;
            for (const ByteRange& r : bucket) bucket_total = saturating_add(bucket_total, r.length);
            const auto on_batch = [&](std::vector<RecoverableFile> b) { link.rows(std::move(b)); };
            // Progress is the bytes done within this bucket.
            const auto report = [&](uint64_t done) { link.progress(done); };
            return scan_ranges(request, bucket, limit, on_batch, report, bucket_total);
        });
    }
    std::vector<ByteRange> unreadable;
    BCX_TRY(ResidualEntryList entries, run_shares(request, shares, total, unreadable));
    add_unreadable_warnings(request, std::move(unreadable), ranges);
    return merge_residual_entries(std::move(entries), request.boot);
}

}  // namespace bcx
