#include "ntfs/metadata_scan.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "ntfs/attribute_list_reassembly.h"
#include "ntfs/candidates.h"
#include "ntfs/directory_index_pass.h"
#include "ntfs/file_record.h"
#include "ntfs/logfile_scanner.h"
#include "ntfs/mft_access.h"
#include "ntfs/mft_record_reader.h"
#include "ntfs/names.h"
#include "ntfs/record_lookup.h"
#include "ntfs/record_slack.h"
#include "ntfs/recycle_bin.h"
#include "ntfs/usn_analysis.h"
#include "ntfs/usn_names.h"
#include "records/ascii_text.h"
#include "records/byte_reader.h"
#include "records/elapsed_time.h"
#include "records/freed_memory.h"
#include "records/job_thread.h"
#include "records/large_pages.h"
#include "records/thread_shares.h"

namespace bcx {

namespace {

using Clock = std::chrono::steady_clock;

// Workers that read and parse the MFT ahead of the scan.
constexpr unsigned kMaxReadWorkers = 4;
constexpr std::string_view kRecycleBinFolder = "$Recycle.Bin";

// Facts reserved up front, so the list never has to move to a larger block; little enough that an
// implausible record count cannot ask for a huge one.
constexpr uint64_t kReservedRecords = 1 << 20;

// Rows of plain deleted files per block of their store.
constexpr size_t kDeletedRowsPerBlock = 4096;

// Blocks of deleted rows per thread that copies them into the final list.
constexpr size_t kDeletedBlocksPerShare = 1;

// Rows a step hands over early at a time.
constexpr size_t kCopyBatchRows = 4096;
// Items of step 1 handed to the row thread at once: few enough to keep it busy, many enough that
// handing them over costs nothing beside them.
constexpr size_t kRowItemsPerBatch = 512;

// The most of $LogFile step 3 reads, and the largest single read.
constexpr uint64_t kLogFileBudget = 512ull * 1024 * 1024;
constexpr uint64_t kLogFileReadPiece = 1024 * 1024;

// An in-use file that gives no row unless it lies in a folder moved to the Recycle Bin; its record is
// read again in that rare case instead of keeping every live file whole until the end.
struct LiveFile {
    uint64_t record_number = 0;
    uint64_t parent_record = 0;
};

// Memory of its own from the system for each block, so that a freed block goes back at once: from
// malloc it would stay held (its threshold for that rises with the first large block freed) and be
// counted again while the final list, which takes the rows block by block, fills.
template <class T>
struct MappedBlocks {
    using value_type = T;
    MappedBlocks() = default;
    template <class U>
    MappedBlocks(const MappedBlocks<U>&) noexcept {}
    T* allocate(size_t n) {
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedBlocks<U>&) const noexcept {
        return true;
    }
};
using DeletedRowBlock = std::vector<RecoverableFile, MappedBlocks<RecoverableFile>>;

// The two $FILE_NAME times of a plain deleted file, which its row may not show.
struct NameTimes {
    int64_t created_ms = 0;
    int64_t modified_ms = 0;
};

// The rows of plain deleted files, in record order, in blocks that never move: partial reports can
// show them where they are while the scan goes on adding rows. Beside each row, the key that step 5
// compares with slack names, until it is done with them.
class DeletedRows {
public:
    const RecoverableFile& push_back(RecoverableFile&& row, SlackNameKey key) {
        if (m_blocks.empty() || m_blocks.back().size() == kDeletedRowsPerBlock) {
            m_blocks.emplace_back();
            m_blocks.back().reserve(kDeletedRowsPerBlock);
        }
        ++m_size;
        m_keys.push_back(key);
        return m_blocks.back().emplace_back(std::move(row));
    }
    size_t size() const { return m_size; }
    std::vector<DeletedRowBlock>& blocks() { return m_blocks; }
    const std::vector<DeletedRowBlock>& blocks() const { return m_blocks; }
    // Row i counts the rows of the blocks in order.
    const RecoverableFile& row(size_t i) const { return m_blocks[i / kDeletedRowsPerBlock][i % kDeletedRowsPerBlock]; }
    const SlackNameKey& key(size_t i) const { return m_keys[i]; }
    void drop_keys() { decltype(m_keys)().swap(m_keys); }

private:
    std::vector<DeletedRowBlock> m_blocks;
    // Mapped, like the blocks, so that it goes back at once when dropped.
    std::vector<SlackNameKey, MappedBlocks<SlackNameKey>> m_keys;
    size_t m_size = 0;
};

// Step 5's view of the records: whole entries through the lookup, and the two small tables the slack
// items need. Deleted records of their sizes are listed by keys (a deleted row's name and the times
// step 1 kept beside it), so that matching reads only a record whose key agrees. Whether a slack
// item's name lives on in its directory is settled for every item at once, in one pass over the live
// files in record order beside the facts that hold their names.
class ScanSlackRecords final : public SlackRecordSource {
public:
    ScanSlackRecords(RecordLookup& lookup, std::span<const RecordFacts> facts, const std::vector<MftEntry>& entries,
                     const std::vector<LiveFile>& live, const DeletedRows& deleted_rows,
                     const std::vector<SlackFileName>& names, const std::vector<SlackIndexEntry>& index_entries,
                     std::vector<std::string>& warnings)
        : m_lookup(lookup), m_entries(entries), m_deleted_rows(deleted_rows) {
        std::unordered_set<uint64_t> sizes;
        for (const SlackFileName& n : names) {
            ask_live(n.directory_record, n.file_name.name);
            sizes.insert(n.file_name.data_size);
            sizes.insert(std::max(n.file_name.allocated_size, n.file_name.data_size));
        }
        for (const SlackIndexEntry& e : index_entries) ask_live(e.directory_record, e.entry.name);
        settle_live_names(facts, entries, live);
        if (slack_listing_fits(deleted_rows.size(), entries.size())) {
            list_deleted(sizes);
        } else {
            warnings.emplace_back(kSlackListingTooLarge);
        }
    }

