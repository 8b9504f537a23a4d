/*
 * Turns decoded MFT entries, whether live, carved, Recycle Bin, index, USN or $LogFile, into
 * RecoverableFile rows. build_candidate is the shared builder: it picks a size, builds the path
 * through build_path's walk of the DirectoryNameMap parent chain, rates quality and assembles
 * notes and an id. build_open_path_row builds a row before directories are known and marks its
 * path open; close_row_path or complete_row_path rebuild the path once a full map exists. Carved
 * records are first reduced to RecordAtOffset and converted block by block, with each block freed
 * after use. Alternate data streams get separate rows from ads_candidates.
 */
#include "ntfs/candidates.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ntfs/names.h"
#include "records/byte_reader.h"
#include "records/row_marks.h"
#include "records/size_bounds.h"

namespace bcx {

namespace {

constexpr char kNoDataNote[] =
    "No data content found in the file record; the original data may have been cleared or reused. Try Deep Scan "
    "to search by content.";
constexpr char kInUseNote[] = "record is still marked in use; recovery is disabled";
constexpr char kStillInRecycleBinNote[] =
    "File is still in the Recycle Bin after normal deletion; using the Recycle Bin data file as the recovery "
    "candidate";
constexpr char kNoRecycleInfoNote[] = "No matching $I Recycle Bin metadata found; showing the Recycle Bin file name";
constexpr char kUsnRenameNote[] =
    "Recycle Bin $I metadata is missing; the original file name and path came from a $UsnJrnl rename record";
constexpr char kAllocatedSmallerNote[] = "allocated size is smaller than real size";
constexpr char kAdsNote[] = "NTFS alternate data stream (ADS) candidate";
constexpr char kShortDataNote[] = "Recorded data covers only {} of {} bytes; the rest of the file is missing";
// Caps the compression unit at cluster size x 2^8, so a damaged exponent cannot shift past 64
// bits.
constexpr uint16_t kMaxCompressionExponent = 8;

// Broken-down date and time used only to format a timestamp.
struct CivilTime {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (the days-from-civil inverse).
CivilTime civil_from_unix_seconds(int64_t seconds) {
    // Floors toward negative time: -1 second gives days 0 and rest -1, which is corrected to days
    // -1 and rest 86399, i.e. 1969-12-31 23:59:59.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) rest += 86400, --days;
    // Moves day 0 to 0000-03-01, so each computed year starts in March and any leap day is its
    // last day. Worked for 0 seconds: 719468 days gives era 4, doe 135080, yoe 369, doy 306, mp
    // 10, day 1, month 1. The year is 369 + 1600 + 1 = 1970.
    days += 719468;
    // Eras are 400-year cycles of 146097 days. The subtraction floors the division for days before
    // the shifted epoch.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so mp 10 and 11 are January and February. Those belong to the
    // next civil year, hence the +1 on the year below.
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

std::string format_civil(const CivilTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// An empty run list counts as unmapped, and a single sparse run makes the whole list unmapped.
bool all_runs_mapped(const std::vector<DataRun>& runs) {
    return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const DataRun& r) { return !r.is_sparse(); });
}

// Bytes the result's own data can deliver: the resident value, else what the runs span.
uint64_t covered_bytes(const std::optional<std::vector<uint8_t>>& resident, const std::vector<DataRun>& runs) {
    // A resident value wins even if runs are also present. Run lengths add with saturation, so
    // damaged huge lengths cap at the maximum instead of wrapping to a small total.
    if (resident) return resident->size();
    uint64_t total = 0;
    for (const DataRun& run : runs) total = saturating_add(total, run.byte_len);
    return total;
}

// The row builders read an MftEntry, or a carved record's kept parts of one (RecordAtOffset), through the
// same member names.
template <class Entry>
RecoveryQuality rate_quality(const Entry& e, DiscoverySource source, uint64_t size) {
    // The checks run in order, and the first match decides. Encrypted is always Unsupported, and a
    // live in-use MFT record is Unsupported. $LogFile images are Partial only when resident. Fully
    // mapped data is Excellent, or OverwrittenRisk when carved, or Partial when compressed. Runs
    // with a sparse gap are OverwrittenRisk, or Partial when compressed. With no data at all, a
    // nonzero size gives Partial and a zero size gives OverwrittenRisk.
    const bool resident = e.resident_data.has_value();
    if (e.encrypted) return RecoveryQuality::Unsupported;
    if (source == DiscoverySource::Mft && e.in_use) return RecoveryQuality::Unsupported;
    if (source == DiscoverySource::NtfsLogFile) return resident ? RecoveryQuality::Partial : RecoveryQuality::OverwrittenRisk;
    if (resident || all_runs_mapped(e.data_runs)) {
        if (e.compressed) return RecoveryQuality::Partial;
        return source == DiscoverySource::MftCarved ? RecoveryQuality::OverwrittenRisk : RecoveryQuality::Excellent;
    }
    if (!e.data_runs.empty()) return e.compressed ? RecoveryQuality::Partial : RecoveryQuality::OverwrittenRisk;
    return size != 0 ? RecoveryQuality::Partial : RecoveryQuality::OverwrittenRisk;
}

// Carved ids use the raw offset when known, so two carved records with the same record number but
// different offsets get distinct ids. $LogFile ids pair the record number with the in-page offset,
// or 0 without one.
template <class Entry>
std::string result_id(const Entry& e, DiscoverySource source, std::optional<uint64_t> raw_offset) {
    switch (source) {
        case DiscoverySource::MftCarved:
            return fmt::format("mft-carved-{}", raw_offset.value_or(e.record_number));
        case DiscoverySource::RecycleBin:
            return fmt::format("recycle-{}", e.record_number);
        case DiscoverySource::NtfsIndex:
            return fmt::format("ntfs-index-{}", e.record_number);
        case DiscoverySource::NtfsUsn:
            return fmt::format("ntfs-usn-{}", e.record_number);
        case DiscoverySource::NtfsLogFile:
            return fmt::format("ntfs-logfile-{}-{}", e.record_number, raw_offset.value_or(0));
        default:
            return fmt::format("mft-{}", e.record_number);
    }
}

template <class Entry>
void add_source_notes(std::vector<std::string>& notes, const Entry& e, DiscoverySource source,
                      std::optional<uint64_t> raw_offset, const std::optional<RecycleBinInfo>& recycle) {
    switch (source) {
        case DiscoverySource::Mft:
            if (e.in_use) notes.emplace_back(kInUseNote);
            break;
        case DiscoverySource::MftCarved:
            notes.emplace_back(
                "Residual MFT record found in raw volume bytes; it may come from a released record or a pre-format "
                "file system");
            notes.emplace_back(
                "Data runs are interpreted relative to the current volume; repartitioning, full format, or "
                "overwritten data can invalidate recovery");
            if (raw_offset) notes.push_back(fmt::format("Residual MFT record offset: 0x{:x}", *raw_offset));
            if (e.in_use) notes.emplace_back("Record is marked in use; residual scan still treats it as a historical candidate");
            break;
        case DiscoverySource::RecycleBin:
            notes.emplace_back(kStillInRecycleBinNote);
            if (!recycle) {
                notes.emplace_back(kNoRecycleInfoNote);
                break;
            }
            if (recycle->from_usn_rename) notes.emplace_back(kUsnRenameNote);
            if (recycle->deleted_ms > 0)
                notes.push_back(fmt::format("Recycle Bin deletion time: {}", format_local_time(recycle->deleted_ms)));
            notes.push_back(fmt::format("Recycle Bin original path: {}", recycle->original_path));
            break;
        case DiscoverySource::NtfsLogFile:
            notes.emplace_back(
                "Historical MFT record image recovered from $LogFile log records; the data location may already be "
                "reused");
            if (e.resident_data)
                notes.emplace_back("Resident data is stored inside the log image and can be recovered directly");
            if (raw_offset) notes.push_back(fmt::format("$LogFile in-page offset: 0x{:x}", *raw_offset));
            break;
        default:
            break;
    }
}

template <class Entry>
void set_times(RecoverableFile& row, const Entry& e) {
    // Precondition: e.file_name is set; both callers return before this when it is not. Standard
    // times are used when present, else all three times come from the file name.
    const FileNameInfo& fn = *e.file_name;
    const EntryTimes times = e.standard_times.value_or(EntryTimes{fn.created_ms, fn.modified_ms, fn.accessed_ms});
    row.created_ms = times.created_ms;
    row.modified_ms = times.modified_ms;
    row.accessed_ms = times.accessed_ms;
}

}  // namespace

// Walks up from parent_record. It stops with complete set on reaching kRootDirectoryRecord, and
// stops incomplete at an unknown record, a record that is its own parent, or after
// kMaxParentLookups steps. Example: name "a.txt", parent 40, and the map holding 40 as "docs" with
// the root as parent gives "\docs\a.txt", complete. Entries named "." add no component.
BuiltPath build_path(std::string_view name, uint64_t parent_record, const DirectoryNameMap& map) {
    // The name, then at most one directory per lookup; held here so that only the path allocates.
    std::array<std::string_view, kMaxParentLookups + 1> components;
    size_t count = 0;
    size_t bytes = name.size() + 1;
    components[count++] = name;
    uint64_t current = parent_record;
    bool complete = false;
    for (uint64_t steps = 0;; ++steps) {
        if (steps >= kMaxParentLookups) break;
        if (current == kRootDirectoryRecord) {
            complete = true;
            break;
        }
        const auto found = map.find(current);
        if (found == map.end()) break;
        const DirectoryName& d = found->second;
        if (d.name != ".") {
            components[count++] = d.name;
            bytes += d.name.size() + 1;
        }
        // A self-parent would repeat the same lookup until the step limit; stopping here leaves
        // the path incomplete.
        if (d.parent_record == current) break;
        current = d.parent_record;
    }
    BuiltPath out;
    out.complete = complete;
    out.path.reserve(bytes);
    // Components were gathered leaf first, so they are joined backwards. Each one is prefixed by a
    // backslash, which is why bytes counts one extra per name.
    for (size_t i = count; i-- > 0;) {
        out.path += '\\';
        out.path += components[i];
    }
    return out;
}

std::string format_local_time(int64_t unix_ms) {
    // Zero and negative times are shown as the raw millisecond number rather than as a date.
    if (unix_ms <= 0) return std::to_string(unix_ms);
    // Milliseconds are truncated to whole seconds.
    const time_t seconds = static_cast<time_t>(unix_ms / 1000);
    struct tm local {};
    if (localtime_r(&seconds, &local))
        return format_civil(CivilTime{int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                      static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                                      static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec)});
    // If localtime_r fails, the same seconds are formatted in UTC by civil_from_unix_seconds and
    // marked as such.
    return format_civil(civil_from_unix_seconds(unix_ms / 1000)) + " UTC";
}

namespace {

// The row of `e`; its notes, name, runs and resident value are moved out of `owned` when given (the
// same entry, the caller's to give up), else copied.
template <class Entry>
std::optional<RecoverableFile> build_candidate(const Entry& e, Entry* owned, const NtfsBootSector& boot,
                                               const DirectoryNameMap& map, DiscoverySource source,
                                               std::optional<uint64_t> raw_offset,
                                               const std::optional<RecycleBinInfo>& recycle) {
    // An entry without a file name yields no row; every later step reads fn.
    if (!e.file_name) return std::nullopt;
    const FileNameInfo& fn = *e.file_name;
    RecoverableFile row;

    // The unit is cluster size x 2^exponent, with 0 taken as 1 and values above 8 capped at 8. For
    // example, 4096-byte clusters with exponent 4 give 65536 bytes. The product saturates.
    if (e.compressed && !e.data_runs.empty()) {
        uint16_t exponent = e.compression_unit_exponent;
        if (exponent == 0) exponent = 1;
        exponent = std::min(exponent, kMaxCompressionExponent);
        row.compression_unit = saturating_mul(cluster_size_of(boot), uint64_t{1} << exponent);
    }

    // Must run before the name is moved: when owned is &e, fn is owned's file name, and fn.name is
    // empty after the move.
    BuiltPath built = build_path(fn.name, fn.parent_record, map);
    row.name = owned ? std::move(owned->file_name->name) : fn.name;
    row.path = std::move(built.path);
    // The entry's data size wins; the file name's size is used only when it is zero.
    row.size = e.data_size != 0 ? e.data_size : fn.data_size;
    // Recycle Bin metadata overrides only the name, path and size it actually carries; empty or
    // zero fields leave the entry's values.
    if (recycle) {
        if (!recycle->file_name.empty()) row.name = recycle->file_name;
        if (!recycle->original_path.empty()) row.path = recycle->original_path;
        if (recycle->size != 0) row.size = recycle->size;
    }
    row.extension = extension_of(row.name);
    // A size no volume could hold and no run covers is a damaged field: the row shows what its runs
    // can give, as recovery would. Compressed rows are bounded by their units when recovered.
    std::optional<uint64_t> recorded_size;
    // Only uncompressed, non-resident run lists are checked. The volume size is total_sectors x
    // bytes_per_sector, saturating, and a zero volume size skips the correction. When a limit
    // applies, the recorded size is kept for the note and the shown size is lowered.
    if (!e.resident_data && !e.compressed && !e.data_runs.empty()) {
        const uint64_t volume_bytes = saturating_mul(boot.total_sectors, boot.bytes_per_sector);
        if (auto shown = impossible_size_limit(row.size, e.data_runs, volume_bytes); shown && volume_bytes != 0) {
            recorded_size = row.size;
            row.size = *shown;
        }
    }

    // Quality is rated on the possibly lowered size.
    row.quality = rate_quality(e, source, row.size);
    const uint64_t covered = covered_bytes(e.resident_data, e.data_runs);
    // Only an Excellent rating is downgraded. For example, runs covering 8192 bytes of a
    // 10000-byte file give Partial and the note "covers only 8192 of 10000 bytes". A corrected
    // size also makes an Excellent row Partial.
    const bool short_data = row.quality == RecoveryQuality::Excellent && covered < row.size;
    if (short_data || (recorded_size && row.quality == RecoveryQuality::Excellent))
        row.quality = RecoveryQuality::Partial;

    const bool no_data =
        row.size == 0 && !e.resident_data && e.data_runs.empty() && row.quality != RecoveryQuality::Unsupported;
    // Recycle Bin metadata supplies its own original path, so unresolved parent directories are
    // not reported for those rows.
    const bool incomplete = !built.complete && !recycle;
    if (owned) row.notes = std::move(owned->notes);
    else row.notes = e.notes;
    if (source == DiscoverySource::MftCarved) {
        // Every carved row has several notes: one allocation for them instead of the vector's growth.
        row.notes.reserve(row.notes.size() + size_t{no_data} + size_t{incomplete} + 2 + size_t{raw_offset.has_value()} +
                          size_t{e.in_use} + size_t{fn.allocated_size < fn.data_size} + size_t{short_data} +
                          size_t{recorded_size.has_value()});
    }
    // Note order is fixed: entry notes, no data, incomplete path, source notes, then size notes.
    // build_open_path_row records the position of the incomplete-path note in this order.
    if (no_data) row.notes.emplace_back(kNoDataNote);
    if (incomplete) row.notes.emplace_back(kIncompletePathNote);
    add_source_notes(row.notes, e, source, raw_offset, recycle);
    if (fn.allocated_size < fn.data_size) row.notes.emplace_back(kAllocatedSmallerNote);
    if (short_data) row.notes.push_back(fmt::format(kShortDataNote, covered, row.size));
    if (recorded_size) row.notes.push_back(impossible_size_note(*recorded_size, row.size));

    row.id = result_id(e, source, raw_offset);
    row.state = e.in_use ? FileState::InUse : FileState::Deleted;
    row.source = source;
    row.record_number = e.record_number;
    row.parent_record = fn.parent_record;
    set_times(row, e);
    // Runs and the resident value are moved last because the quality, coverage and notes above
    // still read them through e, which is *owned for the moving callers.
    if (owned) {
        row.data_runs = std::move(owned->data_runs);
        row.resident_data = std::move(owned->resident_data);
    } else {
        row.data_runs = e.data_runs;
        row.resident_data = e.resident_data;
    }
    return row;
}

}  // namespace

// The entry is taken by value and passed as its own owner, so name, notes, runs and resident data
// move into the row.
std::optional<RecoverableFile> build_ntfs_candidate(MftEntry e, const NtfsBootSector& boot,
                                                    const DirectoryNameMap& map, DiscoverySource source,
                                                    std::optional<uint64_t> raw_offset,
                                                    std::optional<RecycleBinInfo> recycle) {
    return build_candidate(e, &e, boot, map, source, raw_offset, recycle);
}

std::optional<RecoverableFile> build_ntfs_candidate_of(const MftEntry& entry, const NtfsBootSector& boot,
                                                       const DirectoryNameMap& map, DiscoverySource source,
                                                       std::optional<uint64_t> raw_offset,
                                                       const std::optional<RecycleBinInfo>& recycle) {
    // With no owner, every field is copied and the caller's entry is left untouched.
    return build_candidate<MftEntry>(entry, nullptr, boot, map, source, raw_offset, recycle);
}

// Builds with an empty map, so the path is only "\name" and is incomplete unless the parent is the
// root. The incomplete-path note is removed, and its index is kept so close_row_path can put it
// back in the same place.
std::optional<OpenPathRow> build_open_path_row(MftEntry entry, const NtfsBootSector& boot) {
    static const DirectoryNameMap kNoDirectories;
    auto row = build_ntfs_candidate(std::move(entry), boot, kNoDirectories, DiscoverySource::Mft, std::nullopt,
                                    std::nullopt);
    if (!row) return std::nullopt;
    OpenPathRow open{std::move(*row), false, 0};
    const auto note = std::find(open.row.notes.begin(), open.row.notes.end(), kIncompletePathNote);
    if (note != open.row.notes.end()) {
        open.path_open = true;
        open.path_note_at = static_cast<size_t>(note - open.row.notes.begin());
        open.row.notes.erase(note);
        // Swapping with an empty vector releases the capacity; clear alone would keep it.
        if (open.row.notes.empty()) std::vector<std::string>().swap(open.row.notes);
    }
    return open;
}

// Only rows still open are rebuilt, and clearing the flag first makes a second call do nothing.
// parent_record is always set by build_candidate. The saved index is clamped, since notes may have
// been removed since.
void close_row_path(OpenPathRow& open, const DirectoryNameMap& map) {
    if (!open.path_open) return;
    open.path_open = false;
    RecoverableFile& row = open.row;
    BuiltPath built = build_path(row.name, *row.parent_record, map);
    row.path = std::move(built.path);
    // The note goes back only if the full map still cannot reach the root.
    if (!built.complete)
        row.notes.insert(row.notes.begin() + static_cast<std::ptrdiff_t>(std::min(open.path_note_at, row.notes.size())),
                         std::string(kIncompletePathNote));
}

void complete_row_path(RecoverableFile& row, const DirectoryNameMap& map) {
    const auto note = std::find(row.notes.begin(), row.notes.end(), kIncompletePathNote);
    // Only rows carrying the incomplete-path note and a parent record are retried.
    if (note == row.notes.end() || !row.parent_record) return;
    BuiltPath built = build_path(row.name, *row.parent_record, map);
    // The path is replaced even when it is still incomplete, so a fuller map at least lengthens
    // the partial path; the note then stays.
    row.path = std::move(built.path);
    if (!built.complete) return;
    row.notes.erase(note);
    // Most rows have no other note: give their storage back rather than keep it in every row.
    if (row.notes.empty()) std::vector<std::string>().swap(row.notes);
}

// Makes one row per named stream that has data; Zone.Identifier is skipped regardless of case. The
// id uses the stream's index in e.streams, so skipped streams leave gaps in the numbering. Quality
// comes from residency and run mapping alone.
std::vector<RecoverableFile> ads_candidates(const MftEntry& e, const DirectoryNameMap& map) {
    std::vector<RecoverableFile> out;
    if (!e.file_name) return out;
    const FileNameInfo& fn = *e.file_name;
    for (size_t i = 0; i < e.streams.size(); ++i) {
        const NamedStream& s = e.streams[i];
        if (s.name.empty() || ascii_iequals(s.name, "Zone.Identifier")) continue;
        if (!s.resident_data && s.data_runs.empty()) continue;
        const BuiltPath built = build_path(fn.name, fn.parent_record, map);
        RecoverableFile row;
        row.id = fmt::format("mft-{}-ads-{}", e.record_number, i);
        row.name = fn.name + ":" + s.name;
        row.path = built.path + ":" + s.name;
        // The extension comes from the file's name, not the stream's, so "a.txt:x" still reports
        // the extension of "a.txt".
        row.extension = extension_of(fn.name);
        row.size = s.size;
        row.state = e.in_use ? FileState::InUse : FileState::Deleted;
        row.quality = s.resident_data || all_runs_mapped(s.data_runs) ? RecoveryQuality::Excellent
                                                                       : RecoveryQuality::OverwrittenRisk;
        const uint64_t covered = covered_bytes(s.resident_data, s.data_runs);
        const bool short_data = row.quality == RecoveryQuality::Excellent && covered < s.size;
        if (short_data) row.quality = RecoveryQuality::Partial;
        row.source = DiscoverySource::Mft;
        row.record_number = e.record_number;
        row.parent_record = fn.parent_record;
        set_times(row, e);
        row.data_runs = s.data_runs;
        row.resident_data = s.resident_data;
        row.notes.emplace_back(kAdsNote);
        if (!built.complete) row.notes.emplace_back(kIncompletePathNote);
        if (short_data) row.notes.push_back(fmt::format(kShortDataNote, covered, s.size));
        out.push_back(std::move(row));
    }
    return out;
}

// Uses the same coverage rule as the builders: the resident size if present, else the saturating
// sum of run lengths.
uint64_t data_bytes_covered(const std::optional<std::vector<uint8_t>>& resident, const std::vector<DataRun>& runs) {
    return covered_bytes(resident, runs);
}

std::string short_data_note(uint64_t covered, uint64_t size) { return fmt::format(kShortDataNote, covered, size); }

// Moves the heavy members out of e and copies the scalars, keeping only what build_candidate
// reads. e is left with moved-from members.
RecordAtOffset::RecordAtOffset(MftEntry&& e, uint64_t offset)
    : record_offset(offset),
      record_number(e.record_number),
      data_size(e.data_size),
      standard_times(e.standard_times),
      file_name(std::move(e.file_name)),
      data_runs(std::move(e.data_runs)),
      resident_data(std::move(e.resident_data)),
      notes(std::move(e.notes)),
      compression_unit_exponent(e.compression_unit_exponent),
      in_use(e.in_use),
      is_directory(e.is_directory),
      compressed(e.compressed),
      encrypted(e.encrypted) {}

// A single list is treated as one block.
std::vector<RecoverableFile> collect_recoverable_files_from_entries(std::vector<RecordAtOffset> items,
                                                                    const NtfsBootSector& boot,
                                                                    const DirectoryNameMap& map) {
    std::vector<std::vector<RecordAtOffset>> blocks;
    blocks.push_back(std::move(items));
    return collect_recoverable_files_from_entries(std::move(blocks), boot, map);
}

std::vector<RecoverableFile> collect_recoverable_files_from_entries(std::vector<std::vector<RecordAtOffset>> blocks,
                                                                    const NtfsBootSector& boot,
                                                                    const DirectoryNameMap& map) {
    // Capacity includes directories, which are skipped, so it can exceed the rows produced.
    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    std::vector<RecoverableFile> out;
    out.reserve(total);
    for (auto& block : blocks) {
        for (RecordAtOffset& item : block) {
            if (item.is_directory) continue;
            // The item is both the entry and its owner, so its fields move into the row. The
            // record offset becomes the carved id and the offset note.
            auto row = build_candidate(item, &item, boot, map, DiscoverySource::MftCarved, item.record_offset,
                                       std::nullopt);
            if (row) out.push_back(std::move(*row));
        }
        // Its memory serves the rows still to be built.
        std::vector<RecordAtOffset>().swap(block);
    }
    return out;
}

}  // namespace bcx
