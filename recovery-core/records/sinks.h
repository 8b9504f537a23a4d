// The two sinks of a running scan: progress, one update at a time, and partial reports.
// The back end implements both; the scan engine and its passes call them from the scan's thread.
#pragma once

#include <cstdint>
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

class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void publish(ScanReport report) = 0;
};

}  // namespace bcx