    const MftEntry* record(uint64_t n) override { return m_lookup.find(n) ? m_lookup.entry(n) : nullptr; }
    // Asked only about the items it was made with.
    bool is_live_name(uint64_t parent, const std::string& lower_name) override {
        std::string key;
        live_name_key(parent, lower_name, key);
        const auto it = m_live.find(key);
        return it != m_live.end() && it->second;
    }
    std::span<const Listed> deleted_of_size(uint64_t size) override {
        const auto it = m_by_size.find(size);
        return it == m_by_size.end() ? std::span<const Listed>{} : it->second;
    }
    uint64_t record_number_of(const Listed& listed) override {
        if (listed.at & kWholeEntry) return m_entries[listed.at & ~kWholeEntry].record_number;
        return *m_deleted_rows.row(listed.at).record_number;
    }

private:
    // `at` of a whole entry: its index among the entries, with this bit; else a deleted row's.
    static constexpr uint32_t kWholeEntry = static_cast<uint32_t>(kSlackListedIndexes);

    void ask_live(uint64_t parent, std::string_view name) {
        m_live_dirs.insert(parent);
        std::string key;
        live_name_key(parent, name, key);
        m_live.try_emplace(std::move(key), false);
    }

    void mark_live(uint64_t parent, std::string_view name, std::string& key) {
        if (!m_live_dirs.contains(parent)) return;
        live_name_key(parent, name, key);
        if (const auto it = m_live.find(key); it != m_live.end()) it->second = true;
    }

    // Live files and facts are both in record order: one walk gives each live file its name.
    void settle_live_names(std::span<const RecordFacts> facts, const std::vector<MftEntry>& entries,
                           const std::vector<LiveFile>& live) {
        std::string key;
        auto fact = facts.begin();
        for (const LiveFile& f : live) {
            while (fact != facts.end() && fact->record_number < f.record_number) ++fact;
            if (fact != facts.end() && fact->record_number == f.record_number && !fact->name.empty())
                mark_live(f.parent_record, fact->name, key);
        }
        for (const MftEntry& e : entries)
            if (e.in_use && e.file_name) mark_live(e.file_name->parent_record, e.file_name->name, key);
    }

    // Rows first, then whole entries merged in: each part is in record order already.
    void list_deleted(const std::unordered_set<uint64_t>& sizes) {
        for (size_t i = 0; i < m_deleted_rows.size(); ++i) {
            const RecoverableFile& row = m_deleted_rows.row(i);
            if (row.record_number && row.size != 0 && sizes.contains(row.size))
                m_by_size[row.size].push_back(Listed{m_deleted_rows.key(i), static_cast<uint32_t>(i)});
        }
        std::unordered_map<uint64_t, size_t> rows_listed;
        for (size_t j = 0; j < m_entries.size(); ++j) {
            const MftEntry& e = m_entries[j];
            if (e.in_use || e.is_directory) continue;
            const Listed listed{e.file_name ? slack_name_key(*e.file_name) : SlackNameKey{},
                                static_cast<uint32_t>(j) | kWholeEntry};
            const uint64_t name_size = e.file_name ? e.file_name->data_size : 0;
            for (uint64_t size : {name_size, e.data_size}) {
                if (size == 0 || !sizes.contains(size)) continue;
                auto& list = m_by_size[size];
                rows_listed.try_emplace(size, list.size());
                if (!list.empty() && list.back().at == listed.at) continue;  // its two sizes are one
                list.push_back(listed);
            }
        }
        const auto by_number = [this](const Listed& a, const Listed& b) {
            return record_number_of(a) < record_number_of(b);
        };
        for (const auto& [size, rows] : rows_listed) {
            auto& list = m_by_size[size];
            std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(rows), list.end(), by_number);
        }
    }

