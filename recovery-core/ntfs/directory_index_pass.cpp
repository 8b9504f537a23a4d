#include "ntfs/directory_index_pass.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>

#include "ntfs/mft_access.h"
#include "ntfs/names.h"
#include "ntfs/path_order.h"
#include "ntfs/recycle_bin.h"

namespace bcx {

namespace {

constexpr uint64_t kMinIndexRecord = 1024;
constexpr uint64_t kMaxIndexRecord = 65536;

bool in_recycle_bin(const MftEntry& d, const DirectoryNameMap& map) {
    if (!d.file_name) return false;
    return is_in_recycle_bin(d.record_number, map) ||
           (d.file_name->name.size() == 12 && ascii_iequals(d.file_name->name, "$Recycle.Bin"));
}

std::vector<IndexEntry> collect_entries(const ScanSource& source, const NtfsBootSector& boot, const MftEntry& d) {
    std::vector<IndexEntry> out;
    const auto add = [&out](std::vector<IndexEntry>&& found) {
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    };
    if (d.index_root) add(parse_index_root(d.index_root->bytes, d.record_number));
    if (d.index_allocation_runs.empty() || d.index_allocation_size == 0) return out;
    const uint64_t rs = std::clamp<uint64_t>(index_record_size_of(d), kMinIndexRecord, kMaxIndexRecord);
    const uint64_t stream = std::min(d.index_allocation_size, kMaxIndexStreamBytes);
    const uint64_t per_read = std::max<uint64_t>(1, kIndexReadBytes / rs);
    std::vector<uint8_t> buffer(per_read * rs);
    for (uint64_t offset = 0; offset < stream;) {
        const uint64_t rest = stream - offset;
        const uint64_t n = std::clamp<uint64_t>((rest + rs - 1) / rs, 1, per_read);
        const uint64_t want = std::min(n * rs, rest);
        const std::span<uint8_t> dest(buffer.data(), want);
        if (!read_mft_records_at(source, boot.bytes_per_sector, boot.sectors_per_cluster, d.index_allocation_runs,
                                 offset, dest)
                 .ok())
            break;
        for (uint64_t at = 0; at + rs <= want; at += rs) add(parse_index_record(dest.subspan(at, rs), d.record_number));
        offset += want;
    }
    return out;
}

}  // namespace

bool index_entry_matches_file_name(const MftEntry& record, const IndexEntry& entry) {
    if (!record.file_name) return false;
    const FileNameInfo& f = *record.file_name;
    return f.name.size() == entry.name.size() && ascii_iequals(f.name, entry.name) &&
           f.parent_record == entry.parent_record &&
           (f.data_size == entry.data_size || record.data_size == entry.data_size);
}

std::vector<RecoverableFile> scan_directory_indexes(const ScanSource& source, const NtfsBootSector& boot,
                                                    const std::vector<MftEntry>& directories,
                                                    const DirectoryNameMap& map, RecordLookup& records,
                                                    const RowBatchCallback& flush) {
    std::vector<const MftEntry*> list;
    for (const MftEntry& e : directories)
        if (e.is_directory) list.push_back(&e);
    if (list.size() > 1) sort_entries_by_rank(list, map);

    std::vector<RecoverableFile> rows;
    std::vector<RecoverableFile> pending;
    const auto add_row = [&](RecoverableFile row) {
        pending.push_back(row);
        rows.push_back(std::move(row));
        if (pending.size() == kIndexRowBatch) flush(std::exchange(pending, {}));
    };

    for (const MftEntry* d : list) {
        if (is_skipped_directory(*d, map)) continue;
        const bool recycle = in_recycle_bin(*d, map);
        // Keys of one directory never meet another's, so the set lives per directory.
        std::unordered_set<std::string> seen;
        for (const IndexEntry& i : collect_entries(source, boot, *d)) {
            if (!seen.insert(std::to_string(i.record_number) + '/' + ascii_lower(i.name)).second) continue;
            if (!is_valid_file_name(i.name)) continue;
            const bool names_directory = (i.flags & kIndexDirectoryMask) != 0;
            const auto found = records.find(i.record_number);
            if (!found) {
                if (recycle && !names_directory) add_row(build_index_candidate(d->record_number, i, nullptr, map));
                continue;
            }
            const RecordFacts& m = found->facts;
            if (names_directory || m.is_directory) continue;
            if (m.in_use && !recycle) continue;
            const MftEntry* whole = records.entry(i.record_number);
            if (!whole) continue;
            if (index_entry_matches_file_name(*whole, i)) continue;
            add_row(build_index_candidate(d->record_number, i, whole, map));
        }
    }
    if (!pending.empty()) flush(std::move(pending));
    return rows;
}

}  // namespace bcx
