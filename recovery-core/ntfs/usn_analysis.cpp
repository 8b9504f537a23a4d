#include "ntfs/usn_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "ntfs/names.h"
#include "ntfs/sequence_number.h"
#include "ntfs/usn_journal.h"
#include "ntfs/usn_results.h"
#include "records/freed_memory.h"
#include "records/large_pages.h"
#include "records/thread_shares.h"

namespace bcx {

namespace {

constexpr char kReadDirectlyNote[] = "MFT record was read directly from the USN file reference";
constexpr uint64_t kMaxReservedRows = 1 << 22;
// Delete events whose rows are built together, on up to this many threads, and the fewest per thread.
// Events waiting for their rows are held whole (name, Recycle Bin name): a smaller batch holds less
// at the step's largest moment, its end.
constexpr size_t kDeleteBatch = 1 << 13;
// Rows built between two returns of freed memory to the system.
constexpr size_t kRowsPerTrim = 1 << 15;
constexpr size_t kMaxRowThreads = 4;
constexpr size_t kMinRowsPerThread = 2048;

UsnRename rename_of(const UsnEvent& e, bool is_new_name) {
    return UsnRename{e.name, e.parent_record, e.sequence_number, e.time_ms, is_new_name};
}

// The key of a file (record, parent, name without ASCII case) hashed without building the key.
uint64_t file_hash(uint64_t record_number, uint64_t parent_record, std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : name) {
        h ^= static_cast<uint8_t>(ascii_lower(c));
        h *= 0x100000001b3ULL;
    }
    h ^= record_number * 0x9e3779b97f4a7c15ULL;
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
    h ^= parent_record * 0xc2b2ae3d27d4eb2fULL;
    return h ^ (h >> 32);
}

// Entries of files by (record, parent, name without ASCII case): a list in the order they came, in
// blocks that never move, with an open-addressing table of positions over it, so that an entry costs
// no allocation of its own and a growing list copies nothing. T has record_number(), parent_record()
// and name().
template <class T>
class FileTable {
public:
    static constexpr size_t kBlock = 4096;
    // Slots hold 32-bit positions; a journal with more files than this (some 200 GB of records)
    // keeps no more (`find_or_add` gives no entry).
    static constexpr size_t kMaxEntries = size_t{3} << 30;

    // At most three slots in four are taken: with the hash kept in the slot a probe seldom reads an
    // entry it does not want, and one table per delete event is the journal step's largest.
    void reserve(size_t n) {
        n = std::min(n, kMaxEntries);
        if (!fits(n)) rehash(std::bit_ceil(n + n / 3 + 1));
    }

    size_t size() const { return m_size; }
    T& operator[](size_t k) { return m_blocks[k / kBlock][k % kBlock]; }
    const T& operator[](size_t k) const { return m_blocks[k / kBlock][k % kBlock]; }

    // The file's entry, made by `make` when there is none yet; whether it was made. No entry and
    // false when the file has none and the table is full.
    template <class Make>
    std::pair<T*, bool> find_or_add(uint64_t record_number, uint64_t parent_record, std::string_view name,
                                    Make&& make) {
        if (!fits(m_size + 1) && m_size < kMaxEntries) rehash(std::max<size_t>(m_slots.size() * 2, 1024));
        const uint32_t hash = folded_hash(record_number, parent_record, name);
        const size_t at = probe(hash, record_number, parent_record, name);
        if (m_slots[at].position != 0) return {&(*this)[m_slots[at].position - 1], false};
        if (m_size >= kMaxEntries) return {nullptr, false};
        if (m_size % kBlock == 0) m_blocks.push_back(std::make_unique<T[]>(kBlock));
        // `make` may take the text `name` views: nothing reads it after this.
        T& entry = (*this)[m_size] = make();
        m_slots[at] = Slot{hash, static_cast<uint32_t>(++m_size)};
        return {&entry, true};
    }

    T* find(uint64_t record_number, uint64_t parent_record, std::string_view name) {
        if (m_size == 0) return nullptr;
        const size_t at =
            probe(folded_hash(record_number, parent_record, name), record_number, parent_record, name);
        return m_slots[at].position != 0 ? &(*this)[m_slots[at].position - 1] : nullptr;
    }

private:
    bool fits(size_t n) const { return n * 4 <= m_slots.size() * 3; }

