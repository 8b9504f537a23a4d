// Remnants in the slack of in-use directory records (the bytes past a FILE record's in-use end):
// whole index entries of former children, and bare $FILE_NAME values of what the record held
// before it was reused. The carvers are pure; matching a bare name with a deleted record's data is
// done once, after the directory indexes, over tables built for that call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <utility>
#include <vector>

#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/directory_index.h"
#include "ntfs/file_record.h"
#include "records/records.h"

namespace bcx {

struct SlackIndexEntry {
    IndexEntry entry;
    uint64_t directory_record = 0;  // the record whose slack held it
    uint64_t slack_offset = 0;      // of the index entry header within that record
    bool operator==(const SlackIndexEntry&) const = default;
};

struct SlackFileName {
    FileNameInfo file_name;
    uint64_t directory_record = 0;
    uint64_t slack_offset = 0;  // of the $FILE_NAME value within the record
    bool operator==(const SlackFileName&) const = default;
};

// Index entries (offset of the entry header, entry) whose parent is the record itself, at 8-byte
// steps over the slack; one per name ignoring ASCII case.
std::vector<std::pair<uint64_t, IndexEntry>> carve_record_slack_index_entries(std::span<const uint8_t> record,
                                                                              size_t used_end,
                                                                              uint64_t record_number);

// Bare $FILE_NAME values at 2-byte steps over the slack, every one found, in position order.
std::vector<std::pair<uint64_t, FileNameInfo>> carve_record_slack_file_names(std::span<const uint8_t> record,
                                                                             size_t used_end);

std::optional<FileNameInfo> decode_bare_file_name(std::span<const uint8_t> buffer, size_t offset);

// Both carvers over one in-use directory record that has been fixed up.
struct RecordSlack {
    std::vector<SlackIndexEntry> index_entries;
    std::vector<SlackFileName> file_names;
};
RecordSlack carve_directory_record(std::span<const uint8_t> record, uint64_t record_number);

// What matching a slack name compares, each folded to 32 bits: the creation and modification times
// of a $FILE_NAME and its name lower-cased in ASCII. Keys that differ in all three never match; keys
// that agree in one may, and the record is read to be sure.
struct SlackNameKey {
    uint32_t created = 0;
    uint32_t modified = 0;
    uint32_t name = 0;
};
SlackNameKey slack_name_key(std::string_view name, int64_t created_ms, int64_t modified_ms);
SlackNameKey slack_name_key(const FileNameInfo& name);
bool may_match(const SlackNameKey& record, const SlackNameKey& item);

// The key under which the live-name tables keep a name in a directory: "parent/name", the name
// lower-cased in ASCII; written into `out`, so a loop can reuse one buffer.
void live_name_key(uint64_t parent, std::string_view name, std::string& out);

// Whether a deleted record may hold a slack name's data: equal creation or modification time, or the
// same name ignoring ASCII case.
bool matches_slack_name(const MftEntry& record, const SlackFileName& item);

// How a slack name found its data.
enum class SlackMatch : uint8_t {
    None,
    ByMetadata,  // size plus time or name
    BySizeOnly,  // the one deleted record under the larger size: weak
};

RecoverableFile build_slack_candidate(uint64_t directory_record, const FileNameInfo& name, const MftEntry* matched,
                                      SlackMatch how, const DirectoryNameMap& map, uint64_t slack_offset);

// What step 5 needs of the records of the pass.
struct SlackRecordSource {
    // The current record n, or nothing; the pointer may not outlive the next call.
    virtual const MftEntry* record(uint64_t n) = 0;
    // Whether an in-use file named `lower_name` (ASCII lower-cased) lives in directory `parent`.
    virtual bool is_live_name(uint64_t parent, const std::string& lower_name) = 0;
    // The deleted non-directory records listed under `size` (by their own or their name's data size),
    // each once, in record order, by their keys (`at` names the record to the source). Matching
    // walks them without reading the records. Lives as long as the source.
    struct Listed {
        SlackNameKey key;
        uint32_t at = 0;
    };
    virtual std::span<const Listed> deleted_of_size(uint64_t size) = 0;
    virtual uint64_t record_number_of(const Listed& listed) = 0;
    virtual ~SlackRecordSource() = default;
};

// A listing source may tell two kinds of record apart by the highest bit of `at`, so each kind has
// 2^31 indexes. Past them indexes would alias and a name could take another file's data: then the
// step lists no records, and its names come without data, under this warning. (2^31 rows would take
// hundreds of GiB; a wider `at` would cost every listing 8 bytes for a volume no machine can scan.)
inline constexpr uint64_t kSlackListedIndexes = uint64_t{1} << 31;
inline constexpr std::string_view kSlackListingTooLarge =
    "MFT slack names were not matched with deleted records: the volume has more deleted records than the "
    "step can index (2,147,483,648)";
bool slack_listing_fits(uint64_t deleted_rows, uint64_t whole_entries);

// The tables of one call over whole entries (a later entry with a number replaces an earlier one).
class SlackEntryTables final : public SlackRecordSource {
public:
    explicit SlackEntryTables(std::span<const MftEntry> entries);
    const MftEntry* record(uint64_t n) override;
    bool is_live_name(uint64_t parent, const std::string& lower_name) override;
    std::span<const Listed> deleted_of_size(uint64_t size) override;
    uint64_t record_number_of(const Listed& listed) override;

private:
    std::unordered_map<uint64_t, const MftEntry*> m_records;
    std::unordered_set<std::string> m_live;  // parent record, '/', lower-cased name
    std::vector<uint64_t> m_listed;          // record numbers by `at`
    std::unordered_map<uint64_t, std::vector<Listed>> m_by_size;
};

std::vector<RecoverableFile> carve_index_entries_from_slack(const NtfsBootSector& boot,
                                                            const std::vector<SlackFileName>& names,
                                                            const std::vector<SlackIndexEntry>& entries,
                                                            SlackRecordSource& records,
                                                            const DirectoryNameMap& map);

}  // namespace bcx
