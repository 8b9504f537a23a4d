// One FILE record of the MFT, decoded: header flags, the kept file name, times, the unnamed and named
// data streams with their runs, the attribute list, the directory index attributes and the notes
// raised while decoding. Pure functions over the caller's bytes; nothing here reads the volume.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ntfs/attribute_list.h"
#include "ntfs/boot_sector.h"
#include "records/byte_reader.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// A run whose LCN went below zero: the record keeps its row, that part of the stream reads as zeros.
inline constexpr const char* kRunsBeforeVolumeNote =
    "NTFS data runs place part of the stream before the volume start; that part cannot be read and is "
    "recovered as zeros";

inline constexpr uint64_t kRootDirectoryRecord = 5;
inline constexpr uint32_t kDefaultIndexRecordSize = 4096;

struct EntryTimes {
    int64_t created_ms = 0;
    int64_t modified_ms = 0;
    int64_t accessed_ms = 0;
    bool operator==(const EntryTimes&) const = default;
};

struct FileNameInfo {
    std::string name;
    uint64_t parent_record = 0;  // low 48 bits of the parent reference
    uint64_t allocated_size = 0;
    uint64_t data_size = 0;
    int64_t created_ms = 0;
    int64_t modified_ms = 0;
    int64_t accessed_ms = 0;
    uint32_t flags = 0;       // file attribute flags (0x10000000 directory index, 0x10 directory)
    uint8_t name_space = 0;   // 0 POSIX, 1 Win32, 2 DOS (8.3), 3 Win32 and DOS in one name
    bool operator==(const FileNameInfo&) const = default;
};

struct NamedStream {
    std::string name;
    std::vector<DataRun> data_runs;                     // empty for a resident stream
    std::optional<std::vector<uint8_t>> resident_data;  // absent for a non-resident stream
    uint64_t size = 0;
    bool operator==(const NamedStream&) const = default;
};

struct IndexRoot {
    std::vector<uint8_t> bytes;  // from the value start to the end of the attribute
    uint32_t index_record_size = kDefaultIndexRecordSize;
    bool operator==(const IndexRoot&) const = default;
};

struct MftEntry {
    uint64_t record_number = 0;
    uint16_t sequence_number = 0;
    bool in_use = false;
    bool is_directory = false;
    std::optional<EntryTimes> standard_times;
    std::optional<FileNameInfo> file_name;
    std::vector<DataRun> data_runs;  // every non-resident unnamed $DATA, in attribute order
    uint64_t data_size = 0;
    std::optional<std::vector<uint8_t>> resident_data;
    bool compressed = false;
    bool encrypted = false;
    bool sparse = false;
    uint16_t compression_unit_exponent = 0;
    std::vector<NamedStream> streams;
    std::vector<AttributeListEntry> attribute_list;
    std::vector<DataRun> attribute_list_runs;
    uint64_t attribute_list_size = 0;
    std::optional<IndexRoot> index_root;
    std::vector<DataRun> index_allocation_runs;
    uint64_t index_allocation_size = 0;
    std::vector<std::string> notes;
    bool operator==(const MftEntry&) const = default;
};

// No entry for fewer than 48 bytes or a buffer without the "FILE" magic; otherwise the update
// sequence fixup is applied in place (its error is returned) and the attributes decoded. The buffer
// length is the record size.
Result<std::optional<MftEntry>, CoreError> parse_file_record(std::span<uint8_t> record, uint64_t record_number,
                                                             const NtfsBootSector& boot);

// The header and attribute walk over a record whose fixup is done. The walk ends at the record's
// bytes-in-use value when that lies inside the buffer, else at the buffer end. No entry when the
// first attribute offset is at or past the buffer end.
Result<std::optional<MftEntry>, CoreError> decode_attributes(std::span<const uint8_t> record,
                                                             uint64_t record_number, uint16_t bytes_per_sector,
                                                             uint8_t sectors_per_cluster);

// A copy of the resident value of the attribute at `attribute_offset`. "unexpected end of
// structure" when the header up to offset 22 does not fit; "resident data exceeds record" when the
// value does not end inside the record and inside its attribute.
Result<std::vector<uint8_t>, CoreError> read_resident_value(std::span<const uint8_t> record,
                                                            size_t attribute_offset);

// A $FILE_NAME value (at least 66 bytes, a name that fits, decodes non-empty and is not ".").
std::optional<FileNameInfo> parse_file_name_value(std::span<const uint8_t> value);

// The entry's index record size when above 4096, else 4096.
uint64_t index_record_size_of(const MftEntry& entry);

// Where the unused tail (slack) of a FILE record begins: the bytes-in-use value when it lies in
// 1..length, else the end of the attribute chain. Never fails.
size_t record_used_end(std::span<const uint8_t> record);

}  // namespace bcx
