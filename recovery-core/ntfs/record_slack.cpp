/*
 * Carves remnants of former children out of the slack of in-use directory records and turns them
 * into deleted-file rows. carve_directory_record runs two scanners over the bytes around and past
 * the record's used end: one for whole index entries whose parent is this record, one for bare
 * $FILE_NAME values. carve_index_entries_from_slack takes both lists and drops names that are
 * still live in their directory or repeated. For bare names it then looks for a deleted record's
 * data through a SlackRecordSource: first by size plus a cheap key on times and name, then by a
 * size that only one deleted record has. SlackEntryTables is that source built over a span of
 * whole entries.
 */
#include "ntfs/record_slack.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "records/ascii_text.h"
#include "records/filetime.h"
#include "ntfs/names.h"
#include "ntfs/usn_results.h"
#include "records/utf16.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"
#include "records/row_marks.h"

namespace bcx {

namespace {

// An NTFS file reference keeps the record number in its low 48 bits and the sequence number in its
// top 16; masking leaves the record number.
constexpr uint64_t kReferenceMask = (uint64_t{1} << 48) - 1;
// The fixed part of a $FILE_NAME value: the name's length in UTF-16 units is at +64 and the name
// starts at +66.
constexpr size_t kKeyHeader = 66;
// The size of a directory index entry's header, which the $FILE_NAME key follows.
constexpr size_t kEntryHeader = 16;

constexpr char kCarvedFromSlackNote[] =
    "NTFS directory index entry was carved from MFT record slack at offset 0x{:x}; file reference was used to "
    "locate the data stream";
constexpr char kSlackNote[] =
    "NTFS MFT directory record slack; file name metadata survived after the directory record was reused";
constexpr char kSlackOffsetNote[] = "Slack offset in directory record: 0x{:x}";
constexpr char kInferredParentNote[] =
    "Original parent reference bytes were overwritten or stale; parent directory was inferred from MFT record {}";
constexpr char kMatchedNote[] = "Data stream was matched from deleted MFT record {} by size/time metadata";
constexpr char kSizeOnlyNote[] =
    "Only the size of deleted MFT record {} matched the file name; its data may belong to another file";
constexpr char kNoMatchNote[] =
    "No deleted MFT record with matching data runs was found; run a deep signature scan to match file content";

std::string live_key(uint64_t parent, std::string_view name) {
    std::string key;
    live_name_key(parent, name, key);
    return key;
}

}  // namespace

std::vector<std::pair<uint64_t, IndexEntry>> carve_record_slack_index_entries(std::span<const uint8_t> record,
                                                                              size_t used_end,
                                                                              uint64_t record_number) {
    std::vector<std::pair<uint64_t, IndexEntry>> out;
    const size_t length = record.size();
    // A record under 82 bytes (16 + 66) cannot hold an entry header plus a key header. A used end
    // at or past the length leaves no slack.
    if (length <= 81 || used_end >= length) return out;
    std::unordered_set<std::string> names;
    // p is the key's position; the entry header, and the reported offset, is 16 bytes before it. p
    // stays below length - 66 because a key needs at least 66 bytes.
    for (size_t p = kEntryHeader; p < length - kKeyHeader; p += 8) {
        // Only keys whose fixed part ends at or past used_end are tried, so an entry starting in
        // the used bytes but running into the slack is still tried. With used_end = 400, the key
        // at 328 ends at 394 and is skipped; the one at 336 ends at 402 and is tried.
        if (p + kKeyHeader < used_end) continue;
        auto entry = decode_index_entry(record, p - kEntryHeader, length);
        // Only entries naming this very record as their parent are kept, i.e. former children of
        // this directory.
        if (!entry || entry->parent_record != record_number || !is_valid_file_name(entry->name)) continue;
        // Among names equal ignoring ASCII case, the lowest offset is kept, since the scan moves
        // forward.
        if (!names.insert(ascii_lower(entry->name)).second) continue;
        out.emplace_back(p - kEntryHeader, std::move(*entry));
    }
    return out;
}

std::optional<FileNameInfo> decode_bare_file_name(std::span<const uint8_t> buffer, size_t offset) {
    // The subtraction runs only once offset ≤ size is known, so it cannot wrap.
    if (offset > buffer.size() || buffer.size() - offset < kKeyHeader) return std::nullopt;
    FieldReader f{ByteReader(buffer)};
    FileNameInfo info;
    // Fields are read at the fixed offsets of the $FILE_NAME layout; the 8 bytes at +24 are not
    // read.
    info.parent_record = f.le64(offset, "parent reference") & kReferenceMask;
    info.created_ms = filetime_to_unix_ms(f.le64(offset + 8, "creation time"));
    info.modified_ms = filetime_to_unix_ms(f.le64(offset + 16, "modification time"));
    info.accessed_ms = filetime_to_unix_ms(f.le64(offset + 32, "access time"));
    info.allocated_size = f.le64(offset + 40, "allocated size");
    info.data_size = f.le64(offset + 48, "data size");
    info.flags = f.le32(offset + 56, "file attribute flags");
    const uint8_t units = f.u8(offset + 64, "name length");
    info.name_space = f.u8(offset + 65, "namespace");
    // Rejects values that parse but cannot be a real name: a parent of 0, an empty name, a
    // namespace outside 0..3, or an allocated size smaller than the data size.
    if (!f.ok() || info.parent_record == 0 || units == 0 || info.name_space >= 4) return std::nullopt;
    if (info.allocated_size < info.data_size) return std::nullopt;
    // The name takes 2 bytes per unit after the 66-byte header; a name running past the buffer
    // makes the reader fail.
    const auto name = f.bytes(offset + kKeyHeader, 2 * size_t{units}, "name");
    if (!f.ok()) return std::nullopt;
    info.name = utf16le_to_utf8(name);
    if (!is_valid_file_name(info.name)) return std::nullopt;
    return info;
}

std::vector<std::pair<uint64_t, FileNameInfo>> carve_record_slack_file_names(std::span<const uint8_t> record,
                                                                             size_t used_end) {
    std::vector<std::pair<uint64_t, FileNameInfo>> out;
    const size_t length = record.size();
    if (length < kKeyHeader) return out;
    // Every 2-byte position is tried, with the same slack rule as the index carver. Names found
    // here are not deduplicated, so each copy comes out with its own offset.
    for (size_t p = 0; p < length - kKeyHeader; p += 2) {
        if (p + kKeyHeader < used_end) continue;
        if (auto info = decode_bare_file_name(record, p)) out.emplace_back(p, std::move(*info));
    }
    return out;
}

RecordSlack carve_directory_record(std::span<const uint8_t> record, uint64_t record_number) {
    RecordSlack slack;
    // Both carvers start from one used end, computed once.
    const size_t used_end = record_used_end(record);
    for (auto& [offset, entry] : carve_record_slack_index_entries(record, used_end, record_number))
        slack.index_entries.push_back(SlackIndexEntry{std::move(entry), record_number, offset});
    for (auto& [offset, name] : carve_record_slack_file_names(record, used_end))
        slack.file_names.push_back(SlackFileName{std::move(name), record_number, offset});
    return slack;
}

namespace {

// Folds a 64-bit time into 32 bits by XOR of its halves: 0x0000000100000002 folds to 0x00000003.
// Equal times always fold alike, while different ones may collide, which may_match tolerates.
uint32_t fold(int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    return static_cast<uint32_t>(v ^ (v >> 32));
}

}  // namespace

// Parent 5 and name Foo.TXT give 5/foo.txt.
void live_name_key(uint64_t parent, std::string_view name, std::string& out) {
    out = std::to_string(parent);
    out += '/';
    for (char c : name) out += ascii_lower(c);
}

SlackNameKey slack_name_key(std::string_view name, int64_t created_ms, int64_t modified_ms) {
    // 32-bit FNV-1a over the ASCII-lower-cased bytes.
    uint32_t hash = 0x811c9dc5u;
    for (char c : name) {
        hash ^= static_cast<uint8_t>(ascii_lower(c));
        hash *= 0x01000193u;
    }
    return SlackNameKey{fold(created_ms), fold(modified_ms), hash};
}

SlackNameKey slack_name_key(const FileNameInfo& name) {
    return slack_name_key(name.name, name.created_ms, name.modified_ms);
}

// A false here proves matches_slack_name false: equal times fold to equal values, and names equal
// ignoring ASCII case hash alike. Only keys that agree somewhere need the record read.
bool may_match(const SlackNameKey& record, const SlackNameKey& item) {
    return record.created == item.created || record.modified == item.modified || record.name == item.name;
}

bool matches_slack_name(const MftEntry& record, const SlackFileName& item) {
    if (!record.file_name) return false;
    const FileNameInfo& f = *record.file_name;
    return f.created_ms == item.file_name.created_ms || f.modified_ms == item.file_name.modified_ms ||
           ascii_iequals(f.name, item.file_name.name);
}

RecoverableFile build_slack_candidate(uint64_t directory_record, const FileNameInfo& name, const MftEntry* matched,
                                      SlackMatch how, const DirectoryNameMap& map, uint64_t slack_offset) {
    RecoverableFile row;
    BuiltPath built = build_path(name.name, directory_record, map);
    row.notes.emplace_back(kSlackNote);
    row.notes.push_back(fmt::format(kSlackOffsetNote, slack_offset));
    if (!built.complete) row.notes.emplace_back(kIncompletePathNote);
    // A parent reference that differs from the directory whose slack held the name is noted, and
    // the row is still placed under that directory.
    if (name.parent_record != directory_record) row.notes.push_back(fmt::format(kInferredParentNote, directory_record));
    if (matched) {
        const MftEntry& r = *matched;
        row.record_number = r.record_number;
        // The record's own data size wins; the name's data size is used only when the record's is
        // 0.
        row.size = r.data_size != 0 ? r.data_size : name.data_size;
        take_deleted_stream(row, r);
        row.notes.push_back(fmt::format(kMatchedNote, r.record_number));
        // This comes after take_deleted_stream, so it applies to whatever quality the row has by
        // then: a quality below OverwrittenRisk is raised to it, and a higher one is kept.
        if (how == SlackMatch::BySizeOnly) {
            if (row.quality < RecoveryQuality::OverwrittenRisk) row.quality = RecoveryQuality::OverwrittenRisk;
            row.notes.push_back(fmt::format(kSizeOnlyNote, r.record_number));
        }
    } else {
        row.notes.emplace_back(kNoMatchNote);
        row.quality = RecoveryQuality::Unsupported;
        row.size = name.data_size;
    }
    // The id is formed before built.path is moved into the row below. The slack offset keeps apart
    // names that give the same path in the same directory.
    row.id = fmt::format("ntfs-mft-slack-{}-{:016x}-{}", directory_record, fnv1a_64(built.path), slack_offset);
    row.name = name.name;
    row.path = std::move(built.path);
    row.extension = extension_of(name.name);
    row.source = DiscoverySource::NtfsMftSlack;
    row.state = FileState::Deleted;
    row.parent_record = directory_record;
    row.created_ms = name.created_ms;
    row.modified_ms = name.modified_ms;
    row.accessed_ms = name.accessed_ms;
    return row;
}

// The first loop must finish before the second, so that each number maps to its last entry, whose
// name then keys every deleted entry sharing that number.
SlackEntryTables::SlackEntryTables(std::span<const MftEntry> entries) {
    for (const MftEntry& e : entries) {
        m_records[e.record_number] = &e;
        if (e.in_use && e.file_name) m_live.insert(live_key(e.file_name->parent_record, e.file_name->name));
    }
    for (const MftEntry& e : entries) {
        if (e.in_use || e.is_directory) continue;
        // Listed by this entry's sizes, keyed by the entry that holds the number last.
        const MftEntry& holder = *m_records[e.record_number];
        const SlackNameKey key = holder.file_name ? slack_name_key(*holder.file_name) : SlackNameKey{};
        const auto list_under = [&](uint64_t size) {
            // Size 0 is never listed, so a name with data size 0 finds no record by size.
            if (size == 0) return;
            auto& list = m_by_size[size];
            // A record already in this size's list is not listed again, as when its name's data
            // size equals its own or an earlier entry had the same number. Each new listing takes
            // the next index into m_listed.
            const auto listed = [&](const Listed& l) { return m_listed[l.at] == e.record_number; };
            if (std::any_of(list.begin(), list.end(), listed)) return;
            list.push_back(Listed{key, static_cast<uint32_t>(m_listed.size())});
            m_listed.push_back(e.record_number);
        };
        if (e.file_name) list_under(e.file_name->data_size);
        list_under(e.data_size);
    }
}

bool slack_listing_fits(uint64_t deleted_rows, uint64_t whole_entries) {
    // Both counts must fit: 2^31 fits, 2^31 + 1 does not.
    return deleted_rows <= kSlackListedIndexes && whole_entries <= kSlackListedIndexes;
}

const MftEntry* SlackEntryTables::record(uint64_t n) {
    auto it = m_records.find(n);
    return it == m_records.end() ? nullptr : it->second;
}

bool SlackEntryTables::is_live_name(uint64_t parent, const std::string& lower_name) {
    return m_live.contains(live_key(parent, lower_name));
}

std::span<const SlackRecordSource::Listed> SlackEntryTables::deleted_of_size(uint64_t size) {
    auto it = m_by_size.find(size);
    // The span points into the table, which nothing changes after construction.
    return it == m_by_size.end() ? std::span<const Listed>{} : it->second;
}

uint64_t SlackEntryTables::record_number_of(const Listed& listed) { return m_listed[listed.at]; }

std::vector<RecoverableFile> carve_index_entries_from_slack(const NtfsBootSector& boot,
                                                            const std::vector<SlackFileName>& names,
                                                            const std::vector<SlackIndexEntry>& entries,
                                                            SlackRecordSource& records,
                                                            const DirectoryNameMap& map) {
    std::vector<RecoverableFile> out;
    // Saturating arithmetic keeps a corrupt boot sector from wrapping these bounds.
    const uint64_t volume = saturating_mul(boot.total_sectors, boot.bytes_per_sector);
    // Allocated sizes may exceed the volume by one cluster: 1000 sectors of 512 bytes with
    // 4096-byte clusters give bounds of 512000 and 516096.
    const uint64_t volume_and_cluster = saturating_add(volume, cluster_size_of(boot));

    std::unordered_set<std::string> handled;
    for (const SlackIndexEntry& item : entries) {
        const IndexEntry& e = item.entry;
        if (e.data_size > volume || !is_valid_file_name(e.name)) continue;
        const std::string lower = ascii_lower(e.name);
        // A name still live in the same directory is not a lost file.
        if (records.is_live_name(item.directory_record, lower)) continue;
        // Entries are deduplicated by directory, the entry's record number and the lower-cased
        // name.
        if (!handled.insert(fmt::format("{}/{}/{}", item.directory_record, e.record_number, lower)).second) continue;
        RecoverableFile row = build_index_candidate(item.directory_record, e, records.record(e.record_number), map);
        // The carve note goes to the front of the row's notes.
        row.notes.insert(row.notes.begin(), fmt::format(kCarvedFromSlackNote, item.slack_offset));
        out.push_back(std::move(row));
    }

    // The second loop deduplicates on its own key, so the set is reused empty.
    handled.clear();
    for (const SlackFileName& item : names) {
        const FileNameInfo& f = item.file_name;
        // Skips directories and names beginning with '$', as NTFS metadata files do.
        if ((f.flags & kIndexDirectoryMask) != 0 || !is_valid_file_name(f.name) || f.name.front() == '$') continue;
        if (f.allocated_size > volume_and_cluster || f.data_size > volume) continue;
        const std::string lower = ascii_lower(f.name);
        if (records.is_live_name(item.directory_record, lower)) continue;
        // Deduplicated by name, directory, data size and modification time, so the same name
        // carved at two offsets with equal facts gives one row.
        if (!handled.insert(fmt::format("{}/{}/{}/{}", lower, item.directory_record, f.data_size, f.modified_ms))
                 .second)
            continue;
        // A record is read only when its key agrees: the lists of small sizes hold most deleted files.
        std::optional<MftEntry> match;
        SlackMatch how = SlackMatch::None;
        const SlackNameKey key = slack_name_key(f);
        // The first record listed under the exact data size that passes both the key filter and
        // matches_slack_name wins.
        for (const SlackRecordSource::Listed& listed : records.deleted_of_size(f.data_size)) {
            if (!may_match(listed.key, key)) continue;
            const MftEntry* r = records.record(records.record_number_of(listed));
            if (r && matches_slack_name(*r, item)) {
                // Copied because the source's pointer may not outlive its next call, and later
                // calls follow.
                match = *r;
                how = SlackMatch::ByMetadata;
                break;
            }
        }
        if (!match) {
            // The fallback looks under the larger of allocated and data size and takes a record
            // only when exactly one is listed there. For example, data 3000 and allocated 4096
            // look under 4096, and two records there give no match.
            const auto larger = records.deleted_of_size(std::max(f.allocated_size, f.data_size));
            const MftEntry* r = larger.size() == 1 ? records.record(records.record_number_of(larger.front())) : nullptr;
            if (r) {
                match = *r;
                how = SlackMatch::BySizeOnly;
            }
        }
        // Without a match the row still comes out, marked Unsupported by build_slack_candidate.
        out.push_back(build_slack_candidate(item.directory_record, f, match ? &*match : nullptr, how, map,
                                            item.slack_offset));
    }
    return out;
}

}  // namespace bcx
