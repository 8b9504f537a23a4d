#include "scanner/carving/signature_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "records/byte_reader.h"
#include "scanner/carving/carved_length.h"
#include "scanner/carving/damaged_reads.h"
#include "scanner/carving/fragments.h"
#include "scanner/carving/signatures.h"

namespace bcx {

namespace {

constexpr uint64_t kJpegFooterReach = 64ull * 1024 * 1024;
constexpr uint64_t kZipFragmentReach = 2'147'483'648;

// Which rows can start with each two-byte prefix, so one pass over a window finds the matches of
// every row. Every magic is at least two bytes long.
struct PrefixDispatch {
    std::array<uint8_t, 65536> group{};  // 0: no row; else 1 + index into rows
    std::vector<std::vector<uint8_t>> rows;

    PrefixDispatch() {
        for (size_t i = 0; i < FILE_SIGNATURES.size(); ++i) {
            const auto& magic = FILE_SIGNATURES[i].magic;
            const uint16_t key = static_cast<uint16_t>((magic[0] << 8) | magic[1]);
            if (group[key] == 0) {
                rows.emplace_back();
                group[key] = static_cast<uint8_t>(rows.size());
            }
            rows[group[key] - 1].push_back(static_cast<uint8_t>(i));
        }
    }
};

const PrefixDispatch& prefix_dispatch() {
    static const PrefixDispatch dispatch;
    return dispatch;
}

std::string carved_hex(uint64_t offset) { return fmt::format("{:012x}", offset); }

// A ZIP repeats its magic at every entry. Other types seldom hold their own magic, and a second start
// of theirs in a run without an end is more likely the next file than a part of the first.
bool has_header_per_member(const FileSignature& row) { return row.extension == "zip"; }

// Everything one worker keeps while it scans its slice.
class RangeScanner {
public:
    RangeScanner(const ScanSource& source, uint64_t scan_limit, const AllocationBitmap& bitmap, const StopFlag& stop,
                 const std::atomic<bool>* abort, const SignatureRangeReporters& report,
                 std::vector<std::string>& warnings, const ListedFiles* listed)
        : m_source(source),
          m_limit(scan_limit),
          m_bitmap(bitmap),
          m_stop(stop),
          m_abort(abort),
          m_report(report),
          m_warnings(warnings),
          m_listed(listed && !listed->empty() ? listed : nullptr) {}

    Result<std::vector<RecoverableFile>, CoreError> run(std::span<const ByteRange> ranges);

private:
    bool stopping() const {
        return m_stop.is_stop_requested() || (m_abort && m_abort->load(std::memory_order_relaxed));
    }
    void scan_window(uint64_t window_start, uint64_t handle_below);
    // Answers the bytes from s that the accepted file is shown to hold (0 when none are).
    uint64_t handle_hit(size_t row_index, uint64_t s, std::span<const uint8_t> data);
    void emit_window_rows();
    void note_unreadable(uint64_t offset, uint64_t length, const CoreError& error);
    void flush_unreadable();

    const ScanSource& m_source;
    uint64_t m_limit;
    const AllocationBitmap& m_bitmap;
    const StopFlag& m_stop;
    const std::atomic<bool>* m_abort;
    const SignatureRangeReporters& m_report;
    std::vector<std::string>& m_warnings;
    const ListedFiles* m_listed;

