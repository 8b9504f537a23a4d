// The two sinks of a running scan: progress, one update at a time, and partial reports.
// The back end implements both; the scan engine and its passes call them one call at a time, from
// the scan's thread or from a thread a pass hands its rows to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "records/records.h"

namespace bcx {

struct ProgressUpdate {
    ScanStepKey step_key = ScanStepKey::VolumeInfo;
    ScanStage stage = ScanStage::ReadingBootSector;
    uint64_t scanned_records = 0;              // units of the whole scan finished so far
    std::optional<uint64_t> total_records;     // the whole scan's total; absent only in the first report
    uint64_t step_scanned = 0;                 // work done within the step
    uint64_t step_total = 0;                   // the step's total; 0 marks the step skipped
    uint64_t discovered_files = 0;
    std::string message;
    bool operator==(const ProgressUpdate&) const = default;
};

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void report(ProgressUpdate update) = 0;
};

// What a pass gets for its progress reports: the sink and read access to three counters that the
// scan engine keeps (overall scanned units, overall total units, discovered files; the last is
// counted where the pass's rows are shown, which may be another thread).
struct ProgressContext {
    ProgressSink& sink;
    const uint64_t& scanned_records;
    const uint64_t& total_records;
    const std::atomic<uint64_t>& discovered_files;
};

// Hands a batch of rows to the scan engine while a pass runs (for partial reports only). Calls come
// one at a time, not always from the thread that runs the pass.
using RowBatchCallback = std::function<void(std::vector<RecoverableFile>)>;

// A batch whose rows are partly lent: rows the pass keeps for its own result are shown in partial
// reports where they are, not copied. Lent rows stay in place and unchanged for as long as `lender`
// lives, which the engine keeps while any report shows them.
struct RowBatch {
    std::vector<RecoverableFile> owned;
    // Every row in order: a lent row, or null for the next row of `owned`.
    std::vector<const RecoverableFile*> order;
    std::shared_ptr<const void> lender;

    size_t size() const { return order.size(); }
    bool empty() const { return order.empty(); }
    void add_owned(RecoverableFile row) {
        owned.push_back(std::move(row));
        order.push_back(nullptr);
    }
    void add_lent(const RecoverableFile& row) { order.push_back(&row); }
    // Every row as a value of its own, in order: owned rows moved, lent rows copied.
    std::vector<RecoverableFile> take_rows() && {
        std::vector<RecoverableFile> rows;
        rows.reserve(order.size());
        size_t next = 0;
        for (const RecoverableFile* row : order) rows.push_back(row ? *row : std::move(owned[next++]));
        return rows;
    }
};
using RowLendCallback = std::function<void(RowBatch)>;
// Bytes done and bytes to scan of a byte-range pass.
using ByteProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// A published report. Partial reports are published after every small batch, so they share the
// scan's rows instead of copying them, and the finalised list is built only when somebody reads it
// (once per published report, whichever thread asks first).
class PublishedReport {
public:
    virtual ~PublishedReport() = default;
    virtual const ScanReport& report() const = 0;
    // A report that finalises lazily: its rows in the order they joined, not yet finalised, valid
    // while the report lives. Nothing for a report that is complete.
    virtual std::optional<std::vector<const RecoverableFile*>> joined_rows() const { return std::nullopt; }
};

// A report that is already complete.
class ReadyReport final : public PublishedReport {
public:
    explicit ReadyReport(ScanReport r) : m_report(std::move(r)) {}
    const ScanReport& report() const override { return m_report; }

private:
    ScanReport m_report;
};

class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void publish(std::shared_ptr<const PublishedReport> report) = 0;
    // The scan is about to build its final report. A sink that lets go of every partial report it
    // holds (readers are then served by the final report) says so: the scan then waits a moment for
    // their last readers, so the rows can move into the final report instead of being copied.
    virtual bool release_partial_reports() { return false; }
};

}  // namespace bcx
