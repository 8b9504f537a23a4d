#include "ntfs/directory_index_pass.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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

std::vector<IndexEntry> collect_entries(const ScanSource& source, const NtfsBootSector& boot, const MftEntry& d,
                                        const StopFlag* stop) {
    std::vector<IndexEntry> out;
    const auto add = [&out](std::vector<IndexEntry>&& found) {
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    };
    if (d.index_root) add(parse_index_root(d.index_root->bytes, d.record_number));
    if (d.index_allocation_runs.empty() || d.index_allocation_size == 0) return out;
    const uint64_t rs = std::clamp<uint64_t>(index_record_size_of(d), kMinIndexRecord, kMaxIndexRecord);
    const uint64_t stream = std::min(d.index_allocation_size, kMaxIndexStreamBytes);
    const uint64_t per_read = std::max<uint64_t>(1, kIndexReadBytes / rs);
    // No bigger than the stream: most directories' indexes are a few records.
    std::vector<uint8_t> buffer(std::min(per_read * rs, (stream + rs - 1) / rs * rs));
    for (uint64_t offset = 0; offset < stream;) {
        if (stop_requested(stop)) break;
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


constexpr size_t kDirectoriesPerGroup = 512;
constexpr unsigned kMaxIndexReaders = 4;

// body(k) for every k below `count`, on a few threads; body must only write what belongs to k.
void for_each_directory(size_t count, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < count;) body(k);
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min<size_t>({count / 8, kMaxIndexReaders, cores});
    std::vector<std::thread> threads;
    std::vector<char> failed(helpers, 0);
    for (size_t t = 1; t < helpers; ++t) {
        try {
            threads.emplace_back([&, t] {
                try {
                    work();
                } catch (...) {
                    failed[t] = 1;
                }
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    std::exception_ptr error;
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
    // A helper that failed left its directory unfinished: all are done again here.
    if (std::find(failed.begin(), failed.end(), 1) != failed.end())
        for (size_t k = 0; k < count; ++k) body(k);
}

// A row of the pass in index order: one made at once, or the one a recheck may make.
struct Slot {
    size_t at = 0;
    bool recheck = false;
};

// An entry whose record is read again.
struct Recheck {
    uint64_t directory_record = 0;
    IndexEntry entry;
};
// Per recheck, the record when the entry does not name its present file (few do).
using Differing = std::vector<std::unique_ptr<MftEntry>>;

constexpr size_t kMaxRecheckThreads = 4;
constexpr size_t kRechecksPerThread = 4096;

void recheck_share(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                   const StopFlag* stop, const std::deque<Recheck>& rechecks, std::span<const size_t> order,
                   Differing& differing) {
    RecordRereader reader(source, boot, mft_runs, stop);
    for (const size_t k : order) {
        const Recheck& r = rechecks[k];
        const MftEntry* whole = reader.read(r.entry.record_number);
        if (whole && !index_entry_matches_file_name(*whole, r.entry)) differing[k] = std::make_unique<MftEntry>(*whole);
    }
}

Differing recheck_in_record_order(const ScanSource& source, const NtfsBootSector& boot,
                                  std::span<const DataRun> mft_runs, const StopFlag* stop,
                                  const std::deque<Recheck>& rechecks) {
    Differing differing(rechecks.size());
    std::vector<size_t> order(rechecks.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return rechecks[a].entry.record_number < rechecks[b].entry.record_number;
    });
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t shares = std::clamp<size_t>(order.size() / kRechecksPerThread, 1,
                                             std::min<size_t>(kMaxRecheckThreads, std::max(1u, cores)));
    const size_t per_share = (order.size() + shares - 1) / std::max<size_t>(shares, 1);
    std::vector<std::span<const size_t>> parts;
    for (size_t at = 0; at < order.size(); at += per_share)
        parts.push_back(std::span<const size_t>(order).subspan(at, std::min(per_share, order.size() - at)));
    // Shares after the first run on threads; one that cannot start or fails is done here again.
    std::vector<std::thread> threads;
    std::vector<char> done(parts.size(), 0);
    for (size_t p = 1; p < parts.size(); ++p) {
        try {
            threads.emplace_back([&, p] {
                try {
                    recheck_share(source, boot, mft_runs, stop, rechecks, parts[p], differing);
                    done[p] = 1;
                } catch (...) {
                }
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (!parts.empty()) {
        recheck_share(source, boot, mft_runs, stop, rechecks, parts[0], differing);
        done[0] = 1;
    }
    for (std::thread& t : threads) t.join();
    for (size_t p = 0; p < parts.size(); ++p)
        if (!done[p]) {
            for (const size_t k : parts[p]) differing[k].reset();
            recheck_share(source, boot, mft_runs, stop, rechecks, parts[p], differing);
        }
    return differing;
}

}  // namespace

bool index_entry_matches_file_name(const MftEntry& record, const IndexEntry& entry) {
    if (!record.file_name) return false;
    const FileNameInfo& f = *record.file_name;
    return f.name.size() == entry.name.size() && ascii_iequals(f.name, entry.name) &&
           f.parent_record == entry.parent_record &&
           (f.data_size == entry.data_size || record.data_size == entry.data_size);
}

namespace {

bool row_names_entry(std::span<const RecoverableFile* const> rows, const IndexEntry& entry) {
    const auto at = std::lower_bound(rows.begin(), rows.end(), entry.record_number,
                                     [](const RecoverableFile* r, uint64_t n) {
                                         return r->record_number.value_or(0) < n;
                                     });
    if (at == rows.end() || !((*at)->record_number == entry.record_number)) return false;
    // The row's name and parent are its record's $FILE_NAME's; its size the data's, else the name's.
    const RecoverableFile& row = **at;
    return row.parent_record == entry.parent_record && row.size == entry.data_size &&
           ascii_iequals(row.name, entry.name);
}


// What becomes of one entry that may give a row, decided without reading: a row, a record to read
// again in record order, or a record the first pass did not parse, which only the lookup can find.
struct Decision {
    enum class Kind : uint8_t { Row, Recheck, Find };
    Kind kind = Kind::Row;
    IndexEntry entry;
    std::optional<RecoverableFile> row;
};

// The decisions for one directory's entries in index order. Only reads the lookup, so directories
// are decided on several threads at once.
std::vector<Decision> decide_entries(const MftEntry& d, std::vector<IndexEntry>& entries, const DirectoryNameMap& map,
                                     const RecordLookup& records, std::span<const RecoverableFile* const> deleted_rows) {
    std::vector<Decision> out;
    const bool recycle = in_recycle_bin(d, map);
    // Keys of one directory never meet another's, so the set lives per directory.
    std::unordered_set<std::string> seen;
    for (IndexEntry& i : entries) {
        // Most entries name a live file or a folder: left out before their key is built, as
        // every other entry of the same record would be.
        const RecordFacts* current = records.current(i.record_number);
        if (current && (current->is_directory || (current->in_use && !recycle))) continue;
        if (!seen.insert(std::to_string(i.record_number) + '/' + ascii_lower(i.name)).second) continue;
        if (!is_valid_file_name(i.name)) continue;
        if (!current) {
            out.push_back(Decision{Decision::Kind::Find, std::move(i), std::nullopt});
            continue;
        }
        // A live or folder record was left out above.
        if ((i.flags & kIndexDirectoryMask) != 0) continue;
        if (records.reads_again(i.record_number)) {
            if (!row_names_entry(deleted_rows, i))
                out.push_back(Decision{Decision::Kind::Recheck, std::move(i), std::nullopt});
            continue;
        }
        const MftEntry* whole = records.held(i.record_number);
        if (!whole || index_entry_matches_file_name(*whole, i)) continue;
        out.push_back(Decision{Decision::Kind::Row, {}, build_index_candidate(d.record_number, i, whole, map)});
    }
    return out;
}

}  // namespace

std::vector<RecoverableFile> scan_directory_indexes(const ScanSource& source, const NtfsBootSector& boot,
                                                    const std::vector<MftEntry>& directories,
                                                    const DirectoryNameMap& map, RecordLookup& records,
                                                    const RowBatchCallback& flush,
                                                    std::span<const RecoverableFile* const> deleted_rows,
                                                    const StopFlag* stop) {
    std::vector<const MftEntry*> list;
    for (const MftEntry& e : directories)
        if (e.is_directory) list.push_back(&e);
    if (list.size() > 1) sort_entries_by_rank(list, map);

    // Most remnants name a deleted record of which the first pass kept only facts: checking them one
    // after another would read the MFT in index order, a block per entry. Those checks wait until
    // the end of their group of directories, are made in record order on a few threads, and the rows
    // still come out in index order.
    std::vector<Slot> slots;
    std::vector<RecoverableFile> made;
    std::deque<Recheck> rechecks;  // many: grown without moving them
    const auto add_made = [&](RecoverableFile row) {
        slots.push_back(Slot{made.size(), false});
        made.push_back(std::move(row));
    };
    std::erase_if(list, [&](const MftEntry* d) { return is_skipped_directory(*d, map); });
    // Records the first pass did not parse are found here, in index order: finding one may read it.
    const auto find_record = [&](const MftEntry* d, IndexEntry& i) {
        const bool names_directory = (i.flags & kIndexDirectoryMask) != 0;
        const bool recycle = in_recycle_bin(*d, map);
        const auto found = records.find(i.record_number);
        if (!found) {
            if (recycle && !names_directory) add_made(build_index_candidate(d->record_number, i, nullptr, map));
            return;
        }
        const RecordFacts& m = found->facts;
        if (names_directory || m.is_directory) return;
        if (m.in_use && !recycle) return;
        const MftEntry* whole = records.entry(i.record_number);
        if (!whole || index_entry_matches_file_name(*whole, i)) return;
        add_made(build_index_candidate(d->record_number, i, whole, map));
    };
    const auto take_decisions = [&](const MftEntry* d, std::vector<Decision>& decisions) {
        for (Decision& decision : decisions) {
            switch (decision.kind) {
                case Decision::Kind::Row: add_made(std::move(*decision.row)); break;
                case Decision::Kind::Recheck:
                    slots.push_back(Slot{rechecks.size(), true});
                    rechecks.push_back(Recheck{d->record_number, std::move(decision.entry)});
                    break;
                case Decision::Kind::Find: find_record(d, decision.entry); break;
            }
        }
    };
    std::vector<RecoverableFile> rows;
    std::vector<RecoverableFile> pending;
    const auto emit = [&] {
        const Differing differing = recheck_in_record_order(source, boot, records.mft_runs(), stop, rechecks);
        for (const Slot& slot : slots) {
            RecoverableFile row;
            if (slot.recheck) {
                if (!differing[slot.at]) continue;
                const Recheck& r = rechecks[slot.at];
                row = build_index_candidate(r.directory_record, r.entry, differing[slot.at].get(), map);
            } else {
                row = std::move(made[slot.at]);
            }
            pending.push_back(row);
            rows.push_back(std::move(row));
            if (pending.size() == kIndexRowBatch) flush(std::exchange(pending, {}));
        }
        slots.clear();
        made.clear();
        rechecks.clear();
    };
    // A group of directories at a time: their indexes are read, decoded and decided on a few threads,
    // their decisions taken here in directory order, and the group's rechecks made together.
    std::vector<std::vector<Decision>> group;
    const RecordLookup& lookup = records;
    for (size_t start = 0; start < list.size(); start += kDirectoriesPerGroup) {
        const size_t n = std::min(kDirectoriesPerGroup, list.size() - start);
        group.assign(n, {});
        for_each_directory(n, [&](size_t k) {
            const MftEntry& d = *list[start + k];
            std::vector<IndexEntry> entries = collect_entries(source, boot, d, stop);
            group[k] = decide_entries(d, entries, map, lookup, deleted_rows);
        });
        for (size_t g = 0; g < n; ++g) take_decisions(list[start + g], group[g]);
        // Indexes the stop cut short, and records it kept from being found, would give wrong rows.
        if (stop_requested(stop)) break;
        emit();
    }
    if (!pending.empty()) flush(std::move(pending));
    return rows;
}

}  // namespace bcx