    // The range being scanned.
    uint64_t m_range_start = 0;
    uint64_t m_range_end = 0;  // also the end of every hit's free run
    // The window: up to the context bytes kept from the last read, then the current read. Its
    // buffer is allocated once per worker and never cleared, since every read overwrites it.
    std::unique_ptr<uint8_t[]> m_window_bytes;
    size_t m_window_size = 0;
    std::span<uint8_t> window() { return {m_window_bytes.get(), m_window_size}; }
    uint64_t m_window_start = 0;
    // Starts below this were handled by an earlier window; a window leaves the starts in its last
    // context bytes to the next one, which sees them again with the bytes after them, so starts are
    // handled in ascending order across the whole range.
    uint64_t m_handled_to = 0;
    // The last start claimed: one row per start, the first in table order that accepts it.
    std::optional<uint64_t> m_last_claimed;
    // The end of the furthest file accepted so far that showed its own extent (a found length, or the
    // MPEG frames walked): a later start below it lies inside that file and gives no row.
    uint64_t m_covered_end = 0;
    // A ZIP accepted in this run whose length, no end record being found, reached the run's end: a
    // later ZIP hit below m_open_zip_end lies inside it (a local header of one of its entries), so it
    // gives no row and no two-segment attempt. Hits of other types still carve, since a fallback
    // length may run over other files. When the search for its end read the run through, that holds
    // to the run's end. When the search stopped at a piece it could not read, an end record may lie
    // past the damage, where a later hit's own search can reach it; a hit before the damage could not,
    // and its search would only read the bad bytes again. The ZIP then holds hits up to the first
    // piece the scan itself cannot read, and never past the end of the piece its search could not.
    uint64_t m_open_zip_end = 0;
    bool m_open_zip_cut = false;  // its search stopped at a read error
    // Candidates of one window in start order, and the rows they gave with their table row.
    std::vector<std::pair<size_t, uint8_t>> m_candidates;
    std::vector<std::pair<size_t, RecoverableFile>> m_window_rows;
    std::vector<RecoverableFile> m_rows;
    std::vector<RecoverableFile> m_pending;
    std::optional<ZipEndIndex> m_zip_index;
    SignatureMatches m_matches;
    // A run of sectors that could not be read, reported as one warning.
    uint64_t m_bad_start = 0;
    uint64_t m_bad_length = 0;
    std::string m_bad_error;
};

void RangeScanner::note_unreadable(uint64_t offset, uint64_t length, const CoreError& error) {
    if (m_bad_length != 0 && m_bad_start + m_bad_length == offset) {
        m_bad_length += length;
        return;
    }
    flush_unreadable();
    m_bad_start = offset;
    m_bad_length = length;
    m_bad_error = core_error_display(error);
}

void RangeScanner::flush_unreadable() {
    if (m_bad_length == 0) return;
    m_warnings.push_back(fmt::format("File signature scan skipped {} unreadable bytes of free space at offset {}: {}",
                                     m_bad_length, m_bad_start, m_bad_error));
    m_bad_length = 0;
}

void RangeScanner::scan_window(uint64_t window_start, uint64_t handle_below) {
    const std::span<const uint8_t> w = window();
    find_signature_matches(w, m_matches);
    const uint64_t lo = std::max(m_range_start, m_handled_to);
    const uint64_t hi = std::min(m_range_end, handle_below);
    m_candidates.clear();
    for (size_t row_index = 0; row_index < kSignatureRowCount; ++row_index) {
        const uint64_t magic_offset = FILE_SIGNATURES[row_index].magic_offset;
        for (size_t m : m_matches[row_index]) {
            if (m < magic_offset) continue;
            const uint64_t s = window_start + (m - magic_offset);
            if (s >= lo && s < hi) m_candidates.emplace_back(m - magic_offset, static_cast<uint8_t>(row_index));
        }
    }
    // By start, then in table order: a file is accepted before the hits inside it are looked at, and
    // at one start the first row that accepts it claims it.
    std::sort(m_candidates.begin(), m_candidates.end());
    for (const auto& [start_index, row_index] : m_candidates) {
        const uint64_t s = window_start + start_index;
        if (s < m_covered_end || m_last_claimed == s) continue;
        if (m_listed && m_listed->inside_intact(s)) continue;
        const FileSignature& row = FILE_SIGNATURES[row_index];
        if (s < m_open_zip_end && has_header_per_member(row)) continue;
        const auto data = w.subspan(start_index);
        if (row.validator && !row.validator(data)) continue;
        m_last_claimed = s;
        const size_t rows_before = m_window_rows.size();
        const uint64_t held = handle_hit(row_index, s, data);
        if (stopping()) {
            // Its reads may have been cut short by the stop: what they told is no length.
            m_window_rows.erase(m_window_rows.begin() + static_cast<ptrdiff_t>(rows_before), m_window_rows.end());
            break;
        }
        m_covered_end = std::max(m_covered_end, saturating_add(s, held));
    }
    if (hi > m_handled_to) m_handled_to = hi;
    emit_window_rows();
}

// The rows of one window leave in table order, each row's hits by start, as a window's rows always have.
void RangeScanner::emit_window_rows() {
    std::stable_sort(m_window_rows.begin(), m_window_rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [row_index, file] : m_window_rows) {
        m_rows.push_back(file);
        m_pending.push_back(std::move(file));
        if (m_pending.size() >= kSignatureBatchRows) {
            m_report.batch(std::move(m_pending));
            m_pending.clear();
        }
    }
    m_window_rows.clear();
}

uint64_t RangeScanner::handle_hit(size_t row_index, uint64_t s, std::span<const uint8_t> data) {
    const FileSignature& row = FILE_SIGNATURES[row_index];
    // Free ranges are maximal free runs cut at the limit, so the run at s ends where its range ends.
    const uint64_t free = m_range_end - s;
    if (free == 0) return 0;
    ZipEndIndex* zip_index = nullptr;
    if (row.extension == "zip") {
        if (!m_zip_index) m_zip_index.emplace(m_source, s, m_range_end, &m_stop);
        zip_index = &*m_zip_index;
    }
    CarvedExtent extent = carved_extent(m_source, s, data, row, free, zip_index, &m_stop);
    std::optional<uint64_t>& found = extent.length;
    bool fragment = false;
    if (!found && row.extension == "jpg") {
        // A JPEG whose markers were followed to the end of the run has no end there.
        if (auto f = extent.ran_past ? std::nullopt
                                     : find_footer(m_source, s, std::min(free, kJpegFooterReach), row.footer, &m_stop))
            found = extent.claimed = *f + row.footer.size();
        else
            fragment = free <= kJpegFooterReach;
    }
    if (!found && row.extension == "zip") fragment = free <= kZipFragmentReach;
    // The footer of a PNG or PDF may lie past the bytes in memory only because a read ended there;
    // it is looked for on the volume, within the row's maximum size, as the JPEG's is.
    if (!found && row.has_footer() && row.extension != "jpg" && row.extension != "zip") {
        if (auto f = find_footer(m_source, s, std::min(free, row.max_size), row.footer, &m_stop)) {
            found = *f + row.footer.size();
            if (row.extension == "pdf") {
                FileBytes bytes(m_source, s, data, free, &m_stop);
                found = with_pdf_line_end(bytes, *found);
            }
            extent.claimed = *found;
        }
    }
    uint64_t length = found ? *found : std::min(row.max_size, free);
    length = std::min(length, m_limit - s);
    if (length == 0) return 0;
    const uint64_t size = std::min(length, free);
    if (!found && size == free && has_header_per_member(row)) {
        m_open_zip_cut = extent.unreadable_at.has_value();
        m_open_zip_end =
            m_open_zip_cut ? std::min(m_range_end, saturating_add(s, *extent.unreadable_at)) : m_range_end;
    }
    // The same bytes as a file the records list, however the length was reached: that file's row
    // already shows them.
    if (m_listed && ((found && m_listed->is_listed_start(s, *found)) || m_listed->is_listed_start(s, size)))
        return std::min(extent.claimed, size);

    const std::string ext(row.extension);
    const std::string hex = carved_hex(s);
    RecoverableFile file;
    file.id = fmt::format("sig-{}-{}", ext, s);
    file.name = fmt::format("carved_{}.{}", hex, ext);
    file.path = fmt::format("\\carved\\carved_{}.{}", hex, ext);
    file.extension = ext;
    file.content_kind = row.content_kind;
    file.size = size;
    file.state = FileState::Deleted;
    file.quality = RecoveryQuality::Partial;
    file.source = DiscoverySource::Signature;
    file.data_runs = {DataRun{0, std::nullopt, 0, s, size}};
    file.raw_offset = s;
    file.raw_length = size;
    file.notes.emplace_back("File signature scan result; file name and path are inferred");
    if (free < length)
        file.notes.emplace_back(
            "Following clusters are allocated; signature recovery length was truncated to contiguous unallocated "
            "space");
    file.notes.emplace_back("Signature start is in file-system unallocated space and is treated as a deleted candidate");
    m_window_rows.emplace_back(row_index, std::move(file));
    if (fragment) {
        if (auto joined = build_fragment_result(m_source, m_bitmap, row, s, free, m_limit, &m_stop))
            m_window_rows.emplace_back(row_index, std::move(*joined));
    }
    return std::min(extent.claimed, size);
}

Result<std::vector<RecoverableFile>, CoreError> RangeScanner::run(std::span<const ByteRange> ranges) {
    uint64_t slice_total = 0;
    for (const ByteRange& r : ranges) {
        const uint64_t end = std::min(saturating_add(r.offset, r.length), m_limit);
        if (end > r.offset) slice_total = saturating_add(slice_total, end - r.offset);
    }
    std::vector<RecoverableFile> all;
    uint64_t done = 0;
    m_window_bytes.reset(new uint8_t[kSignatureReadBytes + kSignatureContextBytes]);
    for (const ByteRange& range : ranges) {
        if (stopping()) return err(CoreError::stopped());
        const uint64_t o = range.offset;
        const uint64_t end = std::min(saturating_add(o, range.length), m_limit);
        if (end <= o) continue;
        const uint64_t clipped = end - o;
        m_range_start = o;
        m_range_end = end;
        m_window_size = 0;
        m_handled_to = o;
        m_last_claimed.reset();
        m_covered_end = 0;
        m_open_zip_end = 0;
        m_open_zip_cut = false;
        m_rows.clear();
        m_pending.clear();
        m_zip_index.reset();
        uint64_t p = o >= kSignatureContextBytes ? o - kSignatureContextBytes : 0;
        const uint64_t r = std::min(m_limit, saturating_add(end, kSignatureContextBytes));
        while (p < r) {
            if (stopping()) return err(CoreError::stopped());
            const uint64_t k = std::min(r - p, kSignatureReadBytes);
            const size_t before = m_window_size;
            m_window_size = before + k;
            // A read that fails is cut short at the first sector it cannot read: the bytes before it
            // are scanned, then the unreadable sectors are skipped and the next read starts after them.
            const ReadUntilDamage read = read_until_damage(m_source, p, window().subspan(before), &m_stop);
            if (read.stopped()) return err(CoreError::stopped());
            m_window_size = before + read.readable;
            if (read.readable != 0) {
                flush_unreadable();
                m_window_start = p - before;
                const uint64_t read_end = saturating_add(p, read.readable);
                const bool last = read_end >= r;
                scan_window(m_window_start,
                            last ? UINT64_MAX : read_end - std::min<uint64_t>(read.readable, kSignatureContextBytes));
                if (stopping()) return err(CoreError::stopped());
                if (m_window_size > kSignatureContextBytes) {
                    std::memmove(m_window_bytes.get(), m_window_bytes.get() + m_window_size - kSignatureContextBytes,
                                 kSignatureContextBytes);
                    m_window_size = kSignatureContextBytes;
                    m_window_start = read_end - kSignatureContextBytes;
                }
            }
            uint64_t step = read.readable;
            if (read.error) {
                // The window cannot bridge the damage, so the starts it kept for this read are handled
                // with what it holds.
                const uint64_t bad_at = p + read.readable;
                if (m_window_size != 0) scan_window(m_window_start, bad_at);
                if (stopping()) return err(CoreError::stopped());
                m_window_size = 0;
                if (m_open_zip_cut) m_open_zip_end = std::min(m_open_zip_end, bad_at);
                BCX_TRY(const uint64_t bad, unreadable_bytes_at(m_source, bad_at, k - read.readable, &m_stop));
                note_unreadable(bad_at, bad, *read.error);
                step += bad;
            }
            const uint64_t read_end = saturating_add(p, step);
            const uint64_t hi = std::min(end, read_end);
            const uint64_t lo = std::min(o, read_end);
            m_report.progress(saturating_add(done, std::min(clipped, hi > lo ? hi - lo : 0)));
            p = read_end;
        }
        flush_unreadable();
        m_report.progress(saturating_add(done, clipped));
        if (!m_pending.empty()) {
            m_report.batch(std::move(m_pending));
            m_pending.clear();
        }
        std::move(m_rows.begin(), m_rows.end(), std::back_inserter(all));
        done = saturating_add(done, clipped);
        m_report.progress(std::min(slice_total, done));
    }
    return all;
}

// A share's rows, or nothing when it threw or never started; and its warnings.
struct WorkerOutcome {
    std::optional<Result<std::vector<RecoverableFile>, CoreError>> result;
    std::vector<std::string> warnings;
};

CoreError worker_panicked() { return CoreError::invalid_ntfs("parallel signature worker panicked"); }

}  // namespace

namespace {

// The rows whose magic starts at i, each taken when it lies after the row's previous match.
inline void match_at(const uint8_t* d, size_t n, size_t i, const PrefixDispatch& dispatch, uint8_t group,
                     std::array<size_t, kSignatureRowCount>& next, SignatureMatches& out) {
    for (uint8_t row : dispatch.rows[group - 1]) {
        const auto& magic = FILE_SIGNATURES[row].magic;
        if (i < next[row] || n - i < magic.size() || std::memcmp(d + i, magic.data(), magic.size()) != 0) continue;
        out[row].push_back(i);
        next[row] = i + magic.size();
    }
}

// Positions [from, to) one table lookup each.
inline void match_range(const uint8_t* d, size_t n, size_t from, size_t to, const PrefixDispatch& dispatch,
                        std::array<size_t, kSignatureRowCount>& next, SignatureMatches& out) {
    for (size_t i = from; i < to && i + 1 < n; ++i) {
        const uint8_t group = dispatch.group[static_cast<uint16_t>((d[i] << 8) | d[i + 1])];
        if (group == 0) [[likely]]
            continue;
        match_at(d, n, i, dispatch, group, next, out);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Nibble tables that let 32 positions be tested at once: each two-byte prefix of the table gets a
// bucket bit, and a position whose first and second bytes both carry a bucket's bits in their
// nibbles may start that prefix. Some positions pass that start nothing; the table lookup decides.
struct NibbleFilter {
    alignas(32) uint8_t lo0[32]{}, hi0[32]{}, lo1[32]{}, hi1[32]{};
    NibbleFilter() {
        size_t j = 0;
        for (const auto& row : FILE_SIGNATURES) {
            const uint8_t bit = static_cast<uint8_t>(1u << (j++ % 8));
            const uint8_t a = row.magic[0], b = row.magic[1];
            for (int half = 0; half < 32; half += 16) {
                lo0[half + (a & 15)] |= bit;
                hi0[half + (a >> 4)] |= bit;
                lo1[half + (b & 15)] |= bit;
                hi1[half + (b >> 4)] |= bit;
            }
        }
    }
};

__attribute__((target("avx2"))) void find_matches_avx2(const uint8_t* d, size_t n, const PrefixDispatch& dispatch,
                                                        std::array<size_t, kSignatureRowCount>& next,
                                                        SignatureMatches& out) {
    static const NibbleFilter filter;
    const __m256i lo0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(filter.lo0));
    const __m256i hi0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(filter.hi0));
    const __m256i lo1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(filter.lo1));
    const __m256i hi1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(filter.hi1));
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    // Each block reads 33 bytes: the 32 positions and the second byte of the last one.
    for (; i + 33 <= n; i += 32) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
        const __m256i m0 = _mm256_and_si256(_mm256_shuffle_epi8(lo0, _mm256_and_si256(b0, low_nibble)),
                                            _mm256_shuffle_epi8(hi0, _mm256_and_si256(_mm256_srli_epi16(b0, 4), low_nibble)));
        const __m256i m1 = _mm256_and_si256(_mm256_shuffle_epi8(lo1, _mm256_and_si256(b1, low_nibble)),
                                            _mm256_shuffle_epi8(hi1, _mm256_and_si256(_mm256_srli_epi16(b1, 4), low_nibble)));
        uint32_t candidates = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(m0, m1), zero)));
        while (candidates != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(candidates));
            candidates &= candidates - 1;
            const uint8_t group = dispatch.group[static_cast<uint16_t>((d[at] << 8) | d[at + 1])];
            if (group != 0) match_at(d, n, at, dispatch, group, next, out);
        }
    }
    match_range(d, n, i, n, dispatch, next, out);
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

}  // namespace

