/*
 * Maps offsets in the MFT-virtual stream onto volume byte offsets to read MFT records and small
 * metafile streams. read_record_zero reads and parses record 0 at mft_lcn times the cluster size,
 * and mft_record_count and read_mft_data_runs derive the record count and the run list from it.
 * Those runs then go to read_mft_records_at, directly or through read_mft_record_bytes and
 * read_mft_record, and run_containing finds the run for each wanted byte.
 */
#include "ntfs/mft_access.h"

#include <algorithm>

#include "ntfs/names.h"
#include "records/byte_reader.h"

namespace bcx {

namespace {

// Pieces of a metafile read at once, so a damaged run length cannot size one huge buffer.
constexpr uint64_t kStreamPieceBytes = 1 << 20;

// Record 0 as read, with its parse. entry stays empty when parse_file_record finds no FILE record,
// and the two callers treat that case differently.
struct RecordZero {
    std::vector<uint8_t> bytes;
    std::optional<MftEntry> entry;
};

// Geometry is checked first so the cluster and record sizes used below are usable. The checked
// multiply turns an LCN such as 2^60 into an error instead of a clamped read offset.
Result<RecordZero, CoreError> read_record_zero(const ScanSource& source, const NtfsBootSector& boot) {
    BCX_TRY_VOID(check_ntfs_geometry(boot));
    uint64_t offset = 0;
    if (!checked_mul(boot.mft_lcn, cluster_size_of(boot), offset))
        return err(CoreError::invalid_ntfs("MFT cluster number is out of range"));
    RecordZero zero;
    zero.bytes.resize(record_size_of(boot));
    BCX_TRY_VOID(read_at(source, offset, zero.bytes));
    BCX_TRY(zero.entry, parse_file_record(zero.bytes, 0, boot));
    return zero;
}

// [start, end) of a run in the MFT-virtual stream, saturating.
uint64_t run_start(const DataRun& run, uint64_t cluster_size) { return saturating_mul(run.vcn, cluster_size); }
uint64_t run_end(const DataRun& run, uint64_t cluster_size) {
    return saturating_add(run_start(run, cluster_size), run.byte_len);
}

// Searches by position, not list order, so runs listed out of order still resolve. A gap, or a
// position past every run, gives nullptr. With overlapping runs the first one listed wins.
const DataRun* run_containing(std::span<const DataRun> runs, uint64_t cluster_size, uint64_t pos) {
    for (const auto& run : runs)
        if (run_start(run, cluster_size) <= pos && pos < run_end(run, cluster_size)) return &run;
    return nullptr;
}

}  // namespace

Result<uint64_t, CoreError> mft_record_count(const ScanSource& source, const NtfsBootSector& boot) {
    BCX_TRY(RecordZero zero, read_record_zero(source, boot));
    if (!zero.entry || zero.entry->data_size == 0) return kDefaultMftRecordCount;
    const uint64_t record = record_size_of(boot);  // non-zero: the geometry was checked
    const uint64_t size = zero.entry->data_size;
    // Rounds up: 1025 data bytes with 1024-byte records gives 1 + 1 = 2, so a partial last record
    // is counted.
    return size / record + (size % record != 0 ? 1 : 0);
}

Result<std::vector<DataRun>, CoreError> read_mft_data_runs(const ScanSource& source, const NtfsBootSector& boot) {
    BCX_TRY(RecordZero zero, read_record_zero(source, boot));
    if (!zero.entry) return err(CoreError::invalid_ntfs("MFT record 0 is not readable"));
    if (zero.entry->data_runs.empty()) return err(CoreError::invalid_ntfs("$MFT data runs are not available"));
    return std::move(zero.entry->data_runs);
}

std::vector<DataRun> fallback_mft_runs(const NtfsBootSector& boot, uint64_t byte_count) {
    const uint64_t cluster = cluster_size_of(boot);
    DataRun run;
    run.vcn = 0;
    run.lcn = boot.mft_lcn;
    run.byte_offset = saturating_mul(cluster, boot.mft_lcn);
    // Rounds up to whole clusters with a floor of 1: 1025 bytes over 1 KiB clusters gives 2. A
    // zero cluster size yields 1 instead of dividing.
    run.clusters = cluster == 0 ? 1 : std::max<uint64_t>(1, byte_count / cluster + (byte_count % cluster != 0));
    // byte_len is not rounded to clusters but never falls below one record, so 0 or 100 bytes
    // still give 1024 with 1 KiB records.
    run.byte_len = std::max(byte_count, record_size_of(boot));
    return {run};
}

// Walks from position 0, and each step jumps to the end of the run that holds the current
// position. With two 8-cluster runs of 1 KiB, the walk reaches 16384 bytes, which is 4 records of
// 4 KiB. If the second run starts at VCN 9 instead, position 8192 lies in no run and the result is
// 2.
uint64_t mft_records_covered(std::span<const DataRun> runs, const NtfsBootSector& boot) {
    const uint64_t cluster = cluster_size_of(boot);
    const uint64_t record = record_size_of(boot);
    if (record == 0) return 0;
    uint64_t pos = 0;
    // pos only grows and each run can hold it once, so there are at most runs.size() steps.
    for (size_t step = 0; step < runs.size(); ++step) {
        const DataRun* run = run_containing(runs, cluster, pos);
        if (!run || run->is_sparse()) break;
        pos = run_end(*run, cluster);
    }
    return pos / record;
}

// Each step reads from the current position to the end of its run or of dest, whichever comes
// first. Example with 4 KiB clusters: reading 8192 bytes from 63 clusters into a 64-cluster run at
// LCN 100 reads 4096 bytes at 163 x 4096, then 4096 bytes from the run at VCN 64.
Result<void, CoreError> read_mft_records_at(const ScanSource& source, uint16_t bytes_per_sector,
                                            uint8_t sectors_per_cluster, std::span<const DataRun> runs,
                                            uint64_t virtual_offset, std::span<uint8_t> dest) {
    if (dest.empty()) return {};
    const uint64_t cluster = cluster_size_from(bytes_per_sector, sectors_per_cluster);
    uint64_t done = 0;
    // Every step reads at least one byte, and each run is touched once per contiguous request.
    while (done < dest.size()) {
        // Saturating, so a huge offset stays past the runs and fails rather than wrapping into an
        // early run.
        const uint64_t pos = saturating_add(virtual_offset, done);
        const DataRun* run = run_containing(runs, cluster, pos);
        if (!run) return err(CoreError::invalid_ntfs("MFT virtual offset is outside data runs"));
        if (run->is_sparse()) return err(CoreError::invalid_ntfs("sparse $MFT data run is not readable"));
        const uint64_t within = pos - run_start(*run, cluster);
        const uint64_t take = std::min(run->byte_len - within, dest.size() - done);
        if (take == 0) return err(CoreError::invalid_ntfs("empty $MFT data run segment"));
        BCX_TRY_VOID(read_at(source, saturating_add(*run->byte_offset, within), dest.subspan(done, take)));
        done += take;
    }
    return {};
}

Result<void, CoreError> read_mft_record_bytes(const ScanSource& source, const NtfsBootSector& boot,
                                              std::span<const DataRun> mft_runs, uint64_t record_number,
                                              std::span<uint8_t> buffer) {
    // The saturating multiply makes a huge record number fail as outside the runs. Only the first
    // record-size bytes of a larger buffer are written.
    const uint64_t record = record_size_of(boot);
    if (buffer.size() < record) return err(CoreError::invalid_ntfs("MFT record buffer is too small"));
    return read_mft_records_at(source, boot.bytes_per_sector, boot.sectors_per_cluster, mft_runs,
                               saturating_mul(record_number, record), buffer.first(record));
}

Result<std::optional<MftEntry>, CoreError> read_mft_record(const ScanSource& source, const NtfsBootSector& boot,
                                                           std::span<const DataRun> mft_runs,
                                                           uint64_t record_number, std::span<uint8_t> buffer) {
    BCX_TRY_VOID(read_mft_record_bytes(source, boot, mft_runs, record_number, buffer));
    return parse_file_record(buffer.first(record_size_of(boot)), record_number, boot);
}

// Takes runs in list order, each up to the remaining budget, and does not cap at the entry's data
// size. Each run is read in kStreamPieceBytes pieces, so a read that fails at a huge offset
// returns after sizing at most one piece.
Result<std::vector<uint8_t>, CoreError> read_metadata_stream(const ScanSource& source, const MftEntry& entry,
                                                             uint64_t max_bytes) {
    if (entry.resident_data) {
        const auto& data = *entry.resident_data;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(max_bytes, data.size()));
        return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<uint8_t> out;
    uint64_t remaining = max_bytes;
    for (const auto& run : entry.data_runs) {
        if (remaining == 0) break;
        // Checked after the budget test, so a hole past the last wanted byte is never an error.
        if (run.is_sparse()) return err(CoreError::invalid_ntfs("sparse data run in NTFS metadata file"));
        const uint64_t take = std::min(remaining, run.byte_len);
        for (uint64_t done = 0; done < take;) {
            const uint64_t piece = std::min(take - done, kStreamPieceBytes);
            const size_t at = out.size();
            out.resize(at + piece);
            BCX_TRY_VOID(read_at(source, saturating_add(*run.byte_offset, done),
                                 std::span<uint8_t>(out).subspan(at, piece)));
            done += piece;
        }
        remaining -= take;
    }
    return out;
}

std::vector<NamedStream> find_named_stream(std::span<const NamedStream> streams, std::string_view wanted) {
    std::vector<NamedStream> out;
    for (const auto& s : streams)
        if (ascii_iequals(s.name, wanted)) out.push_back(s);
    return out;
}

}  // namespace bcx
