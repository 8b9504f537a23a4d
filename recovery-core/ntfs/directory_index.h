// Directory index remnants: $FILE_NAME keys left in the unused tail of $INDEX_ROOT values and "INDX"
// records after children were removed, and the rows built from them. Only the node slack is read;
// the live entries of a node are the directory's present children and never give a row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ntfs/candidates.h"
#include "ntfs/file_record.h"
#include "records/records.h"

namespace bcx {

struct IndexEntry {
    std::string name;
    uint64_t record_number = 0;  // low 48 bits of the entry's file reference
    uint64_t parent_record = 0;  // low 48 bits of the key's parent reference
    uint64_t allocated_size = 0;
    uint64_t data_size = 0;
    int64_t created_ms = 0;
    int64_t modified_ms = 0;
    int64_t accessed_ms = 0;
    uint32_t flags = 0;
    // The file reference's sequence number: tells whether the record still holds the listed file.
    uint16_t sequence_number = 0;
    bool operator==(const IndexEntry&) const = default;
};

// File attribute directory bit together with the $FILE_NAME index-present bit.
inline constexpr uint32_t kIndexDirectoryMask = 0x10000010;

// A $FILE_NAME key (the span is the key, its size the key length). Nothing when shorter than 66
// bytes, the name is empty, does not fit, or decodes to "" or ".".
std::optional<IndexEntry> decode_index_key(uint64_t record_number, std::span<const uint8_t> key,
                                           uint16_t sequence_number = 0);

// The index entry at `offset`, its header and key both ending at or before `end` and the buffer end.
std::optional<IndexEntry> decode_index_entry(std::span<const uint8_t> buffer, size_t offset, size_t end);

// Keys in the slack from `start` (8-byte steps) whose parent is `directory_record`; one per name
// ignoring ASCII case, the lowest position winning.
std::vector<IndexEntry> carve_index_node_slack(std::span<const uint8_t> buffer, uint64_t directory_record,
                                               size_t start);

// One "INDX" record, exactly one index record long. The update sequence is put back stride by
// stride: strides after a torn one are carved as they are.
std::vector<IndexEntry> parse_index_record(std::span<uint8_t> record, uint64_t directory_record);

// The $INDEX_ROOT value (value start to attribute end).
std::vector<IndexEntry> parse_index_root(std::span<const uint8_t> value, uint64_t directory_record);

// Quality of data taken from a deleted record `r` for a row of `size` bytes, before any cap.
RecoveryQuality deleted_stream_quality(const MftEntry& r, uint64_t size);

// Quality, then notes, of a row whose data come from the deleted record `r` (quality rule, the
// "no data" note, r's notes, and the short-data cap: data covering fewer bytes than the size is
// never Excellent).
void take_deleted_stream(RecoverableFile& row, const MftEntry& r);

// The row of one remnant. `referenced`, when given, is the record the entry's file reference names.
RecoverableFile build_index_candidate(uint64_t directory_record, const IndexEntry& entry,
                                      const MftEntry* referenced, const DirectoryNameMap& map);

}  // namespace bcx
