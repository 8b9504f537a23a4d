/*
 * Recovers deleted directory children from index node slack. parse_index_root and
 * parse_index_record find where a node's live entries end from its header. carve_index_node_slack
 * then scans the bytes after that point in 8-byte steps for $FILE_NAME keys whose parent is the
 * directory, checks the 16-byte entry header before each one and decodes the key with
 * decode_index_key. build_index_candidate turns one entry into a row by checking it against the
 * MFT record it references, and take_deleted_stream copies that record's data and grades it with
 * deleted_stream_quality.
 */
#include "ntfs/directory_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "records/filetime.h"
#include "ntfs/fixup.h"
#include "ntfs/names.h"
#include "ntfs/sequence_number.h"
#include "ntfs/usn_results.h"
#include "records/utf16.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"
#include "records/row_marks.h"

namespace bcx {

namespace {

// A file reference holds the record number in its low 48 bits and the sequence number in its high
// 16.
constexpr uint64_t kReferenceMask = (uint64_t{1} << 48) - 1;
constexpr size_t kKeyHeader = 66;           // $FILE_NAME bytes before the name
constexpr size_t kEntryHeader = 16;         // index entry bytes before the key
constexpr size_t kMinEntryLength = 16;
constexpr size_t kMaxEntryLength = 16384;
constexpr uint32_t kLastEntryFlag = 0x2;
// Where the node header starts: after the INDX record header, or at the start of an $INDEX_ROOT
// value.
constexpr size_t kIndxNodeHeader = 24;
constexpr size_t kRootNodeHeader = 16;
constexpr size_t kMinIndxRecord = 40;
constexpr size_t kMinRootValue = 32;

constexpr char kIndexNote[] = "NTFS directory index entry; MFT metadata may have been deleted or reused";
constexpr char kOutsideRangeNote[] = "Referenced MFT record is outside the scanned MFT range";
constexpr char kDisabledNote[] =
    "Referenced MFT record {} is currently {}; content recovery is disabled to avoid restoring unrelated data";
constexpr char kReusedNote[] =
    "Referenced MFT record {} has sequence number {} but the index entry names sequence {}; the record was "
    "reused by another file and content recovery is disabled to avoid restoring unrelated data";
constexpr char kOtherNameNote[] =
    "Referenced MFT record {} now names \"{}\" under directory record {}; its data may belong to another file";
constexpr char kTakenFromRecordNote[] = "Recovery data is taken from the deleted MFT record referenced by the index entry";
constexpr char kNoDataNote[] =
    "No data content found in the file record; the original data may have been cleared or reused. Try Deep Scan "
    "to search by content.";

// The node header's larger offset past the header, within the buffer.
size_t in_use_end(ByteReader r, size_t header) {
    FieldReader f(r);
    const uint32_t first = f.le32(header, "first entry offset");
    const uint32_t used = f.le32(header + 4, "bytes in use");
    if (!f.ok()) return r.size();
    // Takes the larger of the first entry offset and bytes in use, relative to the header: header
    // 24, first 0x28 and used 0x100 give 0x118. If the fields cannot be read, the whole buffer
    // counts as in use and nothing is carved.
    return static_cast<size_t>(std::min<uint64_t>(uint64_t{header} + std::max(first, used), r.size()));
}

bool all_runs_mapped(const std::vector<DataRun>& runs) {
    // An empty run list counts as not mapped.
    return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const DataRun& run) { return !run.is_sparse(); });
}

}  // namespace

std::optional<IndexEntry> decode_index_key(uint64_t record_number, std::span<const uint8_t> key,
                                           uint16_t sequence_number) {
    FieldReader f{ByteReader(key)};
    IndexEntry e;
    // Offset 24 of the key, between the modification and access times, is not read.
    e.parent_record = f.le64(0, "parent reference") & kReferenceMask;
    e.created_ms = filetime_to_unix_ms(f.le64(8, "creation time"));
    e.modified_ms = filetime_to_unix_ms(f.le64(16, "modification time"));
    e.accessed_ms = filetime_to_unix_ms(f.le64(32, "access time"));
    e.allocated_size = f.le64(40, "allocated size");
    e.data_size = f.le64(48, "data size");
    e.flags = f.le32(56, "file attribute flags");
    // The name length is in UTF-16 units and the name starts at byte 66, so 5 units need bytes 66
    // to 75.
    const uint8_t units = f.u8(64, "name length");
    if (!f.ok() || units == 0) return std::nullopt;
    const auto name = f.bytes(kKeyHeader, 2 * size_t{units}, "name");
    if (!f.ok()) return std::nullopt;
    e.name = utf16le_to_utf8(name);
    if (e.name.empty() || e.name == ".") return std::nullopt;
    e.record_number = record_number;
    e.sequence_number = sequence_number;
    return e;
}