    RecordLookup& m_lookup;
    const std::vector<MftEntry>& m_entries;
    const DeletedRows& m_deleted_rows;
    std::unordered_set<uint64_t> m_live_dirs;
    std::unordered_map<std::string, bool> m_live;  // directory, '/', lower-cased name of each item: still there
    std::unordered_map<uint64_t, std::vector<Listed>> m_by_size;
};


// The fields build_ntfs_candidate reads, so an early row does not copy streams and index data.
MftEntry row_fields_of(const MftEntry& e) {
    MftEntry c;
    c.record_number = e.record_number;
    c.sequence_number = e.sequence_number;
    c.in_use = e.in_use;
    c.is_directory = e.is_directory;
    c.standard_times = e.standard_times;
    c.file_name = e.file_name;
    c.data_runs = e.data_runs;
    c.data_size = e.data_size;
    c.resident_data = e.resident_data;
    c.compressed = e.compressed;
    c.encrypted = e.encrypted;
    c.sparse = e.sparse;
    c.compression_unit_exponent = e.compression_unit_exponent;
    c.notes = e.notes;
    return c;
}

// A deleted file that no later step changes: its row can be built at once and only its path may
// still grow once the directories after it are known. Recycle Bin and metafile names ("$..."), and
// files with an attribute list or named streams, stay whole entries.
bool is_plain_deleted_file(const MftEntry& e) {
    return !e.in_use && !e.is_directory && e.file_name && !e.file_name->name.starts_with('$') &&
           e.attribute_list.empty() && e.attribute_list_runs.empty() && e.streams.empty();
}

// A free record that never held a file (or kept nothing of it) can give no row and feed no step.
bool is_blank_free_record(const MftEntry& e) {
    return !e.in_use && !e.is_directory && !e.file_name && e.data_size == 0 && e.data_runs.empty() &&
           (!e.resident_data || e.resident_data->empty()) && e.streams.empty() && e.attribute_list.empty() &&
           e.attribute_list_runs.empty();
}

// On the reader's threads: most records end here as a row or a live file's parent, so the scan's own
// thread never handles their whole entries. Whole entries stay for directories, metafiles and
// Recycle Bin files ("$..."), and deleted files that later steps change.
void prepare_record(ReadRecord& r, const NtfsBootSector& boot) {
    MftEntry& e = *r.entry;
    r.facts = facts_of(e);
    if (is_plain_deleted_file(e)) {
        r.row_name_created_ms = e.file_name->created_ms;
        r.row_name_modified_ms = e.file_name->modified_ms;
        // The scan's thread settles the path from the directories it knows.
        r.row = build_open_path_row(std::move(e), boot);
        r.entry.reset();
    } else if (e.in_use && !e.is_directory) {
        const bool metafile_name = e.file_name && e.file_name->name.starts_with('$');
        if (e.file_name && !metafile_name) r.live_parent = e.file_name->parent_record;
        // A live file in brief, or an extension record, which its owner reads when it needs it.
        if (!metafile_name) r.entry.reset();
    } else if (is_blank_free_record(e)) {
        r.entry.reset();
    }
}

void append_rows(std::vector<RecoverableFile>& to, std::vector<RecoverableFile>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    // The moved-from rows' block goes now, not at the end of the scan: it is as large as the rows.
    std::vector<RecoverableFile>().swap(from);
}

class MftScan {
public:
    MftScan(const ScanSource& source, const NtfsBootSector& boot, std::optional<uint64_t> record_cap,
            bool full_usn_scan, const StopFlag& stop, const ProgressContext& progress, const RowBatchCallback& flush,
            std::vector<std::string>& warnings, const RowLendCallback* lend)
        : m_source(source),
          m_boot(boot),
          m_record_cap(record_cap),
          m_full_usn_scan(full_usn_scan),
          m_stop(stop),
          m_progress(progress),
          m_flush(flush),
          m_lend(lend),
          m_warnings(warnings) {}

    Result<std::vector<RecoverableFile>, CoreError> run();

private:
    void set_up();
    Result<void, CoreError> read_current_mft();
    void file_record(ReadRecord& record);
    // Step 1's rows are settled and handed on by a thread of their own, in record order: what it
    // needs of each record goes to it in batches.
    struct NamedDirectory {
        uint64_t number = 0;
        DirectoryName name;
    };
    struct EarlyRow {
        RecoverableFile row;
    };
    struct DeletedFileRow {
        OpenPathRow open;
        NameTimes times;
    };
    struct HandOverMark {};
    using RowThreadItem = std::variant<NamedDirectory, DeletedFileRow, EarlyRow, HandOverMark>;
    void to_row_thread(RowThreadItem item);
    void post_row_items();
    void take_row_item(RowThreadItem& item);
    void finish_row_thread();
    void add_early_row(RecoverableFile row);
    void add_kept_deleted_row(RecoverableFile&& row, NameTimes times);
    void hand_over_pending();
    void hand_over_copy(const std::vector<RecoverableFile>& rows);
    void report_progress(uint64_t step_scanned, uint64_t step_total);
    void timing_line(Clock::time_point started, std::string_view text_after_elapsed, std::string_view step) const;
    std::pair<std::vector<RecoverableFile>, uint64_t> reassemble_and_collect_streams();
    std::vector<RecoverableFile> collect_final_rows(const RecycleBinIndex& index, const UsnNameMap& old_names,
                                                    std::vector<RecoverableFile> journal_rows, size_t other_rows);
    std::optional<RecoverableFile> collect_read_again(uint64_t record_number, const RecycleBinIndex& index,
                                                      const UsnNameMap& old_names);
    bool lies_in_recycled_folder(uint64_t parent_record) const;
    void take_deleted_rows(std::vector<RecoverableFile>& rows, const RecycleBinIndex& index,
                           const UsnNameMap& old_names);
    std::vector<RecoverableFile> scan_logfile();
    void carve_slack(const ReadRecord& record);

