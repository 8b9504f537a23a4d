// Rows from USN journal events: a full row when the event's MFT record is still the deleted file (its
// content located through the record, its name and folder from the journal), and a metadata-only
// row naming a file whose record is gone or reused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/file_record.h"
#include "ntfs/usn_journal.h"
#include "ntfs/usn_names.h"
#include "records/records.h"

namespace bcx {

inline constexpr std::string_view kUsnReasonReused =
    "referenced MFT record has been reused or its sequence number no longer matches";
inline constexpr std::string_view kUsnReasonNotDeleted = "referenced MFT record is not a deleted file anymore";
inline constexpr std::string_view kUsnReasonUnreadable = "referenced MFT record is no longer readable";

struct UsnPath {
    std::string path;
    bool complete = false;
    std::optional<std::string> note;  // set when the rename's parent completed the path
    bool operator==(const UsnPath&) const = default;
};

// The event's name under its parent; when that chain breaks and the latest rename names another
// parent whose chain reaches the root, the path through that parent, with a note.
UsnPath complete_path_via_rename(const UsnEvent& event, const std::optional<UsnRename>& rename,
                                 const DirectoryNameMap& dir_names);

// Documents, pictures and archives: the names worth a row even without content.
bool has_notable_extension(std::string_view name);

// 64-bit FNV-1a of the text's bytes.
uint64_t fnv1a_64(std::string_view text);

// The full row of a delete event whose record still holds the deleted file.
RecoverableFile build_usn_candidate(const UsnEvent& event, const MftEntry& entry, const DirectoryNameMap& dir_names,
                                    const NtfsBootSector& boot, const std::optional<UsnRename>& rename);

// A row without content; nothing for a directory or a name without a notable extension.
std::optional<RecoverableFile> build_usn_metadata_candidate(const UsnEvent& event, const DirectoryNameMap& dir_names,
                                                            std::string_view reason,
                                                            const std::optional<UsnRename>& rename);

}  // namespace bcx
