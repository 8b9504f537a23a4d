/*
 * Reads the first bytes of one scan result into memory, choosing the source in recovery's order: a
 * snapshot that still matches the row (or is all that is left), the live copy, resident data, a
 * raw range, compressed units, then plain data runs. read_preview checks the result and the volume
 * first and reads at most min(budget, size); preview_file caps the budget and reports truncation.
 */
#include "recover/preview.h"

#include <algorithm>
#include <string>

#include "disk/scan_source.h"
#include "lznt1/compressed_stream.h"
#include "recover/data_reader.h"

namespace bcx {
namespace {

// Linear scan that returns the first result with this id, or null when none matches.
const RecoverableFile* find_result(const ScanReport& report, std::string_view id) {
    auto it = std::find_if(report.results.begin(), report.results.end(),
                           [&](const RecoverableFile& f) { return f.id == id; });
    return it == report.results.end() ? nullptr : &*it;
}

CoreError no_preview_data(const RecoverableFile& file) {
    return CoreError::recover_failed(file.path + " has no readable preview data");
}

// Joins up to n bytes across the runs in order, filling sparse runs with zeros. For 1 MiB present
// then 1 MiB sparse with n = 1.5 MiB, it reads 1 MiB, then adds 0.5 MiB of zeros. A failed read
// returns its error and drops what earlier runs gave.
Result<std::vector<uint8_t>, CoreError> preview_runs(const ScanSource& source, const RecoverableFile& file, uint64_t n) {
    std::vector<uint8_t> bytes;
    uint64_t remaining = n;
    for (const DataRun& run : file.data_runs) {
        const uint64_t take = std::min(remaining, run.byte_len);
        if (run.byte_offset) {
            BCX_TRY(std::vector<uint8_t> piece, read_source_range(source, *run.byte_offset, take));
            if (bytes.empty())
                bytes = std::move(piece);  // one run, or the first: no copy
            else
                bytes.insert(bytes.end(), piece.begin(), piece.end());
        } else {
            bytes.resize(bytes.size() + static_cast<size_t>(take), 0);
        }
        // Stops once this run has covered all that remained, so later runs are never visited.
        if (run.byte_len >= remaining) break;
        remaining -= take;
    }
    // Reached only when every run visited had zero length, since a sparse run still adds zeros.
    if (bytes.empty()) return err(no_preview_data(file));
    return bytes;
}

}  // namespace

Result<std::vector<uint8_t>, CoreError> read_preview(const ScanReport& report, std::string_view id, uint64_t budget) {
    const RecoverableFile* found = find_result(report, id);
    if (!found) return err(CoreError::recover_failed(std::string(id) + " not in scan"));
    const RecoverableFile& file = *found;
    // The volume is opened before quality is judged, so a volume that cannot be opened answers
    // with its error even for an unsupported or empty result.
    BCX_TRY(const ScanSource source, open_volume_source(report.volume));
    if (file.quality == RecoveryQuality::Unsupported)
        return err(CoreError::recover_failed(file.path + " is not previewable"));

    const uint64_t n = std::min(budget, file.size);
    // A zero budget or size answers empty without reading, but only after the checks above.
    if (n == 0) return std::vector<uint8_t>{};
    // As recovery reads: a snapshot changed since the scan only when the result has nothing else,
    // and never more than the result's size (n is at most that).
    const auto snapshot = existing_snapshot(file);
    if (snapshot && (snapshot_holds_row(*snapshot, file) || !readable_without_snapshot(file)))
        return read_file_head(snapshot->path, n);
    if (file.source == DiscoverySource::LiveCopy) {
        BCX_TRY(const std::string path, live_copy_path(file, source.volume));
        return read_file_head(path, n);
    }
    if (file.resident_data) {
        const auto& data = *file.resident_data;
        // Resident data may hold fewer bytes than the size, so the copy stops at whichever is
        // smaller.
        return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(n, data.size())));
    }
    if (file.raw_offset && file.raw_length) return read_source_range(source, *file.raw_offset, std::min(n, *file.raw_length));
    if (file.data_runs.empty()) return err(no_preview_data(file));
    if (file.compression_unit) {
        std::vector<std::string> discarded;
        return read_compressed_stream(source, file, n, discarded);
    }
    return preview_runs(source, file, n);
}

Result<FilePreview, CoreError> preview_file(const ScanReport& report, std::string_view id, uint64_t max_bytes) {
    const RecoverableFile* file = find_result(report, id);
    BCX_TRY(std::vector<uint8_t> bytes, read_preview(report, id, std::min(max_bytes, kPreviewCeilingBytes)));
    // Compares against the result's full size, so a zero budget on a non-empty result counts as
    // truncated.
    const bool truncated = file && bytes.size() < file->size;
    return FilePreview{std::string(id), std::move(bytes), truncated};
}

}  // namespace bcx
