// Names a file had before a rename, as the USN change journal recorded them: the Recycle Bin rows
// fall back on them when a "$R" file has lost its "$I" file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace bcx {

struct UsnRename {
    std::string name;
    uint64_t parent_record = 0;
    uint16_t sequence_number = 0;  // of the file reference in the journal record; 0 when unknown
    bool operator==(const UsnRename&) const = default;
};

// Record number -> the name and parent before the rename.
using UsnNameMap = std::unordered_map<uint64_t, UsnRename>;

}  // namespace bcx