std::optional<IndexEntry> decode_index_entry(std::span<const uint8_t> buffer, size_t offset, size_t end) {
    end = std::min(end, buffer.size());
    // The 16-byte entry header alone must fit between offset and the clipped end.
    if (offset > end || end - offset < kEntryHeader) return std::nullopt;
    FieldReader f{ByteReader(buffer)};
    const uint64_t reference = f.le64(offset, "file reference");
    const uint16_t entry_length = f.le16(offset + 8, "entry length");
    const uint16_t key_length = f.le16(offset + 10, "key length");
    const uint32_t flags = f.le32(offset + 12, "entry flags");
    if (!f.ok()) return std::nullopt;
    const uint64_t record = reference & kReferenceMask;
    // Record 0 and the last-entry flag, which closes a node's entry list, give no entry.
    if (record == 0 || (flags & kLastEntryFlag) != 0) return std::nullopt;
    if (entry_length < kMinEntryLength || entry_length > kMaxEntryLength || key_length < kKeyHeader)
        return std::nullopt;
    // The key must fit after the 16-byte header within end; with end - offset = 100, a key of up
    // to 84 bytes is accepted.
    if (key_length > end - offset - kEntryHeader) return std::nullopt;
    return decode_index_key(record, buffer.subspan(offset + kEntryHeader, key_length),
                            static_cast<uint16_t>(reference >> 48));
}

