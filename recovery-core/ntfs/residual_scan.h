// The residual record scan: FILE records found anywhere in the raw bytes of a volume (free space,
// or the whole volume), outside the current MFT: freed records, and records of a file system that
// was on the volume before it was formatted. Shares of the work run on worker threads that read the
// same source (its reads are thread-safe); only the calling thread reports progress and rows.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/file_record.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kResidualReadBytes = 1024 * 1024;
// A failed read is tried again in units of this size, so one bad spot loses only its own bytes.
inline constexpr uint64_t kResidualRetryBytes = 4096;
inline constexpr size_t kResidualBatchRows = 8;
inline constexpr uint64_t kResidualParallelBytes = 128ull * 1024 * 1024;

// One parsed record (the parts of it that rows and directory names use) and the volume offset of its
// "FILE" signature; the form the final conversion takes, so the pass's entries reach it without being
// moved again.
using ResidualEntry = RecordAtOffset;

// The entries of a search in blocks of fixed capacity: adding one never moves those already kept (a
// single list would move every entry each time it grew), and the final conversion gives each block's
// memory back once its rows are built, so entries and rows are not all held at once.
class ResidualEntryList {
public:
    // The largest block stays below the allocator's threshold for mapping a request on its own (128 KiB),
    // so the memory of a converted block serves the rows' own strings instead of going back to the
    // system and being faulted in again.
    static constexpr size_t kBlockEntries = 64 * 1024 / sizeof(ResidualEntry);

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ResidualEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const ResidualEntry*;
        using reference = const ResidualEntry&;
        const_iterator(const std::vector<std::vector<ResidualEntry>>* blocks, size_t block, size_t at)
            : m_blocks(blocks), m_block(block), m_at(at) { settle(); }
        reference operator*() const { return (*m_blocks)[m_block][m_at]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++m_at;
            settle();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return m_block == o.m_block && m_at == o.m_at; }

    private:
        void settle() {
            while (m_block < m_blocks->size() && m_at >= (*m_blocks)[m_block].size()) ++m_block, m_at = 0;
        }
        const std::vector<std::vector<ResidualEntry>>* m_blocks;
        size_t m_block;
        size_t m_at;
    };

    // The entry's kept parts are moved straight into their place.
    void emplace_back(MftEntry&& entry, uint64_t record_offset);
    // Takes the other list's blocks whole, after this list's.
    void append(ResidualEntryList&& other);
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const ResidualEntry& operator[](size_t i) const;
    const_iterator begin() const { return const_iterator(&m_blocks, 0, 0); }
    const_iterator end() const { return const_iterator(&m_blocks, m_blocks.size(), 0); }
    std::vector<std::vector<ResidualEntry>> take_blocks() && {
        m_size = 0;
        return std::move(m_blocks);
    }

private:
    std::vector<std::vector<ResidualEntry>> m_blocks;
    size_t m_size = 0;
};

// What the search of one span keeps across its chunks.
struct ResidualSpanState {
    // Offsets below it were handled. The search meets offsets in rising order and finds again only those
    // in the bytes carried from the last chunk, so this one bound does the work of a set of every
    // offset handled (which would hold hundreds of thousands of them on a re-formatted volume).
    uint64_t handled_end = 0;
    DirectoryNameMap names;
    std::vector<RecoverableFile> batch;
    std::vector<ByteRange> unreadable;  // what no retry could read, rising, adjacent pieces joined; searched as zeros
};

// The record number a carved record is parsed with: its own header field when set, else its offset
// divided by the record size (which must not be 0).
uint64_t carved_record_number(std::span<const uint8_t> record, uint64_t record_offset, uint64_t record_size);

// Volume byte ranges (sorted) holding the first `records` records of the current MFT, through its runs.
std::vector<ByteRange> current_mft_ranges(std::span<const DataRun> mft_runs, uint64_t records, uint64_t record_size);

// One span [read_start, read_end): records whose signature lies in `accept` (all when absent) and
// outside `skip` are parsed. Batches of 8 rows go to `on_batch`; `on_position` gets the offset after
// each chunk. Fails only with Stopped.
Result<ResidualEntryList, CoreError> scan_residual_range(
    const ScanSource& source, const NtfsBootSector& boot, std::span<const ByteRange> skip, uint64_t read_start,
    uint64_t read_end, std::optional<ByteRange> accept, const StopFlag& stop, ResidualSpanState& state,
    const std::function<void(std::vector<RecoverableFile>)>& on_batch,
    const std::function<void(uint64_t)>& on_position);

struct ResidualScanRequest {
    const ScanSource& source;
    const NtfsBootSector& boot;
    std::optional<uint64_t> max_bytes;
    std::vector<ByteRange> skip;  // the current MFT's records, when the metadata step covered them
    uint64_t workers = 1;
    const StopFlag& stop;
    ByteProgressCallback progress;
    RowBatchCallback flush;
    std::vector<std::string>* warnings = nullptr;  // one per unreadable area (see unreadable_area_warnings)
};

Result<std::vector<RecoverableFile>, CoreError> scan_residual_mft_full_volume(const ResidualScanRequest& request);
Result<std::vector<RecoverableFile>, CoreError> scan_residual_mft_unallocated(const ResidualScanRequest& request,
                                                                             const AllocationBitmap& bitmap);

// max(count, 1) buckets of whole ranges, each range to the least-loaded bucket (lowest on a tie).
std::vector<std::vector<ByteRange>> split_free_ranges_for_workers(const std::vector<ByteRange>& ranges, uint64_t count);

// The warnings for the bytes a pass could not read (`pieces`, each inside a range it searched, in any
// order): one per area, where an area joins pieces with no successfully read byte between them
// (`searched`: the ranges the pass meant to read, rising). Counts and offsets are those of the bytes
// that failed.
std::vector<std::string> unreadable_area_warnings(std::vector<ByteRange> pieces, std::span<const ByteRange> searched);

// Drops repeated offsets, then builds the rows with the directories of all entries.
std::vector<RecoverableFile> merge_residual_entries(ResidualEntryList entries, const NtfsBootSector& boot);

}  // namespace bcx