    const ScanSource& m_source;
    const NtfsBootSector& m_boot;
    std::optional<uint64_t> m_record_cap;
    bool m_full_usn_scan;
    const StopFlag& m_stop;
    const ProgressContext& m_progress;
    const RowBatchCallback& m_flush;
    const RowLendCallback* m_lend;
    std::vector<std::string>& m_warnings;

    uint64_t m_record_size = 0;
    uint64_t m_cap = 0;
    std::vector<DataRun> m_mft_runs;
    StepTimer m_timer;  // reads BCX_DEBUG_TIMING when the scan starts

    // The working sets of the MFT: whole entries (every record that later steps read or change),
    // in-use files in brief, and the rows of the other deleted files; each in record order.
    std::vector<MftEntry> m_entries;
    std::vector<LiveFile> m_live_files;
    // Lent to partial reports as they are: changed only through copies.
    std::shared_ptr<DeletedRows> m_deleted_rows = std::make_shared<DeletedRows>();
    // What steps 2 to 4 look up by record number: the facts of every record that parsed, in order.
    std::vector<RecordFacts> m_facts;
    std::optional<RecordLookup> m_records;
    DirectoryNameMap m_directory_names;
    RowBatch m_pending;
    uint64_t m_scanned = 0;
    uint64_t m_parsed = 0;
    // Without a "$Recycle.Bin" folder no record can lie inside the Recycle Bin.
    bool m_recycle_bin_seen = false;
    // What the slack of in-use directory records held, matched in step 5; the names already shown early.
    std::vector<SlackIndexEntry> m_slack_entries;
    std::vector<SlackFileName> m_slack_names;
    std::unordered_set<std::string> m_early_slack_keys;
    // The row thread's own copy of the directory names, as step 1's stood at each of its items.
    DirectoryNameMap m_row_thread_names;
    std::vector<RowThreadItem> m_row_items;
    // Last, so that it ends first: its running batch still uses the members above.
    std::optional<JobThread> m_row_thread;
};

void MftScan::set_up() {
    m_record_size = record_size_of(m_boot);
    if (m_record_cap) {
        m_cap = *m_record_cap;
    } else {
        auto count = mft_record_count(m_source, m_boot);
        m_cap = count.ok() ? count.value() : kDefaultMftRecordCount;
    }
    auto runs = read_mft_data_runs(m_source, m_boot);
    if (runs.ok()) {
        m_mft_runs = std::move(runs).value();
    } else {
        m_mft_runs = fallback_mft_runs(m_boot, saturating_mul(m_cap, m_record_size));
        // The stand-in run reaches as far as the cap asks; records past the volume's end cannot exist.
        const uint64_t volume_bytes = saturating_mul(m_boot.total_sectors, m_boot.bytes_per_sector);
        const uint64_t mft_offset = saturating_mul(m_boot.mft_lcn, cluster_size_of(m_boot));
        if (mft_offset < volume_bytes) m_cap = std::min(m_cap, (volume_bytes - mft_offset) / m_record_size);
    }
    // A cap beyond the MFT would make the last batch reach past the runs and fail as a whole. When
    // the runs deliver nothing at all, the first read fails and says why.
    const uint64_t covered = mft_records_covered(m_mft_runs, m_boot);
    if (covered > 0) m_cap = std::min(m_cap, covered);
}

void MftScan::report_progress(uint64_t step_scanned, uint64_t step_total) {
    m_progress.sink.report({.step_key = ScanStepKey::Metadata,
                            .stage = ScanStage::ReadingMft,
                            .scanned_records = m_progress.scanned_records,
                            .total_records = m_progress.total_records,
                            .step_scanned = step_scanned,
                            .step_total = step_total,
                            .discovered_files = m_progress.discovered_files.load(),
                            .message = fmt::format("Step 1: scanning current MFT metadata {} / {} records",
                                                   step_scanned, m_cap)});
}

void MftScan::timing_line(Clock::time_point started, std::string_view text_after_elapsed,
                          std::string_view step) const {
    m_timer.line(step, started, text_after_elapsed);
}

void MftScan::hand_over_pending() {
    if (m_pending.empty()) return;
    RowBatch batch = std::exchange(m_pending, {});
    if (m_lend) {
        batch.lender = m_deleted_rows;
        (*m_lend)(std::move(batch));
    } else {
        m_flush(std::move(batch).take_rows());
    }
}

void MftScan::hand_over_copy(const std::vector<RecoverableFile>& rows) {
    // In slices, so that a step with a row per deleted file never holds a second copy of them all.
    for (size_t at = 0; at < rows.size(); at += kCopyBatchRows) {
        const auto from = rows.begin() + static_cast<std::ptrdiff_t>(at);
        const auto n = static_cast<std::ptrdiff_t>(std::min(kCopyBatchRows, rows.size() - at));
        m_flush(std::vector<RecoverableFile>(from, from + n));
    }
}

void MftScan::to_row_thread(RowThreadItem item) {
    m_row_items.push_back(std::move(item));
    if (m_row_items.size() >= kRowItemsPerBatch) post_row_items();
}

void MftScan::post_row_items() {
    if (m_row_items.empty()) return;
    auto items = std::make_shared<std::vector<RowThreadItem>>(std::exchange(m_row_items, {}));
    m_row_items.reserve(kRowItemsPerBatch);
    m_row_thread->post([this, items] {
        for (RowThreadItem& item : *items) take_row_item(item);
    });
}

void MftScan::take_row_item(RowThreadItem& item) {
    if (auto* directory = std::get_if<NamedDirectory>(&item)) {
        m_row_thread_names[directory->number] = std::move(directory->name);
    } else if (auto* deleted = std::get_if<DeletedFileRow>(&item)) {
        // Built by a reader thread without directories: the path comes from the directories known
        // at its record. Directories with higher numbers are not known yet; the path is completed
        // again at the end.
        close_row_path(deleted->open, m_row_thread_names);
        add_kept_deleted_row(std::move(deleted->open.row), deleted->times);
    } else if (auto* early = std::get_if<EarlyRow>(&item)) {
        add_early_row(std::move(early->row));
    } else {
        hand_over_pending();
    }
}

void MftScan::finish_row_thread() {
    post_row_items();
    m_row_thread->drain();
    m_row_thread.reset();
    DirectoryNameMap().swap(m_row_thread_names);
}

void MftScan::add_early_row(RecoverableFile row) {
    m_pending.add_owned(std::move(row));
    if (m_pending.size() >= kEarlyRowBatch) hand_over_pending();
}

void MftScan::add_kept_deleted_row(RecoverableFile&& row, NameTimes times) {
    const SlackNameKey key = slack_name_key(row.name, times.created_ms, times.modified_ms);
    m_pending.add_lent(m_deleted_rows->push_back(std::move(row), key));
    if (m_pending.size() >= kEarlyRowBatch) hand_over_pending();
}

void MftScan::file_record(ReadRecord& record) {
    if (!record.parsed) return;
    ++m_parsed;
    m_facts.push_back(std::move(record.facts));
    if (record.row) {
        to_row_thread(DeletedFileRow{std::move(*record.row),
                                     NameTimes{record.row_name_created_ms, record.row_name_modified_ms}});
        return;
    }
    if (record.live_parent) {
        m_live_files.push_back(LiveFile{record.number, *record.live_parent});
        return;
    }
    if (!record.entry) return;
    MftEntry e = std::move(*record.entry);
    if (e.is_directory) {
        if (e.file_name) {
            if (ascii_iequals(e.file_name->name, kRecycleBinFolder)) m_recycle_bin_seen = true;
            DirectoryName name{e.file_name->name, e.file_name->parent_record};
            m_directory_names[record.number] = name;
            to_row_thread(NamedDirectory{record.number, std::move(name)});
        }
        if (e.in_use) carve_slack(record);
    } else if (!e.in_use && !name_has_prefix(e, "$I") && !name_has_prefix(e, "$R")) {
        auto row = build_ntfs_candidate(row_fields_of(e), m_boot, m_directory_names, DiscoverySource::Mft,
                                        std::nullopt, std::nullopt);
        if (row) to_row_thread(EarlyRow{std::move(*row)});
    }
    m_entries.push_back(std::move(e));
}

void MftScan::carve_slack(const ReadRecord& record) {
    if (record.bytes.empty()) return;
    RecordSlack slack = carve_directory_record(record.bytes, record.number);
    for (SlackFileName& item : slack.file_names) {
        const FileNameInfo& f = item.file_name;
        if (is_plausible_slack_file_name(m_boot, f.name, f.flags, f.allocated_size) &&
            m_early_slack_keys
                .insert(fmt::format("{}/{}/{}/{}", ascii_lower(f.name), record.number, f.data_size, f.modified_ms))
                .second)
            to_row_thread(EarlyRow{build_slack_candidate(record.number, f, nullptr, SlackMatch::None,
                                                         m_directory_names, item.slack_offset)});
        m_slack_names.push_back(std::move(item));
    }
    for (SlackIndexEntry& item : slack.index_entries) m_slack_entries.push_back(std::move(item));
}

Result<void, CoreError> MftScan::read_current_mft() {
    const uint64_t per_batch = std::max<uint64_t>(1, kMftBatchBytes / m_record_size);
    // One entry per parsed record: reserved, so the list never holds twice its size while it grows.
    m_facts.reserve(std::min(m_cap, kReservedRecords));
    m_row_thread.emplace();
    m_row_items.reserve(kRowItemsPerBatch);
    const unsigned cores = std::thread::hardware_concurrency();
    MftRecordReader reader(m_source, m_boot, m_mft_runs, cores >= 2 ? std::min(cores, kMaxReadWorkers) : 0,
                           [this](ReadRecord& r) { prepare_record(r, m_boot); }, kMftChunkRecords, &m_stop);

    for (uint64_t start = 0; start < m_cap;) {
        if (m_stop.is_stop_requested()) return err(CoreError::stopped());
        const uint64_t n = std::min(m_cap - start, per_batch);
        reader.start(start, n);
        std::optional<CoreError> read_error;
        std::vector<std::string> skipped;
        while (auto chunk = reader.next()) {
            if (chunk->stopped) return err(CoreError::stopped());
            if (chunk->read_error && !read_error) read_error = std::move(chunk->read_error);
            for (std::string& text : chunk->skipped) skipped.push_back(std::move(text));
            for (ReadRecord& record : chunk->records) {
                if (record.readable) m_scanned = record.number + 1;
                if (record.number % kMftProgressInterval == 0) {
                    to_row_thread(HandOverMark{});
                    post_row_items();
                    report_progress(std::min(m_cap, record.number + 1), m_cap);
                }
                if (record.readable) file_record(record);
            }
            reader.give_back(std::move(*chunk));
        }
        // Not one record readable from the start: the MFT cannot be read at all.
        if (read_error && m_scanned == 0) return err(std::move(*read_error));
        for (std::string& text : skipped) m_warnings.push_back(std::move(text));
        start += n;
    }
    return {};
}

std::pair<std::vector<RecoverableFile>, uint64_t> MftScan::reassemble_and_collect_streams() {
    std::vector<RecoverableFile> rows;
    uint64_t reassembled = 0;
    std::vector<uint8_t> record_buffer(m_record_size);
    for (MftEntry& e : m_entries) {
        if (e.is_directory || e.in_use) continue;
        if (reassemble_extension_runs(m_source, m_boot, m_mft_runs, e, record_buffer, &m_stop)) ++reassembled;
        for (RecoverableFile& row : ads_candidates(e, m_directory_names)) rows.push_back(std::move(row));
    }
    return {std::move(rows), reassembled};
}

std::optional<RecoverableFile> MftScan::collect_read_again(uint64_t record_number, const RecycleBinIndex& index,
                                                           const UsnNameMap& old_names) {
    if (m_stop.is_stop_requested()) return std::nullopt;  // the scan ends Stopped after this step
    std::vector<uint8_t> buffer(m_record_size);
    auto read = read_mft_record(m_source, m_boot, m_mft_runs, record_number, buffer);
    if (!read.ok()) {
        m_warnings.push_back(unreadable_records_text(record_number, record_number, read.error()));
        return std::nullopt;
    }
    if (!read.value()) return std::nullopt;
    return collect_recoverable_file(std::move(*read.value()), m_directory_names, index, old_names, m_boot);
}

bool MftScan::lies_in_recycled_folder(uint64_t parent_record) const {
    return m_recycle_bin_seen && recycle_folder_key_of_parent(parent_record, m_directory_names);
}

void MftScan::take_deleted_rows(std::vector<RecoverableFile>& rows, const RecycleBinIndex& index,
                                const UsnNameMap& old_names) {
    // Each deleted row gets its slot in the list at once, so that a few threads can fill them in
    // record order: copying the rows is most of the final step.
    std::vector<DeletedRowBlock>& blocks = m_deleted_rows->blocks();
    std::vector<size_t> block_slot(blocks.size());
    size_t slot = rows.size();
    for (size_t b = 0; b < blocks.size(); ++b) {
        block_slot[b] = slot;
        slot += blocks[b].size();
    }
    advise_large_pages(rows);
    rows.resize(slot);
    // A share that failed on its thread runs again: rows moved out of their blocks would be gone by
    // then, so only copies are shared.
    const size_t shares = m_lend ? share_count(blocks.size(), kDeletedBlocksPerShare) : 1;
    // Rows inside a folder moved to the Recycle Bin, whose records are read again afterwards.
    std::vector<std::vector<size_t>> read_again(shares);
    run_shares(shares, [&](size_t share) {
        read_again[share].clear();
        const size_t end = share_begin(blocks.size(), shares, share + 1);
        for (size_t b = share_begin(blocks.size(), shares, share); b < end; ++b) {
            size_t at = block_slot[b];
            for (RecoverableFile& row : blocks[b]) {
                RecoverableFile& out = rows[at];
                if (m_lend) out = row;
                else out = std::move(row);
                if (lies_in_recycled_folder(*out.parent_record)) read_again[share].push_back(at);
                else complete_row_path(out, m_directory_names);
                ++at;
            }
            if (!m_lend) DeletedRowBlock().swap(blocks[b]);
        }
    });
    // The reads and their warnings on this thread, in record order. Inside a folder moved to the
    // Recycle Bin the row takes the folder's original path: built again from its record, as the
    // whole entry would have been.
    for (const std::vector<size_t>& slots : read_again)
        for (size_t at : slots) {
            if (auto again = collect_read_again(*rows[at].record_number, index, old_names))
                rows[at] = std::move(*again);
            else
                complete_row_path(rows[at], m_directory_names);
        }
}

std::vector<RecoverableFile> MftScan::collect_final_rows(const RecycleBinIndex& index, const UsnNameMap& old_names,
                                                         std::vector<RecoverableFile> journal_rows,
                                                         size_t other_rows) {
    // Whole entries and live files, merged in record order.
    std::vector<RecoverableFile> whole_rows;
    size_t next_live = 0;
    auto live_files_before = [&](uint64_t record_number) {
        for (; next_live < m_live_files.size() && m_live_files[next_live].record_number < record_number; ++next_live)
            if (m_recycle_bin_seen && recycle_folder_key_of_parent(m_live_files[next_live].parent_record, m_directory_names))
                if (auto row = collect_read_again(m_live_files[next_live].record_number, index, old_names))
                    whole_rows.push_back(std::move(*row));
    };
    for (MftEntry& e : m_entries) {
        live_files_before(e.record_number);
        if (auto row = collect_recoverable_file(std::move(e), m_directory_names, index, old_names, m_boot))
            whole_rows.push_back(std::move(*row));
    }
    live_files_before(UINT64_MAX);
    std::vector<MftEntry>().swap(m_entries);
    std::vector<LiveFile>().swap(m_live_files);

    // The deleted rows are most of the list; the rest merges in. Rows lent to partial reports stay as
    // they were shown: the returned ones are copies. Rows never lent move, a block at a time.
    // They join the journal's rows in the journal's list, which has room for them: a second list
    // would hold every journal row twice until the first one goes.
    std::vector<RecoverableFile> rows = std::move(journal_rows);
    const size_t journal_count = rows.size();
    rows.reserve(journal_count + m_deleted_rows->size() + whole_rows.size() + other_rows);
    take_deleted_rows(rows, index, old_names);
    m_deleted_rows.reset();
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(journal_count);
    const auto middle = static_cast<std::ptrdiff_t>(rows.size());
    append_rows(rows, std::move(whole_rows));
    std::inplace_merge(first, rows.begin() + middle, rows.end(),
                       [](const RecoverableFile& a, const RecoverableFile& b) { return a.record_number < b.record_number; });
    // One row per record first, then the journal's.
    std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(journal_count), rows.end());
    return rows;
}

