/*
 * Rebuilds an NTFS compressed stream one compression unit at a time. compression_geometry derives
 * the cluster size and the clusters per unit from the record. cluster_spans maps each unit's
 * clusters onto the data runs, and decode_compressed_units picks a treatment from how much of the
 * unit is mapped. A unit with no mapped cluster becomes zeros, a fully mapped unit is copied as
 * stored, and a partly mapped unit has its leading mapped clusters read and handed to
 * lznt1_decompress. All output passes through a UnitEmitter, which cuts it into pieces of at most
 * kPieceBytes; read_compressed_stream collects those pieces in memory and turns the failed-unit
 * count into a warning.
 */
#include "lznt1/compressed_stream.h"

#include <algorithm>

#include "lznt1/lznt1.h"
#include "records/byte_reader.h"

namespace bcx {
namespace {

// Upper bound for every piece handed to a sink and for every single read or buffer growth, so
// memory per step stays at 1 MiB however large a unit or cluster claims to be.
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
// NTFS clusters are at most 2 MiB and the scanner shifts them by at most 8 for a unit. Anything
// larger did not come from a volume, and would size a buffer from a forged number.
constexpr uint64_t kMaxClusterBytes = uint64_t{2} << 20;
// 2 MiB shifted by 8 is 512 MiB; compression_geometry refuses a larger unit before anything is
// sized from it.
constexpr uint64_t kMaxCompressionUnitBytes = kMaxClusterBytes << 8;

// Clusters [first, first + count) that one run decides, contiguous on the source when mapped.
struct ClusterSpan {
    // Spans built by cluster_spans always have count of at least 1, since each span ends past its
    // first cluster.
    uint64_t first = 0;
    uint64_t count = 0;
    std::optional<uint64_t> byte_offset;  // of `first`; absent when sparse or not covered
};

// Half-open test against [vcn, vcn + clusters) with a saturating end: a run reaching past 2^64
// holds every cluster from vcn up to, but not including, UINT64_MAX, and a run of zero clusters
// holds none.
bool run_holds(const DataRun& run, uint64_t cluster) {
    return run.vcn <= cluster && cluster < saturating_add(run.vcn, run.clusters);
}

// Precondition: the run holds `cluster` and has a byte offset, which is dereferenced unchecked.
// Example: vcn 0 at byte 1,000,000 with 4,096-byte clusters puts cluster 2 at 1,008,192. Multiply
// and add both saturate.
uint64_t cluster_offset_in(const DataRun& run, uint64_t cluster, uint64_t cluster_size) {
    return saturating_add(*run.byte_offset, saturating_mul(cluster - run.vcn, cluster_size));
}

// The same answer as map_clusters_to_offsets, as spans: the work depends on the number of runs,
// not on how many clusters a (possibly forged) unit claims.
std::vector<ClusterSpan> cluster_spans(std::span<const DataRun> runs, uint64_t cluster_size, uint64_t first,
                                       uint64_t end) {
    std::vector<ClusterSpan> spans;
    // Each pass emits one span starting at c and jumps c to its end, so the loop runs once per run
    // boundary crossed, not once per cluster.
    uint64_t c = first;
    while (c < end) {
        // hit stays runs.size() when no run holds c; the span is then unmapped, and the loop below
        // checks every run for one starting later.
        size_t hit = runs.size();
        for (size_t i = 0; i < runs.size(); ++i) {
            if (run_holds(runs[i], c)) {
                hit = i;
                break;
            }
        }
        uint64_t span_end = end;
        if (hit < runs.size()) span_end = std::min(span_end, saturating_add(runs[hit].vcn, runs[hit].clusters));
        // A run listed before the deciding one takes over where it begins.
        for (size_t i = 0; i < hit; ++i) {
            if (runs[i].clusters != 0 && runs[i].vcn > c) span_end = std::min(span_end, runs[i].vcn);
        }
        // span_end is always past c, because the deciding run ends after c and every cutting run
        // starts after c, so the walk always advances.
        ClusterSpan span{c, span_end - c, std::nullopt};
        // A sparse deciding run leaves byte_offset empty, exactly as no run does.
        if (hit < runs.size() && runs[hit].byte_offset)
            span.byte_offset = cluster_offset_in(runs[hit], c, cluster_size);
        spans.push_back(span);
        c = span_end;
    }
    return spans;
}

// The cluster index after the last one any run covers.
uint64_t covered_cluster_end(std::span<const DataRun> runs) {
    // Sparse runs count too, so trailing sparse clusters still yield zero units; runs of zero
    // clusters are ignored.
    uint64_t end = 0;
    for (const DataRun& run : runs)
        if (run.clusters != 0) end = std::max(end, saturating_add(run.vcn, run.clusters));
    return end;
}

// Holds references to the caller's source and sinks, so it must not outlive the
// decode_compressed_units call that builds it; its two buffers are reused across units instead of
// reallocated per piece.
class UnitEmitter {
public:
    UnitEmitter(const ScanSource& source, const CompressedByteSink& emit, const CompressedZeroSink& zeros)
        : m_source(source), m_emit(emit), m_zero_sink(zeros) {}

