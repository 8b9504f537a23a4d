// Reading the USN change journal: the "$J" stream of $UsnJrnl (with the pieces its extension records
// hold), which of its bytes to read (the live tail, up to a cap), chunked reads that carry the end of
// one chunk into the next, and the decoders of its V2 and V3 update records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/file_record.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint32_t kUsnReasonFileDelete = 0x200;
inline constexpr uint32_t kUsnReasonRenameOldName = 0x1000;
inline constexpr uint32_t kUsnReasonRenameNewName = 0x2000;
inline constexpr uint32_t kUsnAttributeDirectory = 0x10;

// Update records are at least this long and at most this long.
inline constexpr uint32_t kUsnMinRecordLength = 60;
inline constexpr uint32_t kUsnMaxRecordLength = 0x100000;
// One journal read, and the bytes of the previous buffer decoded again with the next one.
inline constexpr uint64_t kUsnChunkBytes = 4 * 1024 * 1024;
inline constexpr uint64_t kUsnCarryBytes = 64 * 1024;

struct UsnEvent {
    std::string name;
    uint64_t record_number = 0;  // low 48 bits of the file reference; never 0
    uint64_t parent_record = 0;  // low 48 bits of the parent reference; never 0
    int64_t time_ms = 0;         // Unix milliseconds; 0 for a time stamp before 1970
    uint32_t reason = 0;
    uint32_t attributes = 0;
    uint16_t sequence_number = 0;  // top 16 bits of the file reference; 0 when it carries none
    bool operator==(const UsnEvent&) const = default;
};

struct JournalReadSegment {
    uint64_t stream_offset = 0;  // position inside the "$J" stream
    uint64_t volume_offset = 0;  // as read_at takes it
    uint64_t length = 0;
    bool operator==(const JournalReadSegment&) const = default;
};

// Every valid update record of the buffer, in order. `base` is the stream position of the buffer's
// first byte; records start at stream positions that are multiples of 8. Positions that hold no
// valid record are stepped over 8 bytes at a time, so damaged stretches never stop the walk.
std::vector<UsnEvent> parse_usn_records(std::span<const uint8_t> buffer, uint64_t base);
// The same walk, keeping only deletions of files (not directories).
std::vector<UsnEvent> parse_usn_delete_records(std::span<const uint8_t> buffer, uint64_t base);

// The walk behind both decoders, handing each event to `emit` instead of building a list.
void decode_usn_records(std::span<const uint8_t> buffer, uint64_t base, bool deletes_only,
                        const std::function<void(UsnEvent&&)>& emit);

// The pieces as one stream: all runs, sorted by (vcn, byte offset with sparse last, length) and each
// distinct run once; the first resident value present; the largest size.
NamedStream merge_stream_pieces(std::string name, std::vector<NamedStream> pieces);

// The last `cap` bytes of the stream's allocated runs (its size when smaller), as reads in ascending
// stream order. Sparse runs give no read and do not count against the cap.
std::vector<JournalReadSegment> plan_journal_reads(const NtfsBootSector& boot, const NamedStream& stream,
                                                   uint64_t cap);

// The "$J" stream of the first entry named "$UsnJrnl", with the pieces kept in its extension records
// (read through `mft_runs`; a record that cannot be read, is no FILE record or carries another
// sequence number gives nothing). Nothing without such an entry or without any "$J" piece.
std::optional<NamedStream> find_usn_journal_stream(std::span<const MftEntry> entries, const ScanSource& source,
                                                   const NtfsBootSector& boot, std::span<const DataRun> mft_runs);

struct JournalReadFailure {
    uint64_t volume_offset = 0;
    uint64_t length = 0;
    CoreError error;
};

// Reads the segments in order, in chunks of at most 4 MiB, each decoded (every record, or deletions
// only) after the last 64 KiB of the previous buffer of its segment; hands every event to `handler`
// in buffer order, as it is decoded. A chunk that cannot be read is dropped with the carry before it,
// reported to `on_failure`, and the walk goes on with the next chunk. A record crossing from one
// segment into the next is not found. Once `stop` (may be null) is set no chunk is read: the walk ends.
void read_journal_chunks(const ScanSource& source, std::span<const JournalReadSegment> segments, bool deletes_only,
                         const std::function<void(UsnEvent&&)>& handler,
                         const std::function<void(const JournalReadFailure&)>& on_failure,
                         const StopFlag* stop = nullptr);

}  // namespace bcx
