// Turning a scan result back into bytes: a copy taken during the scan, a live file of the mounted
// volume, bytes held in the result, one raw range of the source, data runs (sparse runs read as
// zeros) or compressed units. Recovery streams into a RecoveryOutput; previews collect in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"
#include "recover/recovery_output.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

inline constexpr std::string_view kWarnSparseRun = "sparse data run restored as zero bytes";
inline constexpr std::string_view kWarnShortOutput = "recovered output is shorter than the indexed file size";
inline constexpr std::string_view kWarnFromSnapshot = "recovered from scan-time snapshot cache";

// A copy of a result taken during the scan, as it is now.
struct SnapshotFile {
    std::string path;
    uint64_t size_bytes = 0;
};

// The result's snapshot when a regular file (not a folder, not a link) is at its snapshot_path;
// any failure to ask counts as no file.
std::optional<SnapshotFile> existing_snapshot(const RecoverableFile& file);

// A copy is kept only when it took all of the result's bytes, so one of another size has changed
// since the scan: its bytes are no longer the file's, and it is never handed out as the file.
bool snapshot_holds_row(const SnapshotFile& snapshot, const RecoverableFile& file);

// Whether the result's bytes can be read without its snapshot: a live file, bytes held in the
// result, a raw range or data runs.
bool readable_without_snapshot(const RecoverableFile& file);

// The warning of a snapshot that no longer holds the row: the bytes came from the scanned volume
// instead, or, when the result has nothing there, at most the result's size came from the copy.
std::string changed_snapshot_warning(const SnapshotFile& snapshot, const RecoverableFile& file, bool read_from_volume);

// Where the file of a LiveCopy result really is: its path with links and ".." resolved. Refused
// with RecoverFailed "<path> lies outside the scanned volume" unless that lies inside the volume's
// (resolved) mount point; Io when the path does not resolve (the file is gone).
Result<std::string, CoreError> live_copy_path(const RecoverableFile& file, const VolumeInfo& volume);

// Copies a regular file into the output, at most `limit` bytes, in reads of up to 1 MiB. Io when it
// cannot be opened or read, or is not a regular file. Answers the bytes copied.
Result<uint64_t, CoreError> recover_file_to(const std::string& path, RecoveryOutput& out, uint64_t limit);

// `length` bytes of the source from `offset`, in reads of at most 1 MiB; read errors unchanged.
Result<uint64_t, CoreError> copy_source_range(const ScanSource& source, RecoveryOutput& out, uint64_t offset,
                                              uint64_t length);

Result<uint64_t, CoreError> write_zero_bytes(RecoveryOutput& out, uint64_t count);

// The runs in list order up to `limit` bytes; each sparse run met adds the sparse-run warning, and
// an output left shorter than `limit` adds the short-output warning. Runs past the limit are never
// read.
Result<uint64_t, CoreError> write_data_runs(const ScanSource& source, RecoveryOutput& out,
                                            std::span<const DataRun> runs, uint64_t limit,
                                            std::vector<std::string>& warnings);

// The first min(size, limit) bytes of a compressed result, unit by unit; units that do not decode
// become zeros and are counted in one warning.
Result<uint64_t, CoreError> recover_compressed_file(const ScanSource& source, const RecoverableFile& file,
                                                    uint64_t limit, std::vector<std::string>& warnings,
                                                    RecoveryOutput& out);

// `length` bytes of the source from `offset` in memory. A failed read after some bytes answers those
// bytes; a failed first read answers the error.
Result<std::vector<uint8_t>, CoreError> read_source_range(const ScanSource& source, uint64_t offset, uint64_t length);

// One read request of min(length, 1 MiB) bytes from the start of a regular file.
Result<std::vector<uint8_t>, CoreError> read_file_head(const std::string& path, uint64_t length);

}  // namespace bcx