std::vector<RecoverableFile> MftScan::scan_logfile() {
    const auto log = std::find_if(m_entries.begin(), m_entries.end(), [](const MftEntry& e) {
        return e.record_number == 2 && e.file_name && e.file_name->name.size() == 8 &&
               ascii_iequals(e.file_name->name, "$LogFile");
    });
    if (log == m_entries.end()) return {};
    LogFileScanner scanner(m_boot, m_directory_names, m_facts, m_record_size);
    if (log->resident_data) {
        const auto& data = *log->resident_data;
        scanner.feed_logfile_pages(std::span<const uint8_t>(data).first(
            static_cast<size_t>(std::min<uint64_t>(data.size(), kLogFileBudget))));
        scanner.finish_logfile();
        return scanner.take_results();
    }
    const uint64_t cluster = cluster_size_of(m_boot);
    uint64_t budget = kLogFileBudget;
    std::vector<uint8_t> piece;
    for (const DataRun& run : log->data_runs) {
        if (scanner.result_count() >= kMaxLogFileResults || budget == 0) break;
        const uint64_t start = saturating_mul(run.vcn, cluster);
        uint64_t length = run.byte_len;
        if (log->data_size != 0) length = std::min(length, start < log->data_size ? log->data_size - start : 0);
        if (length == 0) continue;
        if (run.is_sparse()) {
            scanner.reposition(saturating_add(start, length));
            continue;
        }
        if (scanner.stream_position() != start) scanner.reposition(start);
        for (uint64_t done = 0; done < length;) {
            if (scanner.result_count() >= kMaxLogFileResults || budget == 0) break;
            const uint64_t n = std::min({length - done, budget, kLogFileReadPiece});
            piece.resize(static_cast<size_t>(n));
            const uint64_t at = saturating_add(*run.byte_offset, done);
            auto read = read_at(m_source, at, piece);
            if (!read.ok()) {
                m_warnings.push_back(fmt::format(
                    "$LogFile bytes at volume offset {} ({} bytes) could not be read; the rest of $LogFile was not "
                    "searched: {}",
                    at, n, core_error_display(read.error())));
                scanner.finish_logfile();
                return scanner.take_results();
            }
            budget -= n;
            scanner.feed_logfile_pages(piece);
            done += n;
        }
    }
    scanner.finish_logfile();
    return scanner.take_results();
}