    static uint32_t folded_hash(uint64_t record_number, uint64_t parent_record, std::string_view name) {
        const uint64_t h = file_hash(record_number, parent_record, name);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    // 8 bytes: the table has a slot and a third per file.
    struct Slot {
        uint32_t hash = 0;
        uint32_t position = 0;  // 0: empty, else a position in the list plus one
    };

    // The slot of the file, else the empty slot where it would go.
    size_t probe(uint32_t hash, uint64_t record_number, uint64_t parent_record, std::string_view name) const {
        const size_t mask = m_slots.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = m_slots[at];
            if (slot.position == 0) return at;
            if (slot.hash != hash) continue;
            const T& entry = (*this)[slot.position - 1];
            if (entry.record_number() == record_number && entry.parent_record() == parent_record &&
                ascii_iequals(entry.name(), name))
                return at;
        }
    }

    void rehash(size_t size) {
        std::vector<Slot> slots(size);
        const size_t mask = size - 1;
        for (const Slot& s : m_slots) {
            if (s.position == 0) continue;
            size_t at = s.hash & mask;
            while (slots[at].position != 0) at = (at + 1) & mask;
            slots[at] = s;
        }
        m_slots = std::move(slots);
    }

    std::vector<std::unique_ptr<T[]>> m_blocks;
    size_t m_size = 0;
    std::vector<Slot> m_slots;
};

// The newest sighting of one notable file, and where it came in the journal; a sighting that a
// resolved deletion put aside is no longer live.
struct Notable {
    UsnEvent event;
    uint64_t ordinal = 0;
    bool live = true;
    uint64_t record_number() const { return event.record_number; }
    uint64_t parent_record() const { return event.parent_record; }
    std::string_view name() const { return event.name; }
};

// The newest notable sighting of each file. Forgetting one marks it (a file noted again after that is
// kept anew); once most are forgotten the rest move to a smaller table, so that the memory of the
// forgotten goes back while the delete pass builds its rows.
class NotableSightings {
public:
    // Keeps the sighting unless the file has one as new or newer; an older one at the same time
    // stays, as it came first in the journal.
    void note(UsnEvent&& e, uint64_t ordinal) {
        const uint64_t record_number = e.record_number, parent_record = e.parent_record;
        auto [entry, added] = m_table.find_or_add(record_number, parent_record, e.name,
                                                  [&] { return Notable{std::move(e), ordinal, true}; });
        if (!entry) return;
        if (added) {
            ++m_live;
            return;
        }
        if (!entry->live)
            ++m_live;
        else if (e.time_ms <= entry->event.time_ms)
            return;
        *entry = Notable{std::move(e), ordinal, true};
    }

    void forget(uint64_t record_number, uint64_t parent_record, std::string_view name) {
        if (m_live == 0) return;
        Notable* entry = m_table.find(record_number, parent_record, name);
        if (!entry || !entry->live) return;
        entry->live = false;
        --m_live;
        if (m_live * 4 < m_table.size() && m_table.size() >= FileTable<Notable>::kBlock) keep_only_live();
    }

    std::vector<const Notable*> live() const {
        std::vector<const Notable*> out;
        out.reserve(m_live);
        for (size_t k = 0; k < m_table.size(); ++k)
            if (m_table[k].live) out.push_back(&m_table[k]);
        return out;
    }

private:
    void keep_only_live() {
        FileTable<Notable> kept;
        kept.reserve(m_live);
        for (size_t k = 0; k < m_table.size(); ++k) {
            Notable& n = m_table[k];
            if (n.live)
                kept.find_or_add(n.event.record_number, n.event.parent_record, n.event.name, [&] { return std::move(n); });
        }
        m_table = std::move(kept);
    }

