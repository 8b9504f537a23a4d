// Rename records of the USN change journal: the Recycle Bin rows fall back on a file's name before
// the rename when a "$R" file has lost its "$I" file, and journal rows complete broken paths with them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace bcx {

struct UsnRename {
    std::string name;
    uint64_t parent_record = 0;
    uint16_t sequence_number = 0;  // of the file reference in the journal record; 0 when unknown
    int64_t time_ms = 0;           // the journal record's time
    bool is_new_name = false;      // the record gave the name after the rename, not before
    bool operator==(const UsnRename&) const = default;
};

// Record number -> one rename record of that file.
using UsnNameMap = std::unordered_map<uint64_t, UsnRename>;

}  // namespace bcx
