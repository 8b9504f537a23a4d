/*
 * Turns USN delete events into result rows. `build_usn_candidate` pairs an event with the MFT
 * entry that still holds the file: the content, size, times and quality come from the entry, and
 * the name and parent come from the event. `build_usn_metadata_candidate` makes a contentless row
 * for notable names only. Both resolve the path through `complete_path_via_rename` and derive the
 * row id from record, parent and the FNV-1a hash of the final path. Notes are reserved to their
 * exact count, then appended in a fixed order.
 */
#include "ntfs/usn_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ntfs/names.h"
#include "records/row_marks.h"

namespace bcx {

namespace {

constexpr char kNoDataNote[] =
    "No data content found in the file record; the original data may have been cleared or reused. Try Deep Scan "
    "to search by content.";
constexpr char kTakenFromJournalNote[] = "File name and parent directory are taken from $UsnJrnl:$J";
// Upper clamp for the compression unit exponent. With 4096-byte clusters, 8 allows at most 1 MiB
// units.
constexpr uint16_t kMaxCompressionExponent = 8;

std::string timestamp_note(int64_t time_ms) {
    return fmt::format("NTFS USN journal delete event; timestamp={}", format_local_time(time_ms));
}

// Encrypted entries are checked first, then resident data, then runs. With runs, any sparse run
// lowers an uncompressed file to OverwrittenRisk. With no data at all, a nonzero size or
// compression still counts as Partial.
RecoveryQuality usn_quality(const MftEntry& e, uint64_t size) {
    if (e.encrypted) return RecoveryQuality::Unsupported;
    if (e.resident_data) return e.compressed ? RecoveryQuality::Partial : RecoveryQuality::Excellent;
    if (!e.data_runs.empty()) {
        if (e.compressed) return RecoveryQuality::Partial;
        const bool sparse = std::any_of(e.data_runs.begin(), e.data_runs.end(), [](const DataRun& r) { return r.is_sparse(); });
        return sparse ? RecoveryQuality::OverwrittenRisk : RecoveryQuality::Excellent;
    }
    return e.compressed || size != 0 ? RecoveryQuality::Partial : RecoveryQuality::OverwrittenRisk;
}

}  // namespace

// Uses the standard 64-bit FNV offset basis and prime: each byte is XORed in, then multiplied. An
// empty text returns the offset basis.
uint64_t fnv1a_64(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : text) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

UsnPath complete_path_via_rename(const UsnEvent& e, const std::optional<UsnRename>& rename,
                                 const DirectoryNameMap& dir_names) {
    BuiltPath first = build_path(e.name, e.parent_record, dir_names);
    // Retrying is pointless when the first chain is complete, when there is no rename, or when the
    // rename names the same parent.
    if (first.complete || !rename || rename->parent_record == e.parent_record)
        return UsnPath{std::move(first.path), first.complete, std::nullopt};
    BuiltPath second = build_path(e.name, rename->parent_record, dir_names);
    // If the rename's parent also fails to reach the root, the original broken path is kept, not
    // the second one, and no note is added.
    if (!second.complete) return UsnPath{std::move(first.path), false, std::nullopt};
    return UsnPath{std::move(second.path), true,
                   fmt::format("Original parent directory chain is incomplete in the current MFT; path was completed "
                               "via the $UsnJrnl rename event chain (latest rename record name: {}, time: {})",
                               rename->name, format_local_time(rename->time_ms))};
}

// The match is exact against these lowercase entries, so whether mixed-case names match depends on
// what `extension_of` returns.
bool has_notable_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 21> kNotable = {
        "7z",  "doc", "dot", "xls", "ppt", "pps", "pdf",  "zip",  "rar",  "jpg", "png",
        "gif", "bmp", "txt", "rtf", "wps", "docx", "xlsx", "pptx", "jpeg", "webp"};
    const auto ext = extension_of(name);
    return ext && std::find(kNotable.begin(), kNotable.end(), *ext) != kNotable.end();
}