Result<std::vector<RecoverableFile>, CoreError> MftScan::run() {
    BCX_TRY_VOID(check_ntfs_geometry(m_boot));
    set_up();

    // Step 1: the current MFT.
    auto started = Clock::now();
    BCX_TRY_VOID(read_current_mft());
    finish_row_thread();
    report_progress(std::min(m_cap, m_scanned), std::max<uint64_t>(m_cap, 1));
    hand_over_pending();
    timing_line(started, fmt::format(", scanned_records={}, parsed_records={}", m_scanned, m_parsed),
                "current MFT scan");

    m_records.emplace(m_source, m_boot, m_mft_runs, m_facts, m_entries, &m_stop);

    // Step 2: the USN change journal.
    started = Clock::now();
    // Room in the journal's list for the rows of step 8 that come from the MFT: at most one per
    // deleted row, whole entry, and live file read again.
    const size_t mft_rows = m_deleted_rows->size() + m_entries.size() + (m_recycle_bin_seen ? m_live_files.size() : 0);
    UsnScan usn = scan_usn_journal(m_source, m_boot, m_entries, m_mft_runs, *m_records, m_directory_names,
                                   m_full_usn_scan, m_warnings, mft_rows, &m_stop);
    // From here on a step that met the stop read only part of what it needed: its rows are not shown.
    BCX_TRY_VOID(ensure_not_stopped(m_stop));
    // What the journal's analysis held (its tables of seen and notable files) goes back before the
    // next steps take their own: kept by malloc it would stay counted while they run. Without a
    // journal there is nothing to give back, and the next steps would pay to fault the pages in again.
    if (!usn.rows.empty()) give_freed_memory_back();
    timing_line(started, fmt::format(", candidates={}, full_usn_scan={}", usn.rows.size(), m_full_usn_scan),
                "USN scan");
    hand_over_copy(usn.rows);

    // Step 3: $LogFile.
    started = Clock::now();
    std::vector<RecoverableFile> logfile_rows = scan_logfile();
    timing_line(started, fmt::format(", candidates={}", logfile_rows.size()), "$LogFile scan");
    BCX_TRY_VOID(ensure_not_stopped(m_stop));
    hand_over_copy(logfile_rows);

    // Step 4: directory indexes (the pass hands its rows over itself).
    started = Clock::now();
    std::vector<const RecoverableFile*> deleted_rows;
    deleted_rows.reserve(m_deleted_rows->size());
    for (const DeletedRowBlock& block : m_deleted_rows->blocks())
        for (const RecoverableFile& row : block) deleted_rows.push_back(&row);
    std::vector<RecoverableFile> index_rows = scan_directory_indexes(m_source, m_boot, m_entries, m_directory_names,
                                                                     *m_records, m_flush, deleted_rows, &m_stop);
    std::vector<const RecoverableFile*>().swap(deleted_rows);
    timing_line(started, fmt::format(", candidates={}", index_rows.size()), "directory index scan");
    BCX_TRY_VOID(ensure_not_stopped(m_stop));

    // Step 5: slack of directory records.
    started = Clock::now();
    std::vector<RecoverableFile> slack_rows;
    if (!m_slack_names.empty() || !m_slack_entries.empty()) {
        ScanSlackRecords records(*m_records, m_facts, m_entries, m_live_files, *m_deleted_rows, m_slack_names,
                                 m_slack_entries, m_warnings);
        slack_rows = carve_index_entries_from_slack(m_boot, m_slack_names, m_slack_entries, records, m_directory_names);
    }
    timing_line(started, fmt::format(", candidates={}", slack_rows.size()), "MFT slack scan");
    BCX_TRY_VOID(ensure_not_stopped(m_stop));
    hand_over_copy(slack_rows);
    // Steps 2 to 5 were the only readers of the record lookup and the slack items: they go before
    // the final rows are gathered, the scan's largest moment.
    m_records.reset();
    std::vector<RecordFacts>().swap(m_facts);
    std::vector<SlackFileName>().swap(m_slack_names);
    std::vector<SlackIndexEntry>().swap(m_slack_entries);
    std::unordered_set<std::string>().swap(m_early_slack_keys);
    m_deleted_rows->drop_keys();

    // Step 6: runs kept in extension records, and alternate data streams.
    started = Clock::now();
    auto [ads_rows, reassembled] = reassemble_and_collect_streams();
    BCX_TRY_VOID(ensure_not_stopped(m_stop));
    hand_over_copy(ads_rows);
    timing_line(started, fmt::format(", records={}", reassembled), "attribute list reassembly");

    // Step 7: the Recycle Bin's "$I" files.
    started = Clock::now();
    const RecycleBinIndex recycle_index = build_recycle_bin_index(m_source, m_entries, m_warnings, &m_stop);
    timing_line(started, fmt::format(", entries={}", recycle_index.size()), "recycle metadata");
    BCX_TRY_VOID(ensure_not_stopped(m_stop));

    // Step 8: the final rows.
    started = Clock::now();
    const size_t other_rows = logfile_rows.size() + index_rows.size() + slack_rows.size() + ads_rows.size();
    const size_t journal_rows = usn.rows.size();
    std::vector<RecoverableFile> rows =
        collect_final_rows(recycle_index, usn.old_names, std::move(usn.rows), other_rows);
    const size_t one_row_per_record = rows.size() - journal_rows;
    append_rows(rows, std::move(logfile_rows));
    append_rows(rows, std::move(index_rows));
    append_rows(rows, std::move(slack_rows));
    append_rows(rows, std::move(ads_rows));
    keep_last_row_per_id(rows, one_row_per_record);
    timing_line(started, fmt::format(", files={}", rows.size()), "collect final metadata");
    BCX_TRY_VOID(ensure_not_stopped(m_stop));
    return rows;
}

}  // namespace

Result<std::vector<RecoverableFile>, CoreError> scan_mft(const ScanSource& source, const NtfsBootSector& boot,
                                                         std::optional<uint64_t> record_cap, bool full_usn_scan,
                                                         const StopFlag& stop, const ProgressContext& progress,
                                                         const RowBatchCallback& flush,
                                                         std::vector<std::string>& warnings,
                                                         const RowLendCallback* lend) {
    MftScan scan(source, boot, record_cap, full_usn_scan, stop, progress, flush, warnings, lend);
    return scan.run();
}

void keep_last_row_per_id(std::vector<RecoverableFile>& rows, size_t distinct_until) {
    distinct_until = std::min(distinct_until, rows.size());
    if (distinct_until == rows.size()) return;
    // The last position of every id after the distinct part.
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = distinct_until; i < rows.size(); ++i) last[rows[i].id] = i;
    std::vector<bool> dropped(rows.size(), false);
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto found = last.find(rows[i].id);
        if (found != last.end() && found->second != i) dropped[i] = any = true;
    }
    if (!any) return;
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (!dropped[i]) {
            if (out != i) rows[out] = std::move(rows[i]);
            ++out;
        }
    rows.resize(out);
}

}  // namespace bcx
