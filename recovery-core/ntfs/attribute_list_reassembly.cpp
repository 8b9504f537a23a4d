/*
 * Rebuilds the full run list of deleted files whose $DATA is split across several MFT records. For
 * one entry it first loads the attribute list from disk when only that list's runs are known, then
 * reads each extension record named by an unnamed $DATA item and keeps the ones whose sequence
 * number shows they still belong to the file. Their runs are appended, and the merged list is
 * sorted by VCN and cleared of duplicates. reassemble_attribute_lists applies this to every
 * deleted non-directory entry, reusing one record-sized buffer.
 */
#include "ntfs/attribute_list_reassembly.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ntfs/mft_access.h"
#include "ntfs/sequence_number.h"
#include "records/byte_reader.h"

namespace bcx {

namespace {

void read_non_resident_list(const ScanSource& source, const NtfsBootSector& boot, MftEntry& entry) {
    // Leaves an existing list in place, so a resident list is never replaced and a second call
    // does not read again.
    if (!entry.attribute_list.empty() || entry.attribute_list_runs.empty()) return;
    uint64_t run_bytes = 0;
    // Saturating, so run lengths that add past 2^64 cap at the maximum instead of wrapping to a
    // small read.
    for (const auto& run : entry.attribute_list_runs) run_bytes = saturating_add(run_bytes, run.byte_len);
    // The whole allocation, not just the list's data size: deleting a file can shrink the list before
    // the record is freed, and the entries past the new size still name the extension records that
    // hold the file's later runs. Whatever they name is checked by sequence number before use.
    const uint64_t want = std::min(run_bytes, kMaxAttributeListBytes);
    // Runs that total zero bytes give nothing to read.
    if (want == 0) return;
    std::vector<uint8_t> bytes(want);
    // On a failed read attribute_list stays empty, so the loop below finds no items and the entry
    // is left unchanged.
    if (!read_mft_records_at(source, boot.bytes_per_sector, boot.sectors_per_cluster, entry.attribute_list_runs, 0,
                             bytes)
             .ok())
        return;
    entry.attribute_list = parse_attribute_list(bytes);
}

bool same_extent(const DataRun& a, const DataRun& b) {
    return a.vcn == b.vcn && a.byte_offset == b.byte_offset && a.byte_len == b.byte_len;
}

}  // namespace

bool reassemble_extension_runs(const ScanSource& source, const NtfsBootSector& boot,
                               std::span<const DataRun> mft_runs, MftEntry& entry, std::span<uint8_t> record_buffer,
                               const StopFlag* stop) {
    if (stop_requested(stop)) return false;
    read_non_resident_list(source, boot, entry);

    // Keyed by record and starting VCN: items naming record 11 at VCN 20 and at VCN 25 each cause
    // a read, while an identical repeated item is read only once.
    std::set<std::pair<uint64_t, uint64_t>> seen;
    bool changed = false;
    // Bounded by the attribute list, itself at most 1 MiB or one record.
    for (const AttributeListEntry& item : entry.attribute_list) {
        // Named streams, non-$DATA items and pieces held in the base record itself are skipped,
        // since the base runs are already in entry.
        if (item.attribute_type != kAttrData || item.name || item.record_number == entry.record_number) continue;
        if (!seen.emplace(item.record_number, item.starting_vcn).second) continue;
        if (stop_requested(stop)) break;
        auto read = read_mft_record(source, boot, mft_runs, item.record_number, record_buffer);
        // A failed read, or a record that does not parse as a FILE record, contributes nothing.
        if (!read.ok() || !read.value()) continue;
        const MftEntry& extension = *read.value();
        if (!sequence_matches_freed_record(item.sequence_number, extension.sequence_number, extension.in_use))
            continue;
        if (extension.data_runs.empty()) continue;
        entry.data_runs.insert(entry.data_runs.end(), extension.data_runs.begin(), extension.data_runs.end());
        // Extension pieces may store a data size of 0 (the tests do), so the larger value is kept
        // and the base's full size survives.
        entry.data_size = std::max(entry.data_size, extension.data_size);
        entry.compressed = entry.compressed || extension.compressed;
        entry.encrypted = entry.encrypted || extension.encrypted;
        entry.sparse = entry.sparse || extension.sparse;
        changed = true;
    }
    if (!changed) return false;

    // A stable sort keeps equal runs next to each other so std::unique can drop them: record 11
    // read for VCN 20 and for VCN 25 yields its two runs twice, giving 0, 20, 20, 25, 25, which
    // becomes 0, 20, 25.
    std::stable_sort(entry.data_runs.begin(), entry.data_runs.end(),
                     [](const DataRun& a, const DataRun& b) { return a.vcn < b.vcn; });
    entry.data_runs.erase(std::unique(entry.data_runs.begin(), entry.data_runs.end(), same_extent),
                          entry.data_runs.end());
    entry.notes.emplace_back("data runs reassembled from attribute list extension records");
    return true;
}

uint64_t reassemble_attribute_lists(const ScanSource& source, const NtfsBootSector& boot,
                                    std::span<const DataRun> mft_runs, std::vector<MftEntry>& entries) {
    // Bad geometry would make record_size_of meaningless, so nothing is read and 0 is returned.
    if (!check_ntfs_geometry(boot).ok()) return 0;
    std::vector<uint8_t> record_buffer(record_size_of(boot));
    uint64_t reassembled = 0;
    for (MftEntry& entry : entries) {
        // Only deleted files are changed; in-use files are left as they are on disk.
        if (entry.is_directory || entry.in_use) continue;
        if (reassemble_extension_runs(source, boot, mft_runs, entry, record_buffer)) ++reassembled;
    }
    return reassembled;
}

}  // namespace bcx