RecoverableFile build_usn_candidate(const UsnEvent& e, const MftEntry& entry, const DirectoryNameMap& dir_names,
                                    const NtfsBootSector& boot, const std::optional<UsnRename>& rename) {
    RecoverableFile row;
    // The data size wins, then the `$FILE_NAME` size, then 0.
    row.size = entry.data_size != 0 ? entry.data_size : entry.file_name ? entry.file_name->data_size : 0;
    row.quality = usn_quality(entry, row.size);
    // Runs that end before the size (the rest sits in an extension record not read yet) cannot give
    // the whole file.
    const uint64_t covered = data_bytes_covered(entry.resident_data, entry.data_runs);
    // Only an Excellent rating is downgraded. For example, size 10000 with 8192 bytes covered
    // becomes Partial and gets a short-data note.
    const bool short_data = row.quality == RecoveryQuality::Excellent && covered < row.size;
    if (short_data) row.quality = RecoveryQuality::Partial;

    UsnPath path = complete_path_via_rename(e, rename, dir_names);
    const bool no_data = row.size == 0 && entry.data_runs.empty() && !entry.resident_data;
    // The names are compared without regard to case. A different parent also counts as another
    // name.
    const bool other_name = entry.file_name && (!ascii_iequals(entry.file_name->name, e.name) ||
                                                entry.file_name->parent_record != e.parent_record);
    // Exactly the room the notes take: no growth, no slack on 390,000 rows of a large journal.
    row.notes.reserve(entry.notes.size() + no_data + !path.complete + path.note.has_value() + 2 + other_name +
                      short_data);
    row.notes.insert(row.notes.end(), entry.notes.begin(), entry.notes.end());
    if (no_data) row.notes.emplace_back(kNoDataNote);
    if (!path.complete) row.notes.emplace_back(kIncompletePathNote);
    if (path.note) row.notes.push_back(std::move(*path.note));
    row.notes.push_back(timestamp_note(e.time_ms));
    row.notes.emplace_back(kTakenFromJournalNote);
    if (other_name)
        row.notes.push_back(fmt::format("Current deleted MFT name differs from USN name: {}", entry.file_name->name));
    if (short_data) row.notes.push_back(short_data_note(covered, row.size));

    // The path hash keeps ids distinct when one record and parent give different paths, e.g.
    // `ntfs-usn-40-36-` followed by 16 hex digits.
    row.id = fmt::format("ntfs-usn-{}-{}-{:016x}", e.record_number, e.parent_record, fnv1a_64(path.path));
    row.path = std::move(path.path);
    row.name = e.name;
    row.extension = extension_of(e.name);
    row.record_number = entry.record_number;
    row.parent_record = e.parent_record;
    if (entry.file_name) {
        row.created_ms = entry.file_name->created_ms;
        row.modified_ms = entry.file_name->modified_ms;
        row.accessed_ms = entry.file_name->accessed_ms;
    }
    row.data_runs = entry.data_runs;
    row.resident_data = entry.resident_data;
    if (entry.compressed && !entry.data_runs.empty()) {
        // The exponent is clamped to the range 1 to 8, so 0 gives two clusters. For example,
        // exponent 4 with 4096-byte clusters gives 65536-byte units.
        const uint16_t exponent = std::min<uint16_t>(std::max<uint16_t>(entry.compression_unit_exponent, 1),
                                                     kMaxCompressionExponent);
        row.compression_unit = saturating_mul(cluster_size_of(boot), uint64_t{1} << exponent);
    }
    row.state = FileState::Deleted;
    row.source = DiscoverySource::NtfsUsn;
    return row;
}

std::optional<RecoverableFile> build_usn_metadata_candidate(const UsnEvent& e, const DirectoryNameMap& dir_names,
                                                            std::string_view reason,
                                                            const std::optional<UsnRename>& rename) {
    // Directories and names without a notable extension give no row, since such a row would carry
    // nothing recoverable.
    if ((e.attributes & kUsnAttributeDirectory) || !has_notable_extension(e.name)) return std::nullopt;
    RecoverableFile row;
    UsnPath path = complete_path_via_rename(e, rename, dir_names);
    // The 4 fixed notes are the timestamp, the reason, the missing-sample note and the journal
    // note.
    row.notes.reserve(!path.complete + path.note.has_value() + 4);
    if (!path.complete) row.notes.emplace_back(kIncompletePathNote);
    if (path.note) row.notes.push_back(std::move(*path.note));
    row.notes.push_back(timestamp_note(e.time_ms));
    row.notes.push_back(fmt::format("USN journal metadata only; {}", reason));
    row.notes.emplace_back("content sample unavailable because the original MFT data record is missing or reused");
    row.notes.emplace_back(kTakenFromJournalNote);
    // The `meta` prefix keeps these ids apart from full rows of the same record, parent and path.
    row.id = fmt::format("ntfs-usn-meta-{}-{}-{:016x}", e.record_number, e.parent_record, fnv1a_64(path.path));
    row.path = std::move(path.path);
    row.name = e.name;
    row.extension = extension_of(e.name);
    row.record_number = e.record_number;
    row.parent_record = e.parent_record;
    // There is no MFT entry to supply times, so the event's time serves as the modified time.
    row.modified_ms = e.time_ms;
    row.size = 0;
    row.state = FileState::Deleted;
    row.quality = RecoveryQuality::Unsupported;
    row.source = DiscoverySource::NtfsUsn;
    return row;
}

}  // namespace bcx