void find_signature_matches(std::span<const uint8_t> w, SignatureMatches& out) {
    static_assert(std::tuple_size_v<SignatureMatches> == kSignatureRowCount);
    const uint8_t* d = w.data();
    const size_t n = w.size();
    const PrefixDispatch& dispatch = prefix_dispatch();
    std::array<size_t, kSignatureRowCount> next{};
    for (auto& m : out) m.clear();
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // 32 positions per step where the processor allows; one table lookup per position otherwise.
    if (has_avx2()) {
        find_matches_avx2(d, n, dispatch, next, out);
        return;
    }
#endif
    match_range(d, n, 0, n, dispatch, next, out);
}

std::vector<std::vector<ByteRange>> split_ranges_for_workers(std::span<const ByteRange> ranges, size_t n) {
    n = std::max<size_t>(n, 1);
    std::vector<std::vector<ByteRange>> slices(n);
    std::vector<uint64_t> totals(n, 0);
    for (const ByteRange& r : ranges) {
        const size_t smallest = static_cast<size_t>(std::min_element(totals.begin(), totals.end()) - totals.begin());
        slices[smallest].push_back(r);
        totals[smallest] = saturating_add(totals[smallest], r.length);
    }
    return slices;
}

void retain_unseen_records(std::vector<RecoverableFile>& rows, std::unordered_set<uint64_t>& seen) {
    std::erase_if(rows, [&](const RecoverableFile& row) {
        if (!row.raw_offset) return false;
        return !seen.insert(*row.raw_offset).second;
    });
}