    FileTable<Notable> m_table;
    size_t m_live = 0;
};

// A file that already had its chance of a row.
struct SeenFile {
    uint64_t record = 0;
    uint64_t parent = 0;
    std::string file_name;
    uint64_t record_number() const { return record; }
    uint64_t parent_record() const { return parent; }
    std::string_view name() const { return file_name; }
};

// A delete event that passed the checks made in journal order; its row is built later, apart from
// the others.
struct DeleteRow {
    enum class Kind : uint8_t { Reused, Full, NotDeleted };
    UsnEvent event;
    std::optional<std::string> recycle_name;
    Kind kind = Kind::Full;
    bool read_directly = false;
};

class UsnAnalysis {
public:
    UsnAnalysis(const ScanSource& source, const NtfsBootSector& boot, RecordLookup& records,
                const DirectoryNameMap& dir_names, bool full_usn_scan, size_t room_for_more,
                std::vector<std::string>& warnings, const StopFlag* stop)
        : m_source(source),
          m_boot(boot),
          m_records(records),
          m_dir_names(dir_names),
          m_full(full_usn_scan),
          m_room_for_more(room_for_more),
          m_warnings(warnings),
          m_stop(stop) {}

    UsnScan run(const NamedStream& stream);

private:
    void read_pass(const NamedStream& stream, bool deletes_only, const std::function<void(UsnEvent&&)>& handler);
    void note_event(UsnEvent&& e);
    void resolve_delete(UsnEvent&& e);
    // Whether the file had no chance of a row yet.
    bool see(const UsnEvent& e);
    void build_delete_rows();
    std::optional<RecoverableFile> delete_row(const DeleteRow& d, RecordRereader& again) const;
    void resolve_notable();
    std::optional<UsnRename> latest_name(uint64_t record_number) const;

    const ScanSource& m_source;
    const NtfsBootSector& m_boot;
    RecordLookup& m_records;
    const DirectoryNameMap& m_dir_names;
    bool m_full;
    size_t m_room_for_more;
    std::vector<std::string>& m_warnings;
    const StopFlag* m_stop;