    // Slices data into pieces of at most kPieceBytes; the first sink error stops the loop and is
    // returned, and later slices are not sent.
    Result<void, CoreError> bytes(std::span<const uint8_t> data) {
        while (!data.empty()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), kPieceBytes));
            BCX_TRY_VOID(m_emit(data.first(n)));
            data = data.subspan(n);
        }
        return {};
    }

    Result<void, CoreError> zeros(uint64_t count) {
        // A zero count returns before touching either sink, so a unit that decodes to its full
        // length sends no zero call.
        if (count == 0) return {};
        // A zero sink gets the whole count in one call, however large; zeros are only materialised
        // without one.
        if (m_zero_sink) return m_zero_sink(count);
        // The zero buffer is sized to min(count, 1 MiB) and only regrown when a later call needs
        // more: a 64 KiB call then a 2 MiB call leave a 1 MiB buffer.
        if (m_zeros.size() < std::min(count, kPieceBytes))
            m_zeros.assign(static_cast<size_t>(std::min(count, kPieceBytes)), 0);
        while (count > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_zeros.size()));
            BCX_TRY_VOID(m_emit(std::span<const uint8_t>(m_zeros.data(), n)));
            count -= n;
        }
        return {};
    }

    // Reads [offset, offset + length) of the source and passes it on, piece by piece.
    Result<void, CoreError> source_range(uint64_t offset, uint64_t length) {
        uint64_t done = 0;
        while (done < length) {
            // Resized to exactly the piece length, so the final shorter piece carries no stale
            // bytes from the previous one.
            m_buffer.resize(static_cast<size_t>(std::min(length - done, kPieceBytes)));
            // A failed read returns that error at once; nothing of the failed piece reaches the
            // sink.
            BCX_TRY_VOID(read_at(m_source, saturating_add(offset, done), m_buffer));
            BCX_TRY_VOID(m_emit(m_buffer));
            done += m_buffer.size();
        }
        return {};
    }

private:
    const ScanSource& m_source;
    const CompressedByteSink& m_emit;
    const CompressedZeroSink& m_zero_sink;
    std::vector<uint8_t> m_zeros;
    std::vector<uint8_t> m_buffer;
};

// A unit whose clusters are all allocated holds its bytes as they are. Answers the bytes emitted,
// which is less than `unit_len` when the unit's clusters hold less.
Result<uint64_t, CoreError> emit_stored_unit(UnitEmitter& out, const std::vector<ClusterSpan>& spans,
                                             uint64_t cluster_size, uint64_t unit_len) {
    uint64_t done = 0;
    for (const auto& span : spans) {
        if (done >= unit_len) break;
        // Each span gives its clusters' bytes, clipped to what the unit still needs. Example: a
        // 2,048-byte unit over one 4,096-byte cluster takes 2,048; a 6,000-byte unit over one such
        // cluster takes 4,096 and returns short.
        uint64_t take = std::min(saturating_mul(span.count, cluster_size), unit_len - done);
        // Only called when every span is mapped, so the offset is present.
        BCX_TRY_VOID(out.source_range(*span.byte_offset, take));
        done += take;
    }
    return done;
}

