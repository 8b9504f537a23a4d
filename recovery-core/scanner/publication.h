// Partial reports while a scan runs. Rows are stored once, as shared immutable values; publishing a
// report records how many rows it holds and costs nothing per row already stored. The finalised list
// (filter, order, one row per key) is built only when a published report is read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/records.h"
#include "records/sinks.h"
#include "scanner/finalize.h"

namespace bcx {

// Append-only rows in blocks that never move: each batch handed in keeps its own vector, so storing
// it copies and moves no row and allocates nothing per row. A batch with lent rows keeps its lender
// and points at them where they are. The scan thread appends; readers of published reports read a
// prefix through pointers, valid as long as the store.
class RowStore {
public:
    // Stores the rows as one block and gives it.
    const std::vector<RecoverableFile>& append(std::vector<RecoverableFile> rows);
    // Stores the batch's own rows as one block and gives every row of the batch, in order.
    const std::vector<const RecoverableFile*>& append(RowBatch batch);
    size_t size() const;
    // The first `count` rows as pointers, appended to `out`.
    void append_pointers(size_t count, std::vector<const RecoverableFile*>& out) const;
    // Moves rows of this store out, in the order given (distinct pointers into it), and leaves the
    // store spent; only for a store that nobody else reads and that holds no lent rows.
    std::vector<RecoverableFile> take(const std::vector<const RecoverableFile*>& order);
    bool holds_lent_rows() const;

private:
    // A block's rows stay where they are when the list of blocks grows: moving a vector keeps its buffer.
    struct Block {
        std::vector<RecoverableFile> rows;
        std::vector<const RecoverableFile*> order;  // empty: `rows` in their order
        std::shared_ptr<const void> lender;
    };
    mutable std::mutex m_mutex;
    std::vector<Block> m_blocks;
    size_t m_size = 0;
};

// What every report of one scan shares.
struct ReportHeader {
    std::string id;  // "scan-{started_ms}"
    VolumeInfo volume;
    ScanOptions options;
    int64_t started_ms = 0;
    std::optional<NtfsBootSummary> boot_sector;
};

// The scan's accepted rows and, while a pass runs, the rows that pass has handed over so far.
class ScanRows {
public:
    explicit ScanRows(std::shared_ptr<const ReportHeader> header);

    // Rows that joined the results (already filtered and amended by the driver). `all_kept`: the
    // caller knows the path classification keeps every row, which is then not asked again.
    void commit(std::vector<RecoverableFile> rows, bool all_kept = false);
    // A pass's batch rows, shown in partial reports until the pass ends.
    void add_pass_rows(std::vector<RecoverableFile> rows);
    void add_pass_rows(RowBatch batch);
    void end_pass();

    // Committed MFT-slack rows, the only accepted rows that new rows are matched against (scan
    // thread only); kept as rows are committed so a batch does not walk every row so far.
    const std::vector<const RecoverableFile*>& slack_candidates() const { return m_slack_candidates; }
    size_t committed_count() const { return m_committed->size(); }
    // Every committed row (scan thread only).
    std::vector<const RecoverableFile*> committed_rows() const;
    // The committed rows the path classification keeps: those a report lists (scan thread only).
    std::vector<const RecoverableFile*> kept_committed_rows() const;
    // Rows a finalised report of everything so far would hold.
    size_t finalized_count() const { return m_committed_keys.size() + m_pass_keys.size(); }

    // Publishes the current state with these warnings; gives the finalised row count.
    size_t publish(ReportSink& sink, const std::vector<std::string>& warnings) const;
    // The complete, finalised report at the end of the scan; nothing may be added after it. Once the
    // final order is known, `before_taking` (if set) may let go of partial reports and gives how
    // long to wait for their last readers. The rows are then moved out of the store when no partial
    // report shows them any more, else copied, so a partial report still read keeps its rows.
    ScanReport final_report(std::vector<std::string> warnings, int64_t completed_ms,
                            const std::function<std::chrono::milliseconds()>& before_taking = nullptr);

    const ReportHeader& header() const { return *m_header; }

private:
    // Counts the keys of the stored rows the path classification keeps (keys name the rows, which
    // never move) and gives each row's classification.
    static std::vector<char> count_keys(std::span<const RecoverableFile* const> stored_rows, DuplicateKeyCount& keys,
                                        const DuplicateKeyCount* exclude, bool all_kept = false);

    std::shared_ptr<const ReportHeader> m_header;
    std::shared_ptr<RowStore> m_committed;
    std::shared_ptr<RowStore> m_pass;
    DuplicateKeyCount m_committed_keys;
    // The path classification of each committed row, in store order: rows do not change once
    // committed, so the final report need not classify them again.
    std::vector<char> m_committed_kept;
    DuplicateKeyCount m_pass_keys;  // keys of pass rows not among the committed ones
    std::vector<const RecoverableFile*> m_slack_candidates;
};

// Builds a finalised report from copies of the rows; used by the lazy partial reports and by tests.
ScanReport build_finalized_report(const ReportHeader& header, const std::vector<const RecoverableFile*>& rows,
                                  std::vector<std::string> warnings,
                                  std::optional<int64_t> completed_ms);

}  // namespace bcx