std::vector<IndexEntry> carve_index_node_slack(std::span<const uint8_t> buffer, uint64_t directory_record,
                                               size_t start) {
    std::vector<IndexEntry> out;
    const size_t length = buffer.size();
    if (length <= 81) return out;
    const ByteReader r(buffer);
    const size_t last = length - kKeyHeader;  // positions stay below this
    std::unordered_set<std::string> names;
    // Positions start at the in-use end clipped to last and keep that start's alignment modulo 8;
    // a start at or past last gives no positions.
    for (size_t p = std::min(last, start); p < last; p += 8) {
        FieldReader f(r);
        const uint64_t parent = f.le64(p, "parent reference") & kReferenceMask;
        const uint8_t units = f.u8(p + 64, "name length");
        const uint8_t name_space = f.u8(p + 65, "name space");
        // A failed read or a parent that is not this directory skips the position.
        if (!f.ok() || parent != directory_record) continue;
        // Name spaces above 3 are rejected, and p below 16 leaves no room for the entry header
        // before the key.
        if (units == 0 || name_space > 3 || p < kEntryHeader) continue;
        // The name must fit between the key header and the buffer end.
        if (2 * size_t{units} > length - p - kKeyHeader) continue;
        const uint64_t reference = f.le64(p - kEntryHeader, "file reference");
        if (!f.ok()) continue;
        const uint64_t record = reference & kReferenceMask;
        // An entry that names the directory itself is skipped.
        if (record == 0 || record == directory_record) continue;
        // The key is given the rest of the buffer, so the name is bounded only by the buffer end.
        auto entry = decode_index_key(record, buffer.subspan(p), static_cast<uint16_t>(reference >> 48));
        if (!entry || !is_valid_file_name(entry->name)) continue;
        // Duplicates by lowercased name are dropped even when they name another record, so the
        // lowest position wins.
        if (!names.insert(ascii_lower(entry->name)).second) continue;
        out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<IndexEntry> parse_index_record(std::span<uint8_t> record, uint64_t directory_record) {
    // Fewer than 40 bytes or no INDX signature gives nothing; the fixup below works on the
    // caller's own bytes.
    if (record.size() < kMinIndxRecord || !std::equal(record.begin(), record.begin() + 4, "INDX")) return {};
    (void)apply_fixup_up_to_mismatch(record);  // a torn record is still carved, as far as it goes
    const std::span<const uint8_t> bytes = record;
    return carve_index_node_slack(bytes, directory_record, in_use_end(ByteReader(bytes), kIndxNodeHeader));
}

std::vector<IndexEntry> parse_index_root(std::span<const uint8_t> value, uint64_t directory_record) {
    if (value.size() < kMinRootValue) return {};
    return carve_index_node_slack(value, directory_record, in_use_end(ByteReader(value), kRootNodeHeader));
}

RecoveryQuality deleted_stream_quality(const MftEntry& r, uint64_t size) {
    // The checks run in this order: compressed or encrypted data is Unsupported, and resident or
    // fully mapped data is Excellent. After that, a zero size or runs with holes give
    // OverwrittenRisk, and no runs at all give Partial. For example, runs with one hole and size
    // 4096 give OverwrittenRisk, while no runs and size 10 give Partial.
    if (r.compressed || r.encrypted) return RecoveryQuality::Unsupported;
    if (r.resident_data) return RecoveryQuality::Excellent;
    if (all_runs_mapped(r.data_runs)) return RecoveryQuality::Excellent;
    if (size == 0) return RecoveryQuality::OverwrittenRisk;
    if (r.data_runs.empty()) return RecoveryQuality::Partial;
    return RecoveryQuality::OverwrittenRisk;
}

void take_deleted_stream(RecoverableFile& row, const MftEntry& r) {
    row.data_runs = r.data_runs;
    row.resident_data = r.resident_data;
    // row.size must already hold the final size, since both the grade and the short-data cap read
    // it.
    row.quality = deleted_stream_quality(r, row.size);
    // The no-data note is added only for a zero-size row whose record has neither resident data
    // nor fully mapped runs.
    if (row.quality == RecoveryQuality::OverwrittenRisk && row.size == 0 && !r.resident_data &&
        !all_runs_mapped(r.data_runs))
        row.notes.emplace_back(kNoDataNote);
    row.notes.insert(row.notes.end(), r.notes.begin(), r.notes.end());
    const uint64_t covered = data_bytes_covered(r.resident_data, r.data_runs);
    // Only Excellent is capped: runs covering 8192 bytes of a 10000-byte row drop it to Partial
    // with a note, and lower grades keep theirs.
    if (row.quality == RecoveryQuality::Excellent && covered < row.size) {
        row.quality = RecoveryQuality::Partial;
        row.notes.push_back(short_data_note(covered, row.size));
    }
}

RecoverableFile build_index_candidate(uint64_t directory_record, const IndexEntry& entry,
                                      const MftEntry* referenced, const DirectoryNameMap& map) {
    RecoverableFile row;
    BuiltPath built = build_path(entry.name, directory_record, map);
    row.notes.emplace_back(kIndexNote);
    if (!built.complete) row.notes.emplace_back(kIncompletePathNote);
    // The key's larger size stands until the record gives a nonzero data size, so allocated 8192
    // and data 5000 start the row at 8192.
    const uint64_t entry_size = std::max(entry.allocated_size, entry.data_size);
    row.size = entry_size;
    row.state = FileState::Deleted;
    // Unsupported stays unless the last branch grades the record's data.
    row.quality = RecoveryQuality::Unsupported;
    row.record_number = entry.record_number;

    // Without a record, only the outside-range note is added, and the key's sizes and times stand.
    if (!referenced) {
        row.notes.emplace_back(kOutsideRangeNote);
    } else if (const MftEntry& r = *referenced;
               r.in_use || r.is_directory || (entry.flags & kIndexDirectoryMask) != 0) {
        // A live record, a directory record, or a key flagged as a directory disables recovery;
        // the row takes the record's live or deleted state.
        row.record_number = r.record_number;
        row.state = r.in_use ? FileState::InUse : FileState::Deleted;
        row.notes.push_back(fmt::format(kDisabledNote, r.record_number, r.in_use ? "InUse" : "Deleted"));
    } else if (!sequence_matches_freed_record(entry.sequence_number, r.sequence_number, r.in_use)) {
        // The record was freed, reused and freed again: its data are another file's.
        row.record_number = r.record_number;
        row.notes.push_back(fmt::format(kReusedNote, r.record_number, r.sequence_number, entry.sequence_number));
    } else {
        row.record_number = r.record_number;
        // A zero data size in the record keeps the key's size.
        if (r.data_size != 0) row.size = r.data_size;
        take_deleted_stream(row, r);
        row.notes.emplace_back(kTakenFromRecordNote);
        // Same sequence, but the record names another file: it may have been renamed, or reused
        // without the sequence number telling.
        if (r.file_name && (!ascii_iequals(r.file_name->name, entry.name) ||
                            r.file_name->parent_record != entry.parent_record)) {
            // Grades that are at or above OverwrittenRisk in enum order are left as they are.
            if (row.quality < RecoveryQuality::OverwrittenRisk) row.quality = RecoveryQuality::OverwrittenRisk;
            row.notes.push_back(
                fmt::format(kOtherNameNote, r.record_number, r.file_name->name, r.file_name->parent_record));
        }
    }

    // The id uses the entry's record number and a hash of the built path, so two keys for one
    // record under different paths get different ids.
    row.id = fmt::format("ntfs-index-{}-{}-{:016x}", directory_record, entry.record_number, fnv1a_64(built.path));
    row.name = entry.name;
    row.path = std::move(built.path);
    row.extension = extension_of(entry.name);
    row.source = DiscoverySource::NtfsIndex;
    // The parent is the scanned directory, not the key's parent reference.
    row.parent_record = directory_record;
    row.created_ms = entry.created_ms;
    row.modified_ms = entry.modified_ms;
    row.accessed_ms = entry.accessed_ms;
    return row;
}

}  // namespace bcx