Result<std::vector<RecoverableFile>, CoreError> scan_signatures_range(
    const ScanSource& source, std::span<const ByteRange> ranges, uint64_t scan_limit, const AllocationBitmap& bitmap,
    const StopFlag& stop, const SignatureRangeReporters& report, std::vector<std::string>& warnings,
    const ListedFiles* listed) {
    RangeScanner scanner(source, scan_limit, bitmap, stop, nullptr, report, warnings, listed);
    return scanner.run(ranges);
}

Result<std::vector<RecoverableFile>, CoreError> scan_signatures_parallel(
    const ScanSource& source, uint64_t scan_limit, const AllocationBitmap& bitmap, uint32_t requested_workers,
    const StopFlag& stop, const ByteProgressCallback& progress, const RowBatchCallback& flush,
    std::vector<std::string>& warnings, const SignatureThreadStarter& start_thread, const ListedFiles* listed) {
    const std::vector<ByteRange> ranges = free_ranges_from_bitmap(bitmap, scan_limit);
    const uint64_t total = total_free_bytes(bitmap, scan_limit);
    if (total == 0 || ranges.empty()) {
        progress(0, 1);
        return std::vector<RecoverableFile>{};
    }
    const size_t n = std::min<size_t>(std::max<uint32_t>(requested_workers, 1), ranges.size());
    if (n < 2 || total < kParallelSignatureBytes) {
        SignatureRangeReporters report{[&](uint64_t scanned) { progress(scanned, total); },
                                       [&](std::vector<RecoverableFile> rows) { flush(std::move(rows)); }};
        RangeScanner scanner(source, scan_limit, bitmap, stop, nullptr, report, warnings, listed);
        return scanner.run(ranges);
    }

    const auto slices = split_ranges_for_workers(ranges, n);
    std::vector<WorkerOutcome> outcomes(n);
    // Set when a worker threw or a thread could not start: the other workers end early.
    std::atomic<bool> abort{false};
    WorkerPoolOptions options;
    options.start = start_thread;
    options.cut_short = [&] { abort.store(true); };
    options.quiet_after_start_failure = true;
    const WorkerPoolOutcome pool = run_worker_pool(
        n,
        [&](size_t i, WorkerLink& link) {
            WorkerOutcome& outcome = outcomes[i];
            SignatureRangeReporters report{[&](uint64_t scanned) { link.progress(scanned); },
                                           [&](std::vector<RecoverableFile> rows) { link.rows(std::move(rows)); }};
            RangeScanner scanner(source, scan_limit, bitmap, stop, &abort, report, outcome.warnings, listed);
            outcome.result.emplace(scanner.run(slices[i]));
        },
        total, progress, flush, options);

    for (const WorkerOutcome& outcome : outcomes)
        warnings.insert(warnings.end(), outcome.warnings.begin(), outcome.warnings.end());
    // A panic outranks the Stopped answers of the workers it cut short.
    const bool panicked =
        std::any_of(outcomes.begin(), outcomes.end(), [](const WorkerOutcome& o) { return !o.result; });
    if (pool.start_failure || panicked) return err(worker_panicked());
    std::vector<RecoverableFile> combined;
    for (WorkerOutcome& outcome : outcomes) {
        if (!outcome.result->ok()) return err(std::move(*outcome.result).error());
        auto& rows = outcome.result->value();
        std::move(rows.begin(), rows.end(), std::back_inserter(combined));
    }
    std::unordered_set<uint64_t> seen;
    retain_unseen_records(combined, seen);
    return combined;
}

}  // namespace bcx