    UsnNameMap m_latest_names;
    UsnNameMap m_old_names;
    NotableSightings m_notable;
    uint64_t m_ordinal = 0;
    uint64_t m_delete_events = 0;  // deletions of files pass 1 saw, carried bytes counted again
    // One entry per delete event, made while the rows are built.
    FileTable<SeenFile> m_seen;
    std::set<std::pair<uint64_t, uint64_t>> m_failed_ranges;
    std::vector<DeleteRow> m_pending;
    size_t m_rows_since_trim = 0;
    std::vector<RecoverableFile> m_rows;
};

std::optional<UsnRename> UsnAnalysis::latest_name(uint64_t record_number) const {
    const auto it = m_latest_names.find(record_number);
    if (it == m_latest_names.end()) return std::nullopt;
    return it->second;
}

void UsnAnalysis::read_pass(const NamedStream& stream, bool deletes_only,
                            const std::function<void(UsnEvent&&)>& handler) {
    if (stream.resident_data) {
        decode_usn_records(*stream.resident_data, 0, deletes_only, handler);
        return;
    }
    const auto plan = plan_journal_reads(m_boot, stream, m_full ? UINT64_MAX : kUsnReadCap);
    const auto on_failure = [&](const JournalReadFailure& f) {
        // Both passes meet the same bad range: it is named once.
        if (m_failed_ranges.emplace(f.volume_offset, f.length).second)
            m_warnings.push_back(fmt::format(
                "USN journal bytes at volume offset {} ({} bytes) could not be read and were skipped: {}",
                f.volume_offset, f.length, core_error_display(f.error)));
    };
    read_journal_chunks(m_source, plan, deletes_only, handler, on_failure, m_stop);
}

void UsnAnalysis::note_event(UsnEvent&& e) {
    const uint64_t ordinal = m_ordinal++;
    if ((e.reason & kUsnReasonFileDelete) && !(e.attributes & kUsnAttributeDirectory)) ++m_delete_events;
    if (e.reason & kUsnReasonRenameNewName) {
        const auto r = m_latest_names.find(e.record_number);
        if (!(r != m_latest_names.end() && r->second.is_new_name && e.time_ms < r->second.time_ms))
            m_latest_names[e.record_number] = rename_of(e, true);
    } else if (e.reason & kUsnReasonRenameOldName) {
        const auto r = m_latest_names.find(e.record_number);
        if (!(r != m_latest_names.end() && (r->second.is_new_name || e.time_ms < r->second.time_ms)))
            m_latest_names[e.record_number] = rename_of(e, false);
    }
    if ((e.reason & kUsnReasonRenameOldName) && !has_recycle_prefix(e.name)) {
        const auto r = m_old_names.find(e.record_number);
        if (!(r != m_old_names.end() && e.time_ms < r->second.time_ms))
            m_old_names[e.record_number] = rename_of(e, false);
    }
    if (!(e.attributes & kUsnAttributeDirectory) && has_notable_extension(e.name) && !has_recycle_prefix(e.name)) {
        // Only the newest sighting of a file can give its row.
        m_notable.note(std::move(e), ordinal);
    }
}

bool UsnAnalysis::see(const UsnEvent& e) {
    return m_seen
        .find_or_add(e.record_number, e.parent_record, e.name,
                     [&] { return SeenFile{e.record_number, e.parent_record, e.name}; })
        .second;
}

void UsnAnalysis::resolve_delete(UsnEvent&& e) {
    if (text_has_prefix(e.name, "$I")) return;  // Recycle Bin information files have their own rows
    std::optional<std::string> recycle_name;
    if (text_has_prefix(e.name, "$R")) {
        const auto old = m_old_names.find(e.record_number);
        if (old != m_old_names.end()) {
            recycle_name = std::move(e.name);
            e.name = old->second.name;
            e.parent_record = old->second.parent_record;
        }
    }
    // A notable sighting of the same file would meet its key here and give no row: it goes now.
    m_notable.forget(e.record_number, e.parent_record, e.name);
    if (!see(e)) return;
    const auto found = m_records.find(e.record_number);
    if (!found) return;
    const RecordFacts& record = found->facts;
    DeleteRow::Kind kind = DeleteRow::Kind::NotDeleted;
    // The journal wrote the reference while the file lived: its freed record carries the next number.
    if (!sequence_matches_freed_record(e.sequence_number, record.sequence_number, record.in_use))
        kind = DeleteRow::Kind::Reused;
    else if (!record.in_use && !record.is_directory)
        kind = DeleteRow::Kind::Full;
    m_pending.push_back(DeleteRow{std::move(e), std::move(recycle_name), kind, found->read_directly});
    if (m_pending.size() >= kDeleteBatch) build_delete_rows();
}

// Reads only what no other thread changes: the lookup's held entries, the maps of names, `again`.
std::optional<RecoverableFile> UsnAnalysis::delete_row(const DeleteRow& d, RecordRereader& again) const {
    const UsnEvent& e = d.event;
    std::optional<RecoverableFile> row;
    bool full = false;
    switch (d.kind) {
        case DeleteRow::Kind::Reused:
            row = build_usn_metadata_candidate(e, m_dir_names, kUsnReasonReused, latest_name(e.record_number));
            break;
        case DeleteRow::Kind::Full: {
            const MftEntry* entry =
                m_records.reads_again(e.record_number) ? again.read(e.record_number) : m_records.held(e.record_number);
            if (!entry) return std::nullopt;
            row = build_usn_candidate(e, *entry, m_dir_names, m_boot, latest_name(e.record_number));
            full = true;
            break;
        }
        case DeleteRow::Kind::NotDeleted:
            row = build_usn_metadata_candidate(e, m_dir_names, kUsnReasonNotDeleted, latest_name(e.record_number));
            break;
    }
    if (!row) return std::nullopt;
    if (full && d.read_directly) row->notes.emplace_back(kReadDirectlyNote);
    if (d.recycle_name)
        row->notes.push_back(fmt::format("The name in the USN delete event was the Recycle Bin temp name {}; restored "
                                         "to the name it had before entering the Recycle Bin",
                                         *d.recycle_name));
    return row;
}

void UsnAnalysis::build_delete_rows() {
    const size_t count = m_pending.size();
    if (count == 0) return;
    // Each row goes to the slot of its event, so the rows keep the journal's order whichever thread
    // builds them; events without a row leave their slot empty and the rest close up after.
    const size_t base = m_rows.size();
    m_rows.resize(base + count);
    std::vector<char> made(count, 0);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t shares = std::clamp<size_t>(count / kMinRowsPerThread, 1, std::min<size_t>(kMaxRowThreads, cores));
    const size_t per_share = (count + shares - 1) / shares;
    // Consecutive events in one share, so that its rereader meets neighbouring records in turn.
    const auto build_share = [&](size_t share) {
        RecordRereader again(m_source, m_boot, m_records.mft_runs(), m_stop);
        const size_t end = std::min(count, (share + 1) * per_share);
        for (size_t k = share * per_share; k < end; ++k) {
            made[k] = 0;
            if (auto row = delete_row(m_pending[k], again)) {
                m_rows[base + k] = std::move(*row);
                made[k] = 1;
            }
        }
    };
    // A share whose thread cannot start or fails is built here again.
    run_shares(shares, build_share);
    size_t kept = base;
    for (size_t k = 0; k < count; ++k) {
        if (!made[k]) continue;
        if (kept != base + k) m_rows[kept] = std::move(m_rows[base + k]);
        ++kept;
    }
    m_rows.resize(kept);
    m_pending.clear();
    // What the rows' building freed, and the notable sightings that moved to a smaller table, go
    // back as the rows take new memory (on their threads' own heaps, which cannot reuse it).
    m_rows_since_trim += count;
    if (m_rows_since_trim >= kRowsPerTrim) {
        give_freed_memory_back();
        m_rows_since_trim = 0;
    }
}

void UsnAnalysis::resolve_notable() {
    std::vector<const Notable*> order = m_notable.live();
    std::sort(order.begin(), order.end(), [](const Notable* a, const Notable* b) {
        if (a->event.time_ms != b->event.time_ms) return a->event.time_ms > b->event.time_ms;
        return a->ordinal < b->ordinal;
    });
    const size_t limit = m_full ? kUsnNotableLimitFull : kUsnNotableLimit;
    size_t made = 0;
    for (const Notable* n : order) {
        if (made >= limit) break;
        const UsnEvent& e = n->event;
        if (!see(e)) continue;
        std::string_view reason;
        const auto found = m_records.find(e.record_number);
        if (!found)
            reason = kUsnReasonUnreadable;
        else if (!sequence_matches_freed_record(e.sequence_number, found->facts.sequence_number, found->facts.in_use))
            reason = kUsnReasonReused;
        else
            continue;  // the file is in the current MFT under that number
        if (auto row = build_usn_metadata_candidate(e, m_dir_names, reason, latest_name(e.record_number))) {
            m_rows.push_back(std::move(*row));
            ++made;
        }
    }
}

UsnScan UsnAnalysis::run(const NamedStream& stream) {
    read_pass(stream, false, [this](UsnEvent&& e) { note_event(std::move(e)); });
    // Room for a row per deletion at once: growing a list of rows moves all of them while the old
    // block is still held. Pages of room that stay unused are never touched.
    m_rows.reserve(static_cast<size_t>(std::min<uint64_t>(m_delete_events + kUsnNotableLimitFull, kMaxReservedRows)) +
                   m_room_for_more);
    advise_large_pages(m_rows);
    // A delete event read twice (carried bytes) meets its own key in the seen set.
    m_seen.reserve(static_cast<size_t>(std::min<uint64_t>(m_delete_events, kMaxReservedRows)));
    read_pass(stream, true, [this](UsnEvent&& e) { resolve_delete(std::move(e)); });
    build_delete_rows();
    std::vector<DeleteRow>().swap(m_pending);
    resolve_notable();
    return UsnScan{std::move(m_rows), std::move(m_old_names)};
}

}  // namespace

UsnScan scan_usn_journal(const ScanSource& source, const NtfsBootSector& boot, std::span<const MftEntry> entries,
                         std::span<const DataRun> mft_runs, RecordLookup& records, const DirectoryNameMap& dir_names,
                         bool full_usn_scan, std::vector<std::string>& warnings, size_t room_for_more,
                         const StopFlag* stop) {
    const auto stream = find_usn_journal_stream(entries, source, boot, mft_runs);
    if (!stream) return {};
    UsnAnalysis analysis(source, boot, records, dir_names, full_usn_scan, room_for_more, warnings, stop);
    return analysis.run(*stream);
}

}  // namespace bcx