// The leading mapped clusters of a unit, joined, up to what the decoder can reach for `unit_len`.
// Grown read by read, so a forged cluster count costs a failed read, not an allocation.
Result<std::vector<uint8_t>, CoreError> read_compressed_input(const ScanSource& source,
                                                              const std::vector<ClusterSpan>& spans,
                                                              uint64_t cluster_size, uint64_t unit_len) {
    // The decoder's reach for unit_len output bytes bounds how much input is gathered, whatever
    // the spans claim.
    const uint64_t cap = lznt1_max_input_for(unit_len);
    std::vector<uint8_t> joined;
    for (const auto& span : spans) {
        // Input ends at the first unmapped span: clusters mapped after a gap are not input, and an
        // unmapped first span yields empty input.
        if (!span.byte_offset) break;
        // cap - joined.size() cannot underflow, because every earlier want was clipped to what
        // remained of cap.
        uint64_t want = std::min(saturating_mul(span.count, cluster_size), cap - joined.size());
        uint64_t done = 0;
        while (done < want) {
            size_t n = static_cast<size_t>(std::min(want - done, kPieceBytes));
            size_t at = joined.size();
            // Growth happens one piece ahead of each read, so a cluster count far beyond the
            // source fails at the first out-of-range read after at most 1 MiB of growth.
            joined.resize(at + n);
            BCX_TRY_VOID(
                read_at(source, saturating_add(*span.byte_offset, done), std::span<uint8_t>(joined).subspan(at)));
            done += n;
        }
        if (joined.size() >= cap) break;
    }
    return joined;
}

}  // namespace

std::vector<std::optional<uint64_t>> map_clusters_to_offsets(std::span<const DataRun> runs, uint64_t cluster_size,
                                                             uint64_t first, uint64_t end) {
    std::vector<std::optional<uint64_t>> offsets;
    // An empty or reversed range returns before reserving anything.
    if (end <= first) return offsets;
    // One entry is reserved per cluster in the range, which is why the caller must bound it;
    // cluster_spans answers the same question per run.
    offsets.reserve(static_cast<size_t>(end - first));
    for (uint64_t c = first; c < end; ++c) {
        std::optional<uint64_t> offset;
        for (const auto& run : runs) {
            // The first holding run in list order decides even when sparse: the break leaves
            // offset empty rather than consulting a later mapped run.
            if (!run_holds(run, c)) continue;
            if (run.byte_offset) offset = cluster_offset_in(run, c, cluster_size);
            break;
        }
        offsets.push_back(offset);
    }
    return offsets;
}

Result<CompressionGeometry, CoreError> compression_geometry(const RecoverableFile& file) {
    // A missing, zero or over-512 MiB unit fails first, before any run is examined.
    if (!file.compression_unit || *file.compression_unit == 0 || *file.compression_unit > kMaxCompressionUnitBytes)
        return err(CoreError::recover_failed(file.path + " has no compression unit metadata"));
    // Runs with zero clusters or zero bytes give no cluster size and are passed over; a sparse run
    // qualifies, since only clusters and byte_len are used.
    auto first = std::find_if(file.data_runs.begin(), file.data_runs.end(),
                              [](const DataRun& r) { return r.clusters != 0 && r.byte_len != 0; });
    // byte_len below clusters would give a cluster size of 0, and above 2 MiB per cluster it is
    // refused as not from a volume.
    if (first == file.data_runs.end() || first->byte_len < first->clusters ||
        first->byte_len / first->clusters > kMaxClusterBytes)
        return err(CoreError::recover_failed(file.path + " has no usable data runs for decompression"));
    CompressionGeometry g;
    g.compression_unit = *file.compression_unit;
    g.cluster_size = first->byte_len / first->clusters;
    // Integer division: 65,536 / 4,096 gives 16; a 2,048-byte unit over 4,096-byte clusters gives
    // 0, raised to 1 so each unit advances at least one cluster.
    g.clusters_per_unit = std::max<uint64_t>(1, g.compression_unit / g.cluster_size);
    return g;
}

