// The current MFT read and decoded ahead of the scan that files its records: worker threads each take
// a chunk of records, read it through the $MFT runs (record by record when the chunk read fails) and
// parse it; the caller gets the chunks back in record order, a bounded number ahead. Only reading and
// parsing happen on the workers; everything the caller does with the records stays on its thread.
// Once the scan is stopped no worker starts another read: a failing disk may take seconds over each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/file_record.h"
#include "ntfs/record_lookup.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// Records per chunk: one read of 256 records, small enough that a few chunks in flight per worker
// cost little memory.
inline constexpr uint64_t kMftChunkRecords = 256;

struct ReadRecord {
    uint64_t number = 0;
    bool readable = false;
    bool parsed = false;            // the bytes were a FILE record that decoded
    std::optional<MftEntry> entry;  // the decoded record, unless the preparer put something smaller in its place
    std::vector<uint8_t> bytes;     // the repaired record, kept only for directories in use (their slack is searched)
    // What a preparer may keep instead of the entry: a finished row, or the parent of a live file.
    std::optional<OpenPathRow> row;
    // The row's $FILE_NAME times, which the row itself may not show (its times come from
    // $STANDARD_INFORMATION when the record has one).
    int64_t row_name_created_ms = 0;
    int64_t row_name_modified_ms = 0;
    std::optional<uint64_t> live_parent;
    RecordFacts facts;  // set by the preparer, whatever it keeps
};

// Runs on the worker threads after a record was decoded; may only touch that record.
using RecordPreparer = std::function<void(ReadRecord&)>;

struct RecordChunk {
    uint64_t first = 0;
    std::vector<ReadRecord> records;
    uint64_t readable = 0;
    std::optional<CoreError> read_error;  // why the chunk could not be read in one piece
    std::vector<std::string> skipped;     // one text per run of unreadable records
    // The stop came before every record was tried: the chunk is incomplete, and the records left
    // untried are not known to be unreadable.
    bool stopped = false;
};

// "MFT record {} could not be read and was skipped: {}" / "MFT records {} to {} could not be read and
// were skipped: {}".
std::string unreadable_records_text(uint64_t first, uint64_t last, const CoreError& error);

// One chunk, read, parsed and prepared on the calling thread. `storage` is reused for the records.
// No read is made once `stop` (may be null) is set.
RecordChunk read_record_chunk(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                              uint64_t first, uint64_t count, std::vector<uint8_t>& buffer,
                              const RecordPreparer& prepare = {}, std::vector<ReadRecord> storage = {},
                              const StopFlag* stop = nullptr);

// A chunk whose records [first, first + count) were all lost to `what`: each is unreadable, the read
// error says why and one skipped text covers them.
RecordChunk failed_chunk(uint64_t first, uint64_t count, std::vector<ReadRecord> storage, const char* what);

class MftRecordReader {
public:
    // `workers` 0 reads on the caller's thread. The boot sector must have passed check_ntfs_geometry.
    // With `stop` (may be null) set, chunks come back stopped instead of read.
    MftRecordReader(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                    unsigned workers, RecordPreparer prepare = {}, uint64_t chunk_records = kMftChunkRecords,
                    const StopFlag* stop = nullptr);
    ~MftRecordReader();
    MftRecordReader(const MftRecordReader&) = delete;
    MftRecordReader& operator=(const MftRecordReader&) = delete;

    // From now on, records [first, first + count); chunks of an earlier range not taken are dropped.
    void start(uint64_t first, uint64_t count);
    // The next chunk of the range in record order; nothing once the range is done.
    std::optional<RecordChunk> next();
    // A chunk the caller is done with; its storage serves a later chunk.
    void give_back(RecordChunk&& chunk);

    unsigned workers() const { return static_cast<unsigned>(m_threads.size()); }

private:
    void work();
    RecordChunk guarded_chunk(uint64_t first, uint64_t count, std::vector<uint8_t>& buffer,
                              std::vector<ReadRecord> storage);
    uint64_t chunk_count_locked() const;

    const ScanSource& m_source;
    const NtfsBootSector& m_boot;
    std::span<const DataRun> m_mft_runs;
    RecordPreparer m_prepare;
    uint64_t m_chunk_records;
    const StopFlag* m_stop;
    uint64_t m_window = 1;  // chunks read ahead of the caller

    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_chunk_ready;
    uint64_t m_range_first = 0;
    uint64_t m_range_count = 0;
    uint64_t m_generation = 0;
    uint64_t m_next_to_take = 0;
    uint64_t m_next_to_hand = 0;
    bool m_stopping = false;
    bool m_caller_waiting = false;
    std::map<uint64_t, RecordChunk> m_ready;
    // Record storage of handed-back chunks: fresh blocks of this size would each be new zeroed pages.
    std::vector<std::vector<ReadRecord>> m_spare;
    std::vector<uint8_t> m_inline_buffer;
    std::vector<std::thread> m_threads;
};

}  // namespace bcx