Result<CompressedStreamTotals, CoreError> decode_compressed_units(const ScanSource& source, const RecoverableFile& file,
                                                                  uint64_t limit, const CompressedByteSink& emit,
                                                                  const CompressedZeroSink& zeros) {
    BCX_TRY(const CompressionGeometry g, compression_geometry(file));
    UnitEmitter out(source, emit, zeros);
    CompressedStreamTotals totals;
    // The limit caps output even when the record's size is larger; with a limit of 0 the loop
    // never runs, though the geometry checks above still apply.
    const uint64_t total = std::min(file.size, limit);
    // Units starting at or past this cluster are never visited, so a size beyond what the runs
    // cover ends the stream early rather than padding with zeros.
    const uint64_t cluster_end = covered_cluster_end(file.data_runs);
    uint64_t unit_first = 0;
    while (totals.produced < total && unit_first < cluster_end) {
        // Only the last unit is shortened, to the bytes still wanted.
        uint64_t unit_len = std::min(total - totals.produced, g.compression_unit);
        // Saturates so a unit near 2^64 clusters still has an end; with clusters_per_unit at least
        // 1 and unit_first below cluster_end, the span list is never empty.
        uint64_t unit_end = saturating_add(unit_first, g.clusters_per_unit);
        std::vector<ClusterSpan> spans = cluster_spans(file.data_runs, g.cluster_size, unit_first, unit_end);
        auto is_mapped = [](const ClusterSpan& s) { return s.byte_offset.has_value(); };
        bool any_mapped = std::any_of(spans.begin(), spans.end(), is_mapped);
        bool all_mapped = std::all_of(spans.begin(), spans.end(), is_mapped);
        if (!any_mapped) {
            BCX_TRY_VOID(out.zeros(unit_len));
            ++totals.sparse_units;
        } else if (all_mapped) {
            // A stored unit may return fewer bytes than unit_len, and that count replaces unit_len
            // in the produced total.
            BCX_TRY(unit_len, emit_stored_unit(out, spans, g.cluster_size, unit_len));
        } else {
            // A read error here ends the whole stream; only a decode failure is absorbed per unit.
            BCX_TRY(std::vector<uint8_t> input, read_compressed_input(source, spans, g.cluster_size, unit_len));
            auto decoded = lznt1_decompress(input, unit_len);
            if (decoded.ok()) {
                BCX_TRY_VOID(out.bytes(decoded.value()));
                // Decoded output shorter than unit_len is padded to the unit's length, as with
                // empty input.
                BCX_TRY_VOID(out.zeros(unit_len - decoded.value().size()));
            } else {
                // A corrupt unit becomes unit_len zeros and is counted, and decoding goes on with
                // the next unit.
                ++totals.failed_units;
                BCX_TRY_VOID(out.zeros(unit_len));
            }
        }
        totals.produced += unit_len;
        // Units lie back to back in cluster order, clusters_per_unit apart.
        unit_first = unit_end;
    }
    return totals;
}

std::string lznt1_failed_units_warning(uint64_t count) {
    return "LZNT1 decompression failed for " + std::to_string(count) + " compression unit(s); filled with zero bytes";
}

Result<std::vector<uint8_t>, CoreError> read_compressed_stream(const ScanSource& source, const RecoverableFile& file,
                                                               uint64_t limit, std::vector<std::string>& warnings) {
    std::vector<uint8_t> bytes;
    // At most 1 MiB is reserved up front and the vector grows with the pieces beyond that, so a
    // forged size alone allocates nothing large.
    bytes.reserve(static_cast<size_t>(std::min({file.size, limit, kPieceBytes})));
    BCX_TRY(const CompressedStreamTotals totals,
            decode_compressed_units(source, file, limit,
                                    [&bytes](std::span<const uint8_t> piece) -> Result<void, CoreError> {
                                        bytes.insert(bytes.end(), piece.begin(), piece.end());
                                        return {};
                                    }));
    // The warning is appended after whatever the caller's vector already holds.
    if (totals.failed_units > 0) warnings.push_back(lznt1_failed_units_warning(totals.failed_units));
    return bytes;
}

}  // namespace bcx
